// The S3 keys page against the account service's stand-in, on the offscreen
// platform: operations run in real background tasks and come back through
// the event loop, as in the app.
#include "app/s3_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdlib>

#include "apiv2/errors.h"
#include "app/qt_util.h"
#include "app/secret_view.h"
#include "app/testing.h"
#include "app/ui.h"
#include "app/window.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "testbed/account_service.h"

namespace zumro::app {
namespace {

using testing::Until;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The account that SetUp() registers and that the sessions from Env() sign in to. Tests that
// change a plan or a limit name it again, so the change reaches the page under test.
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "pw-ann";
// Compared as a whole with the error label, in both the dialog for a new key and the one that
// edits a restricted key.
constexpr char kWrongPassword[] =
    "That password isn't right. Enter the password you use to sign in to Zumro.";

// The visible top-level window with this title, or null.
template <class W = QWidget>
W* Window(const QString& title) {
  // Qt also lists top-level widgets that are hidden. The visibility check keeps a dialog that was
  // just closed, but is not yet destroyed, from matching when a second one with the same title
  // opens.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == title) {
      // A widget with the right title but another class does not end the search, so W decides
      // between windows that share a title.
      if (auto* typed = dynamic_cast<W*>(w)) return typed;
    }
  }
  return nullptr;
}

// The index-th push button in w with this text, or null.
QPushButton* Button(QWidget* w, const QString& text, int index = 0) {
  if (w == nullptr) return nullptr;
  for (QPushButton* b : w->findChildren<QPushButton*>()) {
    // The short circuit lowers index only on a text match, so it counts matching buttons alone:
    // with index 1 the first match compares 1 with 0 and leaves 0 behind, and the second match is
    // returned.
    if (b->text() == text && index-- == 0) return b;
  }
  return nullptr;
}

// Looks an entry up by its accessible name. Hidden entries are found as well, so a test can tell
// an entry that is there but not shown from one that does not exist. Null when w is null or
// nothing matches.
QLineEdit* Entry(QWidget* w, const QString& name) {
  if (w == nullptr) return nullptr;
  for (QLineEdit* e : w->findChildren<QLineEdit*>()) {
    if (e->accessibleName() == name) return e;
  }
  return nullptr;
}

// The texts of the visible labels under w, in tree order.
std::vector<std::string> Labels(QWidget* w) {
  std::vector<std::string> out;
  if (w == nullptr) return out;
  for (QLabel* l : w->findChildren<QLabel*>()) {
    // isVisibleTo() asks whether the label would show if its window did. Labels inside a closed
    // accordion or a hidden section are therefore left out, and a test must open the section
    // before it reads them.
    if (l->isVisibleTo(w->window()) && !l->text().isEmpty()) out.push_back(S(l->text()));
  }
  return out;
}

// Enter pressed in w as the keyboard gives it: what w leaves goes on to its
// dialog.
void PressEnter(QWidget* w) {
  // sendEvent() returns only after the key has been handled, so a caller can check what the key
  // did on its next line, before any completion has come through the event loop.
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(w, &key);
  }
}

