/*
 * Builds the account activity screen and fills its two lists from the service. Start() launches
 * two separate loads. Each notes a generation number and copies the env on the main thread, runs
 * its request in a task given to env.go, and hands the answer through env.post to Devices() or
 * Activity(), which drop it when a newer load has begun. The tasks work on their own copies and
 * the shared SessionSlot, so the widgets and the cursor stay on the main thread. A confirmed
 * sign-out takes the same route and then restarts both loads.
 */
#include "app/activity_page.h"

#include <fmt/format.h>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <chrono>

#include "app/error_area.h"
#include "app/qt_util.h"
#include "app/texts.h"
#include "base/timefmt.h"

namespace zumro::app {
namespace {

using namespace std::chrono_literals;

// Counted from the start of a background task, so the clock already runs while SessionSlot::Get()
// waits or builds: a session that takes 10 s leaves 20 s for the request itself.
constexpr base::Duration kReadLimit = 30s;

}  // namespace

// Converts to local time before taking the parts, so the day shown can differ from the UTC day.
// Hour and minute are padded to two digits and seconds are dropped.
std::string PageTime(const base::Time& t) {
  const base::LocalTime l = base::ToLocal(t);
  return fmt::format("{} {} {:04d} {:02d}:{:02d}", l.day, base::MonthAbbrev(l.month), l.year,
                     l.hour, l.minute);
}

std::string ActivityDetails(const apiv2::ActivityEvent& event) {
  std::string out = PageTime(event.at);
  // Each optional part brings its own separator, so a missing one leaves no dangling dot or blank
  // line.
  if (std::string where = event.Where(); !where.empty()) out += " · " + where;
  if (!event.detail.empty()) out += "\n" + event.detail;
  return out;
}

std::string DeviceLine(const apiv2::SignedInDevice& device) {
  std::string name = device.device.name;
  if (device.current) name += " (this computer)";
  return fmt::format("{} · {} · last active {}", name, device.device.platform,
                     PageTime(device.last_seen_at));
}

// The row is returned without a parent: the caller owns it until it is added to a layout that
// belongs to a widget.
QWidget* ActivityRow(const apiv2::ActivityEvent& event) {
  auto* row = new QWidget();
  auto* box = new QVBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  auto* title = PlainLabel(event.Label());
  if (event.category == "security") {
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
  }
  auto* details = PlainLabel(ActivityDetails(event));
  details->setStyleSheet(kSubduedColour);
  box->addWidget(title);
  box->addWidget(details);
  return row;
}

// The lock is held while the factory runs, so when the devices and the log ask at the same moment
// the second waits and gets the session the first one built. The factory must not call Get()
// itself, as the mutex is not recursive.
base::Result<std::shared_ptr<apiv2::Session>> SessionSlot::Get() {
  std::lock_guard lock(mu_);
  if (session_) return session_;
  auto built = factory_();
  if (!built) return std::unexpected(built.error());
  session_ = std::shared_ptr<apiv2::Session>(std::move(*built));
  return session_;
}

// session_ reads env_ and not the parameter, which has been moved from by then; this needs env_ to
// be declared before session_ in the class. No request goes out here: that is left to Start().
ActivityPage::ActivityPage(PageEnv env, Hooks hooks)
    : env_(std::move(env)),
      hooks_(std::move(hooks)),
      session_(std::make_shared<SessionSlot>(env_.session)) {
  auto* box = new QVBoxLayout(this);
  box->addWidget(Heading("Signed-in devices", false));
  devices = new QVBoxLayout();
  box->addLayout(devices);
  auto* line = new QFrame();
  line->setFrameShape(QFrame::HLine);
  box->addWidget(line);

  auto* bar = new QHBoxLayout();
  bar->addWidget(Heading("Activity", false));
  bar->addStretch(1);
  category_box = new QComboBox();
  category_box->setAccessibleName("Category");
  for (const auto& c : kActivityCategories) category_box->addItem(c.text);
  bar->addWidget(category_box);
  box->addLayout(bar);

  status = PlainLabel("Loading…");
  box->addWidget(status);

  auto* scroll = new QScrollArea();
  scroll->setWidgetResizable(true);
  scroll->setMinimumSize(560, 320);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget();
  auto* inner_box = new QVBoxLayout(inner);
  rows = new QVBoxLayout();
  inner_box->addLayout(rows);
  load_more = new QPushButton("Load more");
  load_more->hide();
  inner_box->addWidget(load_more, 0, Qt::AlignLeft);
  inner_box->addStretch(1);
  scroll->setWidget(inner);
  box->addWidget(scroll, 1);

  auto* bottom = new QHBoxLayout();
  back = new QPushButton("Back to Settings");
  bottom->addWidget(back);
  bottom->addStretch(1);
  box->addLayout(bottom);

  // The signal comes only from a choice by the user, but also when the entry already shown is
  // picked again; ChooseCategory() turns that into no request.
  QObject::connect(category_box, &QComboBox::activated, this,
                   [this](int index) { ChooseCategory(index); });
  QObject::connect(load_more, &QPushButton::clicked, this, [this] { LoadActivity(false); });
  QObject::connect(back, &QPushButton::clicked, this, [this] {
    if (hooks_.settings) hooks_.settings();
  });
}

void ActivityPage::Start() {
  LoadDevices();
  LoadActivity(true);
}

// Deleting a layout item does not delete its widget, which would stay visible on the page, so
// widgets are released one by one. Nested layouts are emptied one level deep, enough for the
// line-and-button rows Devices() adds. deleteLater() lets a widget finish a signal it may still be
// sending.
void ActivityPage::Clear(QVBoxLayout* box) {
  while (QLayoutItem* item = box->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* l = item->layout()) {
      while (QLayoutItem* inner = l->takeAt(0)) {
        if (QWidget* w = inner->widget()) w->deleteLater();
        delete inner;
      }
    }
    delete item;
  }
}

