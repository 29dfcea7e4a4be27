// The Badges page on the offscreen platform, loading from the account
// service's stand-in through a real session and badge cache in a temporary
// folder; background tasks are real threads, results come back through the
// main thread's event queue.
#include "app/badges_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QProgressBar>
#include <QPushButton>
#include <set>

#include "apiv2/errors.h"
#include "app/testing.h"
#include "app/ui.h"
#include "base/testing.h"
#include "cli/testing.h"
#include "logging/memory_writer.h"

namespace zumro::app {
namespace {

using testing::Until;

using cli::testing::kEmail;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kPlainSvg[] = R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)~"
                             R"~(<rect width="10" height="10" fill="#2a2"/></svg>)~";
constexpr char kFilterSvg[] =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><defs>)~"
    R"~(<filter id="f"><feGaussianBlur stdDeviation="2"/></filter></defs>)~"
    R"~(<rect width="10" height="10" filter="url(#f)"/></svg>)~";

std::string Png() {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

TEST(SvgDrawable, OnlyWhatTheToolkitDrawsFromTheDocumentItself) {
  const std::string head = R"~(<svg xmlns="http://www.w3.org/2000/svg" )~"
                           R"~(xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10">)~";
  struct Case {
    std::string name;
    std::string svg;
    bool drawable;
  };
  // What SvgSafe refuses too: an SVG shown for want of a PNG must not reach
  // outside itself.
  const std::set<std::string> unsafe = {"image of a path",
                                        "image of a file address",
                                        "use of another file",
                                        "paint from elsewhere",
                                        "style sheet import",
                                        "entities",
                                        "broken",
                                        "not an SVG root",
                                        "empty"};
  for (const Case& c : std::vector<Case>{
           {"plain", kPlainSvg, true},
           {"size without a view box",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" width="4" )~"
            R"~(height="4"><circle r="2" cx="2" cy="2"/></svg>)~",
            true},
           {"gradient and a use of the document's own",
            head + R"~(<defs><linearGradient id="g"><stop offset="0"/></linearGradient>)~"
                   R"~(<path id="p" d="M0 0h5v5z"/></defs><use xlink:href="#p" )~"
                   R"~(fill="url(#g)"/><title>Up</title></svg>)~",
            true},
           {"metadata holds anything",
            head + "<metadata><rdf:RDF xmlns:rdf=\"urn:x\"/>"
                   "</metadata><rect width=\"1\" height=\"1\"/></svg>",
            true},
           {"filter", kFilterSvg, false},
           {"mask",
            head + R"~(<mask id="m"><rect width="5" height="5"/></mask>)~"
                   R"~(<rect width="10" height="10" mask="url(#m)"/></svg>)~",
            false},
           {"mask property alone",
            head + R"~(<rect width="1" height="1" style="mask: url(#m)"/></svg>)~", false},
           {"filter: none draws as meant",
            head + R"~(<rect width="1" height="1" style="filter: none; fill: red"/></svg>)~", true},
           {"foreignObject", head + "<foreignObject><p>hi</p></foreignObject></svg>", false},
           {"image of a path",
            head + R"~(<image xlink:href="/etc/passwd" width="5" height="5"/></svg>)~", false},
           {"image of a file address",
            head + R"~(<image href="file:///home/ann/a.png" width="5" height="5"/></svg>)~", false},
           {"image held in the document",
            head + R"~(<image xlink:href="data:image/png;base64,iVBORw0KGgo=" width="5" )~"
                   R"~(height="5"/></svg>)~",
            true},
           {"use of another file", head + R"~(<use xlink:href="other.svg#p"/></svg>)~", false},
           {"paint from elsewhere",
            head + R"~(<rect width="1" height="1" fill="url(x.svg#g)"/></svg>)~", false},
           {"style sheet import", head + "<style>@import url(#x); rect{fill:red}</style></svg>",
            false},
           {"style sheet with a filter", head + "<style>rect{filter:url(#f)}</style></svg>", false},
           {"entities",
            "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + head +
                "<text>&x;</text></svg>",
            false},
           {"script", head + "<script>alert(1)</script></svg>", false},
           {"another namespace", head + "<x:thing xmlns:x=\"urn:x\"/></svg>", false},
           {"empty view box",
            R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 10">)~"
            R"~(<rect width="1" height="1"/></svg>)~",
            false},
           {"no size at all", R"~(<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>)~", false},
           {"broken", "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"><rect>",
            false},
           {"not an SVG root", "<html><svg viewBox=\"0 0 1 1\"/></html>", false},
           {"empty", "", false},
       }) {
    EXPECT_EQ(SvgDrawable(c.svg), c.drawable) << c.name;
    EXPECT_EQ(SvgSafe(c.svg), unsafe.count(c.name) == 0) << c.name;
  }
}

// Badges of every kind: earned at a middle level of five, earned once at its
// one level, to earn with progress, to earn without progress, hidden.
base::Json Catalog() {
  using cli::testing::Badge;
  using cli::testing::BadgeLevel;
  return cli::testing::BadgeCatalog({
      Badge("regular", "<b>Regular</b>", "", {BadgeLevel(1, "Come back")}),
      Badge("sharer", "Sharer", "Share a link", {BadgeLevel(1, "Share one link")}),
      Badge("quiet", "Quiet", "Wait", {BadgeLevel(1, ""), BadgeLevel(2, "Wait more")}),
      Badge("secret", "Secret", "", {BadgeLevel(1, "")}, true),
  });
}

base::Json Account() {
  using cli::testing::BadgeProgress;
  using cli::testing::EarnedBadge;
  return cli::testing::AccountBadges({EarnedBadge("uploader", 3, "2025-03-07T10:00:00Z", false),
                                      EarnedBadge("regular", 1, "2025-02-20T10:00:00Z", true)},
                                     {BadgeProgress("uploader", 4, 10, 40, "gb"),
                                      BadgeProgress("sharer", 1, 1, 4, "count")});
}

class BadgesPageTest : public cli::testing::SignedInTest {
 protected:
  void SetUp() override {
    testing::TestApp();
    SignedInTest::SetUp();
    service_.SetBadgeCatalog(Catalog());
    service_.SetBadges(kEmail, Account());
    service_.SetBadgeIcon("uploader", "svg", kPlainSvg);
    service_.SetBadgeIcon("regular", "svg", kFilterSvg);
    service_.SetBadgeIcon("regular", "png", Png());
    // No PNG: the SVG all the same, or nothing for one that reaches out.
    service_.SetBadgeIcon("sharer", "svg", kFilterSvg);
    service_.SetBadgeIcon("quiet", "svg",
                          R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1">)~"
                          R"~(<image href="/etc/passwd" width="1" height="1"/></svg>)~");
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(w) != nullptr) delete w;
    }
    service_.Release();
    tasks_.JoinAll();
    testing::Settle();
  }

  BadgesEnv Env() {
    return BadgesEnv{
        .go = [this](std::function<void()> body) { tasks_.Start(std::move(body)); },
        .post =
            [](std::function<void()> fn) {
              QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
            },
        .log = logging::Logger(log_, logging::Level::kDebug),
        .session = [this]() -> base::Result<std::unique_ptr<apiv2::Session>> { return Session(); },
        .cache_dir = tmp_.Join("badges"),
        .show_settings = [this] { ++settings_; },
        .dialog_parent = win_.Window(),
    };
  }

  std::shared_ptr<BadgesPageState> Open(BadgesEnv env) {
    auto page = ShowBadgesPage(win_, std::move(env));
    EXPECT_TRUE(Until([&] { return page->top && page->top->text() != "Loading your badges…"; }));
    return page;
  }

  std::vector<TapCard*> Cards(const std::shared_ptr<BadgesPageState>& page) {
    // The card classes have no meta-object of their own: found by type.
    std::vector<TapCard*> out;
    for (QWidget* w : page->cards->findChildren<QWidget*>()) {
      if (auto* card = dynamic_cast<TapCard*>(w)) out.push_back(card);
    }
    return out;
  }
  std::vector<std::string> Headings(const std::shared_ptr<BadgesPageState>& page) {
    std::vector<std::string> out;
    for (QLabel* l : page->cards->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      out.push_back(l->text().toStdString());
    }
    return out;
  }
  static std::string StatusText(TapCard* card) {
    auto* l = card->findChild<QLabel*>("status");
    return l != nullptr ? l->text().toStdString() : "";
  }
  static BadgeIcon* Icon(TapCard* card) {
    for (QWidget* w : card->findChildren<QWidget*>()) {
      if (auto* icon = dynamic_cast<BadgeIcon*>(w)) return icon;
    }
    return nullptr;
  }
  static int Bar(TapCard* card) {
    auto* b = card->findChild<QProgressBar*>("status");
    return b != nullptr ? b->value() : -1;
  }
  // Icon downloads, but for the PNGs the service lacks (asked every time).
  size_t IconRequests() {
    size_t n = 0;
    for (const auto& r : service_.Http().Requests()) {
      n += r.path.find("/badges/icons/") != std::string::npos &&
           r.path.find("quiet.png") == std::string::npos &&
           r.path.find("sharer.png") == std::string::npos;
    }
    return n;
  }
  // Every card's icon has arrived or been given up.
  bool IconsSettled() { return tasks_.JoinAll(), testing::Settle(), true; }

  QApplication& app_ = testing::TestApp();
  base::testing::TempDir tmp_;
  std::shared_ptr<logging::MemoryWriter> log_ = std::make_shared<logging::MemoryWriter>();
  PageWindow win_{{}};
  Tasks tasks_;
  int settings_ = 0;
};

TEST_F(BadgesPageTest, EarnedThenToEarnCardsAndNewOnlyOnce) {
  auto page = Open(Env());
  EXPECT_EQ(page->top->text(), "You have earned 2 badges. Click a badge to see what it takes.");
  EXPECT_EQ(win_.Window()->windowTitle(), "Zumro Drive — Badges");
  EXPECT_THAT(Headings(page), ElementsAre("Earned", "Still to earn"));
  std::vector<TapCard*> cards = Cards(page);
  ASSERT_EQ(cards.size(), 4u);
  std::vector<std::string> names;
  for (TapCard* c : cards) names.push_back(c->accessibleName().toStdString());
  EXPECT_THAT(names, ElementsAre("Uploader (Gold)", "<b>Regular</b>", "Sharer", "Quiet"));
  EXPECT_EQ(StatusText(cards[0]), "New · 7 Mar 2025");
  EXPECT_THAT(cards[0]->findChild<QLabel*>("status")->styleSheet().toStdString(),
              HasSubstr("color"));
  EXPECT_EQ(StatusText(cards[1]), "20 Feb 2025");
  EXPECT_EQ(cards[1]->findChild<QLabel*>("title")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(cards[0]->findChild<QLabel*>("title")->font().bold());
  EXPECT_FALSE(cards[2]->findChild<QLabel*>("title")->font().bold());
  EXPECT_EQ(Bar(cards[2]), 250);
  EXPECT_EQ(Bar(cards[3]), 0) << "no progress: an empty bar";
  EXPECT_EQ(cards[0]->size(), QSize(kBadgeCellWidth, kBadgeCellHeight));

  // Icons: the SVG, the PNG for an SVG the toolkit would draw wrongly, that
  // SVG when there is no PNG, the placeholder (logged) for an SVG naming a
  // local file; faded to earn.
  ASSERT_TRUE(IconsSettled());
  std::vector<std::string> shown;
  for (TapCard* c : cards) shown.push_back(Icon(c)->Shown());
  EXPECT_THAT(shown,
              ElementsAre("badge-uploader-3.svg", "badge-regular-1.png", "badge-sharer-0.svg", ""));
  EXPECT_EQ(Icon(cards[0])->Translucency(), 0);
  EXPECT_EQ(Icon(cards[2])->Translucency(), kToEarnTranslucency);
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("badges: icon")));
  EXPECT_THAT(log_->Text(), HasSubstr("badge icon quiet refers to something outside itself"));

  // Marked seen in the background, after the page was filled.
  ASSERT_EQ(service_.Count("POST", "/account/badges/seen"), 1u);
  EXPECT_EQ(base::Json::parse(service_.Requests("POST", "/account/badges/seen")[0].body),
            base::Json({{"ids", {"uploader"}}}));
  const size_t icon_requests = IconRequests();
  EXPECT_GE(icon_requests, 3u);

  // The next opening: the date alone, and the icons from the cache folder.
  page = Open(Env());
  EXPECT_EQ(StatusText(Cards(page)[0]), "7 Mar 2025");
  ASSERT_TRUE(IconsSettled());
  EXPECT_EQ(Icon(Cards(page)[1])->Shown(), "badge-regular-1.png");
  EXPECT_EQ(IconRequests(), icon_requests) << "served once, then from the cache folder";
  EXPECT_EQ(service_.Count("POST", "/account/badges/seen"), 1u) << "nothing new to mark";

  // "Back to Settings".
  for (QPushButton* b : win_.Page()->findChildren<QPushButton*>()) {
    if (b->text() == "Back to Settings") b->click();
  }
  EXPECT_EQ(settings_, 1);
}

TEST_F(BadgesPageTest, NoneEarnedOrOne) {
  base::Json account = Account();
  account["earned"] = base::Json::array();
  service_.SetBadges(kEmail, account);
  auto page = Open(Env());
  EXPECT_EQ(page->top->text(),
            "No badges yet. Keep using Zumro: your first ones are close. Click a badge to see what "
            "it takes.");
  EXPECT_THAT(Headings(page), ElementsAre("Still to earn"));
  EXPECT_EQ(Cards(page).size(), 4u) << "the hidden badge stays hidden";
  IconsSettled();
  EXPECT_EQ(service_.Count("POST", "/account/badges/seen"), 0u);

  account["earned"] = {
      {{"id", "regular"}, {"level", 1}, {"earned_at", "2025-02-20T10:00:00Z"}, {"seen", true}}};
  service_.SetBadges(kEmail, account);
  page = Open(Env());
  EXPECT_EQ(page->top->text(), "You have earned 1 badge. Click a badge to see what it takes.");
  EXPECT_THAT(Headings(page), ElementsAre("Earned", "Still to earn"));
}

TEST_F(BadgesPageTest, AFailedLoadSaysSoAndMarksNothing) {
  BadgesEnv no_session = Env();
  no_session.session = []() -> base::Result<std::unique_ptr<apiv2::Session>> {
    return base::Fail(apiv2::kErrAPINotSignedIn);
  };
  auto page = Open(std::move(no_session));
  EXPECT_EQ(page->top->text().toStdString(),
            "Your badges can't be shown right now (" + Friendly(apiv2::kErrAPINotSignedIn) + ").");
  EXPECT_TRUE(Cards(page).empty());

  service_.Script("GET", "/account/badges",
                  testbed::AccountService::ProblemReply(503, "unavailable", "Down for a moment"));
  page = Open(Env());
  EXPECT_THAT(page->top->text().toStdString(),
              ::testing::StartsWith("Your badges can't be shown right now ("));
  EXPECT_TRUE(Cards(page).empty());
  IconsSettled();
  EXPECT_EQ(service_.Count("POST", "/account/badges/seen"), 0u);
}

TEST_F(BadgesPageTest, AReplacedPageIsLeftAlone) {
  testbed::Reply stalled = testbed::Reply::Json(200, Account().dump());
  stalled.stall = true;
  service_.Script("GET", "/account/badges", stalled, 1);
  auto page = ShowBadgesPage(win_, Env());
  ASSERT_TRUE(service_.WaitForRequests(2, std::chrono::seconds(20)));
  win_.Present("Zumro Drive — Other", new QLabel("other"), 460);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  service_.Release();
  IconsSettled();
  EXPECT_FALSE(page->top) << "the old page's widgets are gone";
  EXPECT_EQ(win_.Window()->windowTitle(), "Zumro Drive — Other");
  EXPECT_EQ(service_.Count("POST", "/account/badges/seen"), 1u) << "the marking still happens";
}

std::string DialogText(QDialog* d, const char* name) {
  auto* w = d->findChild<QWidget*>(name);
  if (w == nullptr) return "-";
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  std::string out;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) out += l->text().toStdString() + "|";
    if (l->objectName() == "reached") out += "x";
    if (l->objectName() == "open") out += "o";
  }
  return out;
}

TEST_F(BadgesPageTest, DetailDialogs) {
  auto page = Open(Env());
  ASSERT_EQ(Cards(page).size(), 4u);
  struct Case {
    size_t card;
    std::string title, description, levels, level, progress, maxed;
  };
  for (const Case& c : std::vector<Case>{
           {0, "Uploader (Gold)", "Upload files Earned on 7 March 2025.",
            "xBronze: Upload 10 GB|xSilver: Upload 20 GB|xGold: Upload 30 GB|"
            "oPlatinum: Upload 40 GB|oDiamond: Upload 50 GB|",
            "-", "10 GB of 40 GB for Platinum|", "-"},
           {1, "<b>Regular</b>", "Earned on 20 February 2025.", "-", "-", "-", "-"},
           {2, "Sharer", "Share a link", "-", "Share one link", "1 of 4|", "-"},
           {3, "Quiet", "Wait", "oBronze: |oSilver: Wait more|", "-", "-", "-"},
       }) {
    Cards(page)[c.card]->click();
    QDialog* d = nullptr;
    ASSERT_TRUE(Until([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dd = qobject_cast<QDialog*>(w);
        if (dd != nullptr && dd->isVisible() &&
            dd->windowTitle() == QString::fromStdString(c.title))
          d = dd;
      }
      return d != nullptr;
    })) << c.title;
    EXPECT_EQ(DialogText(d, "description"), c.description) << c.title;
    EXPECT_EQ(d->findChild<QLabel*>("description")->textFormat(), Qt::PlainText);
    EXPECT_EQ(DialogText(d, "levels"), c.levels) << c.title;
    EXPECT_EQ(DialogText(d, "level"), c.level) << c.title;
    EXPECT_EQ(DialogText(d, "progress"), c.progress) << c.title;
    EXPECT_EQ(DialogText(d, "maxed"), c.maxed) << c.title;
    EXPECT_EQ(d->width(), kBadgeDetailWidth);
    d->findChild<QPushButton*>()->click();
    EXPECT_TRUE(Until([&] { return !d->isVisible(); }));
  }

  // A badge earned at its top level: every level ticked, the highest-level
  // note.
  base::Json account = Account();
  account["earned"][0]["level"] = 5;
  account["progress"].erase(0);
  service_.SetBadges(kEmail, account);
  page = Open(Env());
  Cards(page)[0]->click();
  QDialog* d = nullptr;
  ASSERT_TRUE(Until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dd = qobject_cast<QDialog*>(w);
      if (dd != nullptr && dd->isVisible() && dd->windowTitle() == "Uploader (Diamond)") d = dd;
    }
    return d != nullptr;
  }));
  EXPECT_EQ(DialogText(d, "maxed"), "You have reached the highest level.");
  EXPECT_EQ(DialogText(d, "progress"), "-");
  EXPECT_EQ(DialogText(d, "levels"),
            "xBronze: Upload 10 GB|xSilver: Upload 20 GB|xGold: Upload 30 GB|"
            "xPlatinum: Upload 40 GB|xDiamond: Upload 50 GB|");
}