// The whole text of one label must match. Where only part of it is known, the tests use Contains
// with HasSubstr instead.
bool HasLabel(QWidget* w, const std::string& text) {
  auto all = Labels(w);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Answers the open question titled title.
bool Answer(const QString& title, QMessageBox::StandardButton which) {
  // Polls for the box, since a question may not be open yet when this is called. which must be one
  // of the buttons the box has, as button() returns null for others. False means that no box came
  // in time, and then nothing was clicked.
  QMessageBox* box = nullptr;
  if (!Until([&] { return (box = Window<QMessageBox>(title)) != nullptr; })) return false;
  box->button(which)->click();
  return true;
}

class S3PageTest : public ::testing::Test {
 protected:
  // The time zone is set before any page formats a date, so dates compared as text do not depend
  // on the machine. A failed Listen() is fatal, and the test body is then not run.
  void SetUp() override {
    testing::TestApp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(kEmail, kPassword);
    win_.Window()->show();
  }
  // Closes what a test left open, lets the event loop settle and joins the tasks last. The
  // functions they run may reach the fixture through the captured this, so none may still be
  // running when its members are destroyed.
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w != win_.Window() && w->isVisible()) w->close();
    }
    testing::Settle();
    tasks_.JoinAll();
  }

  // Each call builds a fresh environment bound to this fixture by the captured this, so what uses
  // it must not outlive the test. MakeKey() also takes its session from here.
  S3Page::Env Env() {
    S3Page::Env env;
    env.new_session = [this]() -> base::Result<std::unique_ptr<apiv2::Session>> {
      // Counts every session made through Env(), those of MakeKey() included. A test that expects
      // exactly 1 therefore must not call MakeKey().
      ++sessions_made_;
      return std::make_unique<apiv2::Session>(apiv2::SessionConfig{
          .client = apiv2::New(service_.BaseURL()),
          .email = kEmail,
          .password = []() -> base::Result<base::Secret> { return base::Secret(kPassword); },
      });
    };
    env.go = [this](std::function<void()> fn) { tasks_.Start(std::move(fn)); };
    // A queued call never runs inside post() itself. It waits for the application's event loop,
    // which keeps the widgets unchanged between two lines of a test that run no events.
    env.post = [](std::function<void()> fn) {
      QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
    };
    env.present = [this](const QString& title, QWidget* page, int width) {
      win_.Present(title, page, width);
    };
    env.window = win_.Window();
    env.show_settings = [this] { ++settings_shown_; };
    return env;
  }

  // An open page once its operations are done.
  std::shared_ptr<S3Page> OpenPage() {
    auto page = S3Page::Open(Env());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. A
    // page that never gets idle is recorded as a failure and still returned.
    EXPECT_TRUE(Idle(*page));
    return page;
  }
  // Once every operation of the page has completed and the widgets it
  // added are shown.
  static bool Idle(const S3Page& page) {
    // The answer is that of the wait alone. Settle() runs in either case, so the layout is up to
    // date even when the operations did not finish in time.
    const bool idle = Until([&] { return page.Calls() == 0; });
    testing::Settle();
    return idle;
  }

  // A key made at the service directly; its id.
  std::string MakeKey(const std::string& name, std::optional<apiv2::S3Access> access = {}) {
    // Uses a session of its own, apart from the page's. Called before OpenPage(), it makes sure
    // that the first load already holds the key.
    auto session = Env().new_session();
    const base::Secret password(kPassword);
    auto key = access ? apiv2::CreateRestrictedS3Key(**session, base::Context::Background(), name,
                                                     std::nullopt, password, *access)
                      : apiv2::CreateS3Key(**session, base::Context::Background(), name,
                                           std::nullopt, password);
    EXPECT_TRUE(key) << key.error().Text();
    // A failure is recorded above and gives an empty id; the test itself goes on.
    return key ? key->id : "";
  }

  // Declared first because members are built in this order and win_ makes widgets, which need an
  // existing QApplication. Destruction runs the other way round, so tasks_ goes before the window
  // and the service.
  QApplication& app_ = testing::TestApp();
  testbed::AccountService service_;
  PageWindow win_{{}};
  Tasks tasks_;
  int sessions_made_ = 0;
  int settings_shown_ = 0;
};

// Checks the page twice, while its first load runs and after it, and then the way back to the
// settings.
TEST_F(S3PageTest, AnAccountWithoutKeys) {
  auto page = S3Page::Open(Env());
  EXPECT_EQ(win_.Window()->windowTitle(), kS3PageTitle);
  // No events have run since Open(), so the load's completion is still waiting and the loading
  // state is certain to be seen, however fast the service answers.
  EXPECT_EQ(S(page->status->text()), "Loading your S3 keys\u2026");
  EXPECT_FALSE(page->new_key->isEnabled());
  EXPECT_FALSE(page->revoke_all->isVisibleTo(page->root));
  EXPECT_FALSE(page->adv->isVisibleTo(page->root));
  ASSERT_TRUE(Idle(*page));

  EXPECT_EQ(S(page->status->text()),
            "You have no active S3 keys. Make one for each app that should reach your Zumro "
            "storage.");
  EXPECT_TRUE(page->new_key->isEnabled());
  EXPECT_FALSE(page->revoke_all->isVisibleTo(page->root));
  EXPECT_TRUE(Labels(page->keys).empty());
  EXPECT_THAT(Labels(page->conn), ::testing::Contains("https://s3.zumro.invalid"));
  EXPECT_THAT(Labels(page->conn),
              ::testing::Contains("Path-style (also called \"force path style\")"));
  EXPECT_TRUE(page->adv->isVisibleTo(page->root)) << "restricted keys are available";
  // The accordion has to be open, or Labels() would leave out the sentence checked next.
  page->adv->SetOpen(true);
  EXPECT_TRUE(HasLabel(page->restricted_keys, "You have no restricted keys."));
  EXPECT_EQ(sessions_made_, 1);

  page->back->click();
  EXPECT_EQ(settings_shown_, 1);
}