void ActivityPage::ChooseCategory(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kActivityCategories))) return;
  const std::string value = kActivityCategories[index].value;
  if (value == category_) return;
  category_ = value;
  LoadActivity(true);
}

// Starting over raises the generation, which makes answers still on their way stale, and forgets
// the cursor. Loading the next page keeps both, so its rows are appended below those already
// shown.
void ActivityPage::LoadActivity(bool start_over) {
  if (start_over) {
    ++activity_generation_;
    cursor_.clear();
    Clear(rows);
  }
  // Disabled until Activity() accepts an answer; a second click would otherwise ask for the same
  // cursor again and show its rows twice.
  load_more->setEnabled(false);
  const uint64_t generation = activity_generation_;
  // The page can be destroyed while the task runs. The pointer is tested only in the posted
  // callback, and env is a copy, so the task never reaches through the page.
  QPointer<ActivityPage> page(this);
  PageEnv env = env_;
  env.go([env, page, slot = session_, generation, category = category_, cursor = cursor_] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kReadLimit);
    base::Result<apiv2::ActivityPage> answer = [&]() -> base::Result<apiv2::ActivityPage> {
      auto session = slot->Get();
      if (!session) return std::unexpected(session.error());
      return apiv2::Activity(**session, ctx, category, cursor, kActivityPageSize);
    }();
    cancel();
    env.post([page, generation, answer = std::move(answer)] {
      if (page) page->Activity(generation, answer);
    });
  });
}

void ActivityPage::Activity(uint64_t generation, const base::Result<apiv2::ActivityPage>& page) {
  // A start-over or a category change came meanwhile: its own load owns the
  // list and the button.
  if (generation != activity_generation_) return;
  // Comes before the error check so that a failed next page can be asked for again: on failure the
  // rows and cursor_ stay as they were.
  load_more->setEnabled(true);
  if (!page) {
    status->setText(
        Q(fmt::format("Your activity can't be shown right now ({}).", Friendly(page.error()))));
    return;
  }
  status->setText("Activity is kept for one year.");
  for (const auto& event : page->events) rows->addWidget(ActivityRow(event));
  // Counts the rows in the layout, not the events of this answer, so an empty later page adds no
  // label below existing entries.
  if (rows->count() == 0) rows->addWidget(PlainLabel("No activity yet."));
  cursor_.clear();
  load_more->hide();
  if (page->next_cursor) {
    cursor_ = *page->next_cursor;
    load_more->show();
  }
}