TEST_F(BadgesPageTest, ACardIsAButtonWithAPressAction) {
  auto page = Open(Env());
  TapCard* card = Cards(page).at(2);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(card);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), "Sharer");
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_THAT(a->actionInterface()->actionNames(),
              Contains(QAccessibleActionInterface::pressAction()));
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(Until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (d != nullptr && d->isVisible() && d->windowTitle() == "Sharer") return true;
    }
    return false;
  }));
}

TEST(WrapGrid, CellsSideBySideThenANewRow) {
  testing::TestApp();
  struct Case {
    int cells, width, columns, height;
  };
  for (const Case& c : std::vector<Case>{{4, 620, 4, 176},
                                         {5, 620, 4, 352},
                                         {3, 292, 2, 352},
                                         {2, 100, 1, 352},
                                         {0, 620, 4, 0}}) {
    QWidget host;
    auto* grid = new WrapGrid(QSize(kBadgeCellWidth, kBadgeCellHeight));
    host.setLayout(grid);
    std::vector<QWidget*> cells;
    for (int i = 0; i < c.cells; ++i) {
      cells.push_back(new QWidget());
      grid->addWidget(cells.back());
    }
    EXPECT_EQ(grid->Columns(c.width), c.columns) << c.cells << "@" << c.width;
    EXPECT_EQ(grid->heightForWidth(c.width), c.height) << c.cells << "@" << c.width;
    grid->setGeometry(QRect(0, 0, c.width, c.height));
    if (c.cells > c.columns) {
      EXPECT_EQ(cells[static_cast<size_t>(c.columns)]->geometry().topLeft(),
                QPoint(0, kBadgeCellHeight));
    }
  }
}

}  // namespace
}  // namespace zumro::app