TEST_F(S3PageTest, RowsByStatusAndRestriction) {
  const std::string nas = MakeKey("NAS <b>box</b>");
  MakeKey("Camera", apiv2::S3Access{.allow = {"write"}, .prefixes = {"photos/"}});
  const std::string old = MakeKey("Old");
  // The key is revoked before the page opens, so a single load brings two active keys and one
  // revoked.
  auto session = Env().new_session();
  ASSERT_TRUE(apiv2::RevokeS3Key(**session, base::Context::Background(), old));

  auto page = OpenPage();
  EXPECT_EQ(S(page->status->text()), "2 active keys.");
  std::vector<std::string> labels = Labels(page->keys);
  // Active rows first, then the others under their heading.
  const auto at = [&](const std::string& text) {
    // The position of the first label with exactly this text, or labels.size() if there is none. A
    // text missing on the left of a comparison therefore fails it.
    return std::find(labels.begin(), labels.end(), text) - labels.begin();
  };
  ASSERT_LT(at("NAS <b>box</b>"), labels.size()) << "names are plain text";
  EXPECT_LT(at("Camera"), at("Revoked and expired"));
  EXPECT_LT(at("Revoked and expired"), at("Old"));
  EXPECT_LT(at("Restricted"), at("Revoked and expired"));
  // Buttons only on active rows: two rows of three.
  EXPECT_NE(Button(page->keys, "Revoke\u2026", 1), nullptr);
  EXPECT_EQ(Button(page->keys, "Revoke\u2026", 2), nullptr);
  EXPECT_NE(Button(page->keys, "Copy", 1), nullptr);
  EXPECT_EQ(Button(page->keys, "Copy", 2), nullptr);
  EXPECT_TRUE(page->revoke_all->isVisibleTo(page->root));

  // The Advanced section lists only the active restricted key.
  page->adv->SetOpen(true);
  // ElementsAre allows no further labels, so the normal key and the revoked one are shown to be
  // absent. The last element stands for the access key id, which is the third label of a
  // restricted row.
  EXPECT_THAT(
      Labels(page->restricted_keys),
      ::testing::ElementsAre("Camera", "Upload only, in photos/. Does not expire.", ::testing::_));

  // Without restricted keys on the plan, no Advanced section.
  service_.SetS3Restricted(kEmail, false);
  // The page keeps showing its last list until it loads again, so the changed plan needs an
  // explicit reload.
  page->Reload();
  ASSERT_TRUE(Idle(*page));
  EXPECT_FALSE(page->adv->isVisibleTo(page->root));
  // Only the section depends on the plan: a restricted key that already exists keeps its mark in
  // the main list.
  EXPECT_THAT(Labels(page->keys), ::testing::Contains("Restricted"));
  (void)nas;
}

TEST_F(S3PageTest, AtTheLimitBothNewButtonsAreOff) {
  service_.SetS3KeyLimit(kEmail, 1);
  MakeKey("NAS");
  auto page = OpenPage();
  EXPECT_EQ(S(page->status->text()),
            "1 of 1 active key. Your plan allows no more. Revoke a key you no longer use, or "
            "upgrade your plan for more.");
  EXPECT_FALSE(page->new_key->isEnabled());
  // The section's accordion is still closed here, which does not matter, since isEnabled() does
  // not depend on whether the button is shown.
  EXPECT_FALSE(page->new_restricted->isEnabled());
}