// The old lines stay up until the answer arrives, since the box is emptied in Devices() and not
// here.
void ActivityPage::LoadDevices() {
  const uint64_t generation = ++devices_generation_;
  QPointer<ActivityPage> page(this);
  PageEnv env = env_;
  env.go([env, page, slot = session_, generation] {
    auto [ctx, cancel] = base::WithTimeout(env.ctx, kReadLimit);
    base::Result<std::vector<apiv2::SignedInDevice>> list =
        [&]() -> base::Result<std::vector<apiv2::SignedInDevice>> {
      auto session = slot->Get();
      if (!session) return std::unexpected(session.error());
      return apiv2::Sessions(**session, ctx);
    }();
    cancel();
    env.post([page, generation, list = std::move(list)] {
      if (page) page->Devices(generation, list);
    });
  });
}

void ActivityPage::Devices(uint64_t generation,
                           const base::Result<std::vector<apiv2::SignedInDevice>>& list) {
  if (generation != devices_generation_) return;
  Clear(devices);
  if (!list) {
    devices->addWidget(PlainLabel("Signed-in devices can't be shown right now."));
    return;
  }
  bool others = false;
  for (const auto& d : *list) {
    auto* line = PlainLabel(DeviceLine(d));
    if (d.current) {
      devices->addWidget(line);
      continue;
    }
    others = true;
    auto* row = new QHBoxLayout();
    row->addWidget(line, 1);
    auto* sign_out = new QPushButton("Sign out");
    sign_out->setAccessibleName(Q("Sign out " + d.device.name));
    row->addWidget(sign_out);
    devices->addLayout(row);
    // Copied because the list is gone by the time the button is clicked.
    const std::string id = d.id;
    const std::string name = d.device.name;
    QObject::connect(sign_out, &QPushButton::clicked, this, [this, id, name] {
      SignOut("Sign out " + name + "?", "That device will need your password to use Zumro again.",
              [id](apiv2::Session& s, const base::Context& ctx) {
                return apiv2::RevokeSession(s, ctx, id);
              });
    });
  }
  if (others) {
    auto* all = new QPushButton("Sign out all other devices");
    all->setStyleSheet(kErrorColour);
    devices->addWidget(all, 0, Qt::AlignLeft);
    QObject::connect(all, &QPushButton::clicked, this, [this] {
      SignOut("Sign out all other devices?",
              "Every other phone, tablet and computer will need your password to use Zumro again.",
              [](apiv2::Session& s, const base::Context& ctx) -> base::Status {
                auto n = apiv2::RevokeOtherSessions(s, ctx);
                if (!n) return std::unexpected(n.error());
                return {};
              });
    });
  }
}

// Asks first, then runs action in the background and reloads both lists on success. Without a
// confirm hook nothing is signed out.
void ActivityPage::SignOut(
    const std::string& title, const std::string& text,
    std::function<base::Status(apiv2::Session&, const base::Context&)> action) {
  if (!hooks_.confirm) return;
  QPointer<ActivityPage> page(this);
  hooks_.confirm(title, text, [page, action = std::move(action)] {
    if (!page) return;
    PageEnv env = page->env_;
    // Copied out of the page so that a failure is still reported when the page has been closed in
    // the meantime; only the reload needs the page.
    auto error = page->hooks_.error;
    env.go([env, page, slot = page->session_, action, error] {
      auto [ctx, cancel] = base::WithTimeout(env.ctx, kReadLimit);
      base::Status result = [&]() -> base::Status {
        auto session = slot->Get();
        if (!session) return std::unexpected(session.error());
        return action(**session, ctx);
      }();
      cancel();
      env.post([page, result, error] {
        if (!result) {
          if (error) error(fmt::format("could not sign out: {}", Friendly(result.error())));
          return;
        }
        if (!page) return;
        page->LoadDevices();
        page->LoadActivity(true);
      });
    });
  });
}

}  // namespace zumro::app