TEST_F(S3PageTest, NewKey) {
  auto page = OpenPage();
  page->new_key->click();
  QDialog* d = Window<QDialog>("New S3 key");
  ASSERT_NE(d, nullptr);
  QLineEdit* name = Entry(d, "Name");
  QLineEdit* password = Entry(d, "Password");
  QLabel* err = nullptr;
  // The error label has no accessible name to look up, so it is recognised by the colour in its
  // style sheet.
  for (QLabel* l : d->findChildren<QLabel*>()) {
    if (l->styleSheet().contains("c62828")) err = l;
  }
  ASSERT_TRUE(name && password && err);
  EXPECT_EQ(d->focusWidget(), name);
  // The date entry exists from the start and stays hidden until the custom date is chosen.
  EXPECT_EQ(Entry(d, "Date")->isVisibleTo(d), false);
  QPushButton* create = Button(d, "Create key");

  // The checks in their order, nothing sent.
  create->click();
  EXPECT_EQ(S(err->text()), "Give the key a name, such as the app that will use it.");
  EXPECT_TRUE(err->isVisibleTo(d));
  name->setText("Backup NAS");
  create->click();
  EXPECT_EQ(S(err->text()), "Enter your Zumro password to confirm.");
  EXPECT_EQ(d->focusWidget(), password);
  // Both refusals came from the dialog's own checks; the service has not seen a request to create
  // a key.
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys"), 0u);

  // A wrong password: its sentence, the entry emptied and focused, the name kept.
  password->setText("not-it");
  PressEnter(password);
  // No events have run since Enter, so the request's completion cannot have arrived. That makes it
  // certain that the second Enter meets a running request, and the count of 1 below proves it was
  // dropped.
  EXPECT_FALSE(create->isEnabled());
  PressEnter(password);  // ignored while the request runs
  ASSERT_TRUE(Idle(*page));
  // Compared with the same pointer, so a dialog that was closed and opened anew would fail here.
  ASSERT_EQ(Window<QDialog>("New S3 key"), d) << "still open";
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys"), 1u);
  EXPECT_EQ(S(err->text()), kWrongPassword);
  EXPECT_EQ(password->text(), "");
  EXPECT_EQ(d->focusWidget(), password);
  EXPECT_EQ(name->text(), "Backup NAS");
  EXPECT_TRUE(create->isEnabled());

  password->setText(kPassword);
  create->click();
  ASSERT_TRUE(Until([&] { return Window<SecretDialog>(kSecretTitle) != nullptr; }));
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(Window<QDialog>("New S3 key"), nullptr);
  auto* secret = Window<SecretDialog>(kSecretTitle);
  ASSERT_TRUE(secret->Key());
  EXPECT_EQ(secret->Key()->name, "Backup NAS");
  EXPECT_FALSE(secret->secret->text().isEmpty());
  EXPECT_EQ(S(page->status->text()), "1 active key.");
  // The loads, the refused attempt and the successful one all went through the same session.
  EXPECT_EQ(sessions_made_, 1) << "one session for the page's life";
}

TEST_F(S3PageTest, RenameExpiryAndRevoke) {
  MakeKey("NAS");
  auto page = OpenPage();

  // The same name with blanks sends nothing.
  Button(page->keys, "Rename\u2026")->click();
  QDialog* d = Window<QDialog>("Rename S3 key");
  ASSERT_NE(d, nullptr);
  // Without its outer blanks the text equals the present name, so the dialog closes as if
  // confirmed but no PATCH goes out.
  Entry(d, "Name")->setText("  NAS ");
  Button(d, "Rename")->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(service_.Count("PATCH", "/account/s3-keys/{id}"), 0u);
  EXPECT_EQ(page->Calls(), 0);

  // An empty name cannot be confirmed.
  Button(page->keys, "Rename\u2026")->click();
  d = Window<QDialog>("Rename S3 key");
  Entry(d, "Name")->setText("   ");
  // The button goes off as the text changes, before anything is confirmed. Blanks alone count as
  // empty.
  EXPECT_FALSE(Button(d, "Rename")->isEnabled());
  Entry(d, "Name")->setText("Home NAS");
  Button(d, "Rename")->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_TRUE(HasLabel(page->keys, "Home NAS"));

  // A custom date: in the past it is refused in the dialog.
  Button(page->keys, "Expiry\u2026")->click();
  d = Window<QDialog>("Change expiry");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(HasLabel(d,
                       "When should \"Home NAS\" stop working? Apps using it are refused from "
                       "then on."));
  auto* sel = d->findChild<QComboBox*>();
  // MakeKey() passes no expiry, so the choice opens on "Never".
  EXPECT_EQ(S(sel->currentText()), "Never");
  sel->setCurrentText("Custom date\u2026");
  QLineEdit* date = Entry(d, "Date");
  EXPECT_TRUE(date->isVisibleTo(d));
  date->setText("2001-01-01");
  Button(d, "Save")->click();
  EXPECT_TRUE(HasLabel(d, "Choose a date after today."));
  const base::LocalTime now = base::ToLocal(base::Now());
  // A date in the next year lies after today on whatever day the test runs. In 2030 this gives
  // "2031-06-01", and the row must then say "Expires 1 Jun 2031".
  const std::string next_year = std::to_string(now.year + 1) + "-06-01";
  date->setText(Q(next_year));
  Button(d, "Save")->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_THAT(Labels(page->keys),
              ::testing::Contains(HasSubstr("Expires 1 Jun " + std::to_string(now.year + 1))));
  // It opens on its date next time.
  Button(page->keys, "Expiry\u2026")->click();
  d = Window<QDialog>("Change expiry");
  EXPECT_EQ(S(d->findChild<QComboBox*>()->currentText()), "Custom date\u2026");
  EXPECT_EQ(S(Entry(d, "Date")->text()), next_year);
  Button(d, "Cancel")->click();

  // Revoke: the question, then the key among the others.
  Button(page->keys, "Revoke\u2026")->click();
  // The question is open as soon as the click returns, so there is no need to wait for it.
  QMessageBox* box = Window<QMessageBox>("Revoke \"Home NAS\"?");
  ASSERT_NE(box, nullptr);
  // A normal key stops at once. The questions about restricted keys, in the tests below, speak of
  // 5 minutes instead.
  EXPECT_THAT(S(box->text()), HasSubstr("stop reaching your Zumro storage at once."));
  box->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_TRUE(HasLabel(page->keys, "Revoked and expired"));
  // The key still has a row, but none is active any more, and the button depends on active keys.
  EXPECT_FALSE(page->revoke_all->isVisibleTo(page->root));
}

TEST_F(S3PageTest, RevokeAllAndAFailedAction) {
  MakeKey("A");
  // An empty prefix stands for the whole storage. This key is here because one restricted key
  // among those to be revoked changes the question's text to "within 5 minutes".
  MakeKey("B", apiv2::S3Access{.allow = {"read"}, .prefixes = {""}});
  auto page = OpenPage();
  page->revoke_all->click();
  QMessageBox* box = Window<QMessageBox>("Revoke all 2 S3 keys?");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(S(box->text()), HasSubstr("storage within 5 minutes."));
  box->button(QMessageBox::No)->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(service_.Count("DELETE", "/account/s3-keys"), 0u);

  // A refusal: the error dialog with the phrase, and a reload all the same.
  service_.Script("DELETE", "/account/s3-keys",
                  testbed::AccountService::ProblemReply(404, "not_found"), 1);
  // Counted after the first load and before the click, so that exactly one further load can be
  // checked below.
  const size_t loads = service_.Count("GET", "/account/s3-keys");
  page->revoke_all->click();
  ASSERT_TRUE(Answer("Revoke all 2 S3 keys?", QMessageBox::Yes));
  // The error dialog comes only after the request has failed in the background, so it has to be
  // waited for.
  ASSERT_TRUE(Until([] { return Window<QMessageBox>("Zumro Drive") != nullptr; }));
  EXPECT_EQ(S(Window<QMessageBox>("Zumro Drive")->text()),
            "Could not revoke every key: That key no longer exists.");
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(service_.Count("GET", "/account/s3-keys"), loads + 1);
  Window<QMessageBox>("Zumro Drive")->close();
}

// Calls Loaded() directly with chosen sequence numbers, which gives the orders of arrival that
// real requests would produce only by chance.
TEST_F(S3PageTest, LoadsFillInTheOrderTheyStarted) {
  auto page = OpenPage();
  const apiv2::S3Key active{.id = "k", .name = "Key", .status = "active"};
  apiv2::S3Key revoked = active;
  revoked.status = "revoked";
  const apiv2::S3KeyList before{.keys = {active}, .active_count = 1};
  const apiv2::S3KeyList after{.keys = {revoked}, .active_count = 0};
  // The first load filled as 1; then loads 2 (before a revoke) and 3 (after).
  const struct {
    std::vector<int> completions;
    bool revoked_shown;
  } kCases[] = {
      {{2, 3}, true}, {{3, 2}, true},  // the older answer lands last and changes nothing
  };
  // Each case adds its numbers to a higher base, so its loads are newer than those before: 12 and
  // 13 in the first case, 22 and 23 in the second. In the second, 23 fills the page and 22 must
  // then be ignored.
  uint64_t base = 10;
  for (const auto& c : kCases) {
    for (int seq : c.completions) {
      page->Loaded(base + seq, {}, seq == 2 ? before : after);
    }
    testing::Settle();
    EXPECT_EQ(page->List().active_count, c.revoked_shown ? 0 : 1);
    // The later list holds only a revoked key, so both orders must end without anything left to
    // revoke.
    EXPECT_FALSE(page->revoke_all->isVisibleTo(page->root));
    EXPECT_EQ(Button(page->keys, "Revoke\u2026"), nullptr);
    base += 10;
  }
  // A failure older than what is shown leaves the status as it is.
  page->Loaded(base - 9, base::Fail(base::Error("boom")), {});
  // base is 30 by now, so the failure just given had number 21, below the 23 that is shown.
  EXPECT_THAT(S(page->status->text()), ::testing::StartsWith("You have no active S3 keys."));
  // Number 31 is newer than 23, so this failure does replace the status.
  page->Loaded(base + 1, base::Fail(base::Error("boom")), {});
  EXPECT_EQ(S(page->status->text()), "Your S3 keys can't be shown right now. boom");
}

TEST_F(S3PageTest, OperationsOutliveAReplacedPage) {
  MakeKey("NAS");
  auto page = OpenPage();
  // The delay keeps the revoke running while the page is replaced.
  service_.Delay("DELETE", "/account/s3-keys/{id}", 300ms);
  Button(page->keys, "Revoke\u2026")->click();
  ASSERT_TRUE(Answer("Revoke \"NAS\"?", QMessageBox::Yes));
  win_.Present("Zumro Drive — Other", new QLabel("other"), 400);
  // Deferred deletions may stay pending while a test runs events from outside the main loop, so
  // they are sent by hand until the page's root has been destroyed.
  EXPECT_TRUE(Until([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page->root == nullptr;
  }));
  ASSERT_TRUE(Idle(*page));
  // One load from opening the page and one after the revoke completed, although its widgets were
  // gone by then.
  EXPECT_EQ(service_.Count("GET", "/account/s3-keys"), 2u) << "the detached page reloads";
  EXPECT_EQ(win_.Window()->windowTitle(), "Zumro Drive — Other");
}

// A failed sign-in must not be remembered: the status shows the error's own text, and the next
// load asks new_session again, which makes tries 2.
TEST_F(S3PageTest, SessionFailureIsShownAndTriedAgain) {
  S3Page::Env env = Env();
  int tries = 0;
  env.new_session = [&]() -> base::Result<std::unique_ptr<apiv2::Session>> {
    ++tries;
    return base::Fail(apiv2::kErrTwoStepNeedsTerminal);
  };
  auto page = S3Page::Open(env);
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(S(page->status->text()),
            "Your S3 keys can't be shown right now. " + apiv2::kErrTwoStepNeedsTerminal.Text());
  page->Reload();
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(tries, 2);
}

}  // namespace
}  // namespace zumro::app

namespace zumro::app {
namespace {

// The dialog's radio button with this label.
QRadioButton* Radio(QWidget* d, const QString& label) {
  for (QRadioButton* r : d->findChildren<QRadioButton*>()) {
    if (r->text() == label) return r;
  }
  return nullptr;
}

// Finds a multi-line entry by its accessible name, "Addresses" or "Folders" in the restricted
// dialogs. Null if there is none.
QPlainTextEdit* Lines(QWidget* d, const QString& name) {
  for (QPlainTextEdit* e : d->findChildren<QPlainTextEdit*>()) {
    if (e->accessibleName() == name) return e;
  }
  return nullptr;
}

TEST_F(S3PageTest, RestrictedCreate) {
  auto page = OpenPage();
  page->adv->SetOpen(true);
  page->new_restricted->click();
  QDialog* d = Window<QDialog>("New restricted key");
  ASSERT_NE(d, nullptr);
  // Holds the dialog's record, so that r->d can still be read at the end, when the dialog itself
  // is gone.
  auto r = page->restricted_dialog;
  EXPECT_EQ(d->focusWidget(), r->name);
  // Opens on "Read only" with the folder row, "1 year" and "More limits" closed.
  EXPECT_TRUE(Radio(d, "Read only")->isChecked());
  EXPECT_TRUE(r->form->folder_rows->isVisibleTo(d));
  EXPECT_FALSE(r->form->custom_rows->isVisibleTo(d));
  EXPECT_EQ(S(r->pick->sel->currentText()), "1 year");
  EXPECT_FALSE(r->form->limits->IsOpen());

  // "Custom" swaps the rows, and back, keeping what was typed.
  r->form->folder->setText("photos");
  // The click passes through the button group to AccessForm::Layout(), which only shows and hides
  // rows. That is why the folder typed above is still there after the way back.
  Radio(d, "Custom")->click();
  EXPECT_FALSE(r->form->folder_rows->isVisibleTo(d));
  EXPECT_TRUE(r->form->custom_rows->isVisibleTo(d));
  Radio(d, "Upload only")->click();
  EXPECT_TRUE(r->form->folder_rows->isVisibleTo(d));
  EXPECT_EQ(r->form->folder->text(), "photos");
  EXPECT_FALSE(r->form->help->text().isEmpty());

  // The checks in order: name, limits, then the password.
  r->submit->click();
  EXPECT_EQ(S(r->err->text()), "Give the key a name, such as the app that will use it.");
  r->name->setText("Camera uploads");
  // The name is valid now, so the check of the limits is the next one to fail, although the
  // password is missing as well.
  r->form->ips->setPlainText("not an address");
  r->submit->click();
  EXPECT_EQ(S(r->err->text()),
            "Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line.");
  r->form->ips->setPlainText("");
  r->submit->click();
  EXPECT_EQ(S(r->err->text()), "Enter your Zumro password to confirm.");
  EXPECT_EQ(d->focusWidget(), r->pw);
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys/restricted"), 0u);

  r->pw->setText(kPassword);
  // Enter goes through the password entry's returnPressed to Submit(). The first press turns the
  // submit button off, and the second finds it off and returns.
  PressEnter(r->pw);
  PressEnter(r->pw);  // ignored while it runs
  ASSERT_TRUE(Until([&] { return Window<SecretDialog>(kSecretTitle) != nullptr; }));
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys/restricted"), 1u);
  EXPECT_THAT(
      Labels(page->restricted_keys),
      ::testing::ElementsAre("Camera uploads",
                             ::testing::StartsWith("Upload only, in photos/. Stops working on "),
                             ::testing::_));
  const base::Json keys = service_.S3KeysOf(kEmail);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["access"]["allow"], base::Json({"write"}));
  // The folder was typed as "photos"; the preset's form adds the slash, so the prefix does not
  // also match names such as photos2.
  EXPECT_EQ(keys[0]["access"]["prefixes"], base::Json({"photos/"}));
  EXPECT_EQ(r->d, nullptr) << "the dialog closed";
}

TEST_F(S3PageTest, RestrictedEdit) {
  MakeKey("Cam", apiv2::S3Access{
                     .allow = {"write"}, .prefixes = {"photos/"}, .source_ips = {"203.0.113.7"}});
  MakeKey("Mixed", apiv2::S3Access{.allow = {"list", "delete"}, .prefixes = {"a/", "b/"}});
  auto page = OpenPage();
  page->adv->SetOpen(true);

  // A key with addresses opens "More limits"; its preset fits.
  Button(page->restricted_keys, "Edit…", 0)->click();
  QDialog* d = Window<QDialog>("Edit \"Cam\"");
  ASSERT_NE(d, nullptr);
  auto r = page->restricted_dialog;
  // An edit changes the access alone, so this dialog has neither a name entry nor an expiry
  // picker.
  EXPECT_EQ(r->name, nullptr);
  EXPECT_FALSE(r->pick);
  EXPECT_TRUE(Radio(d, "Upload only")->isChecked());
  EXPECT_EQ(r->form->folder->text(), "photos");
  EXPECT_TRUE(r->form->limits->IsOpen());
  EXPECT_EQ(Lines(d, "Addresses")->toPlainText(), "203.0.113.7");

  // "Use my current address" replaces every address with the service's.
  service_.SetLastIP(service_.SessionIDs(kEmail).back(), "198.51.100.4");
  // Two addresses, so that replacing the text can be told from adding to it.
  Lines(d, "Addresses")->setPlainText("203.0.113.7\n203.0.113.8");
  r->form->my_ip->click();
  // The button stays off until the completion runs, which needs the event loop.
  EXPECT_FALSE(r->form->my_ip->isEnabled());
  ASSERT_TRUE(Idle(*page));
  EXPECT_TRUE(r->form->my_ip->isEnabled());
  EXPECT_EQ(Lines(d, "Addresses")->toPlainText(), "198.51.100.4");

  // A wrong password, sent with Enter while "More limits" is open, keeps the
  // dialog open with the form as it was.
  Lines(d, "Addresses")->setPlainText("198.51.100.4\n203.0.113.9");
  r->pw->setText("nope");
  PressEnter(r->pw);
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(S(r->err->text()), kWrongPassword);
  EXPECT_EQ(r->pw->text(), "");
  EXPECT_EQ(d->focusWidget(), r->pw);
  // After a failure only the password entry is emptied; the addresses typed last are kept for
  // another try.
  EXPECT_EQ(Lines(d, "Addresses")->toPlainText(), "198.51.100.4\n203.0.113.9");

  service_.HoldS3Access(true);
  r->pw->setText(kPassword);
  r->submit->click();
  ASSERT_TRUE(Idle(*page));
  EXPECT_EQ(r->d, nullptr);
  EXPECT_EQ(S(page->restricted_status->text()), "Saved. Takes effect shortly.");
  EXPECT_TRUE(page->restricted_status->isVisibleTo(page->root));
  // "Cam" was made first and is element 0. The order of the addresses is the order of the lines.
  EXPECT_EQ(service_.S3KeysOf(kEmail)[0]["access"]["source_ips"],
            base::Json({"198.51.100.4", "203.0.113.9"}));

  // Limits that fit no preset open on "Custom" with their actions ticked.
  Button(page->restricted_keys, "Edit…", 1)->click();
  d = Window<QDialog>("Edit \"Mixed\"");
  ASSERT_NE(d, nullptr);
  r = page->restricted_dialog;
  EXPECT_TRUE(Radio(d, "Custom")->isChecked());
  EXPECT_TRUE(r->form->custom_rows->isVisibleTo(d));
  std::vector<bool> ticked;
  for (QCheckBox* c : r->form->allow) ticked.push_back(c->isChecked());
  // The boxes stand in the order of S3Verbs(), and the key's list and delete are the first and the
  // last of them.
  EXPECT_EQ(ticked, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(Lines(d, "Folders")->toPlainText(), "a/\nb/");
  // "Mixed" has no addresses, and the limits open by themselves only for a key that has some.
  EXPECT_FALSE(r->form->limits->IsOpen());

  // Revoking a restricted key from its row: "within 5 minutes".
  Button(d, "Cancel")->click();
  // Index 1 is the row of "Mixed", as "Cam" still has the first.
  Button(page->restricted_keys, "Revoke…", 1)->click();
  QMessageBox* box = Window<QMessageBox>("Revoke \"Mixed\"?");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(S(box->text()), HasSubstr("within 5 minutes."));
  box->button(QMessageBox::No)->click();
}

TEST_F(S3PageTest, NoCurrentAddress) {
  MakeKey("Cam", apiv2::S3Access{.allow = {"write"}, .prefixes = {""}});
  auto page = OpenPage();
  page->adv->SetOpen(true);
  Button(page->restricted_keys, "Edit…")->click();
  auto r = page->restricted_dialog;
  r->form->ips->setPlainText("203.0.113.7");
  r->form->my_ip->click();
  ASSERT_TRUE(Idle(*page));
  // No address was set at the service here, unlike in RestrictedEdit. This is the text for a
  // request that succeeds with an empty address.
  EXPECT_EQ(S(r->err->text()), "Your current address can't be shown right now. Enter it yourself.");
  // The address typed by hand must survive the failed lookup.
  EXPECT_EQ(r->form->ips->toPlainText(), "203.0.113.7");
}

}  // namespace
}  // namespace zumro::app
