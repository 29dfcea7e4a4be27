// The desktop app's two watchers on the runtime: the storage watcher's usage
// reader and the badge watcher's wiring to the engine and the service.
#include <thread>

#include "agent/storage_watcher.h"
#include "apiv2/badge_cache.h"
#include "apiv2/badges.h"
#include "apiv2/plans.h"
#include "base/sync.h"
#include "cli/runtime.h"
#include "cli/session.h"

namespace zumro::cli {
namespace {

constexpr base::Duration kUsageHourly = std::chrono::hours(1);
// Counted from the start of the last attempt, whether or not it got an answer.
constexpr base::Duration kUsageMinGap = std::chrono::seconds(60);
// Deadline for a single GetUsage call, handed over through its context.
constexpr base::Duration kUsageReadLimit = std::chrono::seconds(30);

// The account a status is signed in to, "" when none.
std::string SignedInAccount(const agent::Status& s) {
  // Both states count as no account, even if the status still carries an e-mail.
  if (s.state == agent::kSignedOut || s.state == agent::kNeedsLogin) return "";
  return s.email;
}

// The usage reader: one task, owning its session and the time of its last
// read.
void ReadUsageLoop(const base::Context& ctx, base::Clock& clock, agent::Agent& engine,
                   const logging::Logger& log, base::WakeSignal& wake) {
  base::Ticker hourly(clock, kUsageHourly);
  std::optional<base::Time> timer = clock.Now();  // fires at once
  std::optional<base::Time> last_read;
  // A read is owed. It stays set through rounds that come too early and is cleared only when an
  // attempt begins.
  bool wanted = true;
  std::unique_ptr<apiv2::Session> session;
  while (!ctx.Done()) {
    const base::Time next = timer && *timer < hourly.Next() ? *timer : hourly.Next();
    const auto woke = wake.WaitUntil(ctx, clock, next);
    if (woke == base::WakeSignal::Wake::kSignalled) wanted = true;
    if (ctx.Done()) return;
    // The hourly tick only marks a read as wanted, so the minimum gap applies to it as it does to
    // a request.
    if (hourly.Collect()) wanted = true;
    const base::Time now = clock.Now();
    // A timer left in the past would make every following wait end at once and spin the loop.
    if (timer && now >= *timer) timer.reset();
    if (!wanted) continue;
    // A request 10 s after a read sets the timer 50 s ahead and leaves wanted set. Further
    // requests until then arrive at the same deadline, so they all share one read.
    if (last_read && now < last_read->Add(kUsageMinGap)) {
      timer = last_read->Add(kUsageMinGap);
      continue;
    }
    // Set before the account check and the request, so a failed or signed-out attempt also uses up
    // the minute. Nothing retries it until the next signal or hourly tick.
    last_read = now;
    wanted = false;
    const agent::Status status = engine.Status();
    const std::string account = SignedInAccount(status);
    if (account.empty()) {
      // Signing in again builds a new session, even for the same account.
      session.reset();
      continue;
    }
    // A session serves one e-mail only. The old one is dropped before the new one is made, so a
    // failed APISession cannot leave the previous account's session in use.
    if (!session || session->email() != account) {
      session.reset();
      auto made = APISession();
      if (!made) {
        log.Warn("storage: usage not read", {{"err", made.error()}});
        continue;
      }
      session = std::move(*made);
    }
    auto [read_ctx, cancel] = base::WithTimeout(ctx, kUsageReadLimit);
    auto usage = apiv2::GetUsage(*session, read_ctx);
    if (!usage) {
      log.Warn("storage: usage not read", {{"err", usage.error()}});
      continue;
    }
    // Without a positive quota the engine is not told anything, and the used bytes are dropped
    // along with it.
    if (usage->quota_bytes > 0) engine.SetUsage(usage->used_bytes, usage->quota_bytes);
  }
}

}  // namespace

// The background threads of a runtime and the means to end them. Its destructor blocks until each
// body returns, so a body must stop when its context is cancelled.
struct Runtime::Tasks {
  std::mutex mu;
  std::vector<base::CancelFunc> cancels;
  std::vector<std::jthread> threads;

  // Cancels every task before joining any. The threads are moved to a local that outlives the
  // lock, so mu is free again while they are joined.
  ~Tasks() {
    std::vector<std::jthread> running;
    {
      std::lock_guard lock(mu);
      for (const base::CancelFunc& c : cancels) c();
      running = std::move(threads);
    }
    // Joined as running goes.
  }
};

void Runtime::StartTask(const base::Context& ctx, std::function<void(const base::Context&)> body) {
  if (!tasks_) tasks_ = std::make_shared<Tasks>();
  // A child of the caller's context: the body ends when the caller cancels or when Tasks is
  // destroyed, whichever is first.
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(tasks_->mu);
  tasks_->cancels.push_back(cancel);
  // The stop token is ignored, so cancelling task_ctx is the only way to end the body.
  tasks_->threads.emplace_back(
      [task_ctx, body = std::move(body)](std::stop_token) { body(task_ctx); });
}

// Connects three parts: status changes feed the watcher, the watcher can ask for a read through
// request, and the task does the reading. The caller gets the same request function, which shares
// ownership of the wake signal and so stays valid after the task has ended.
std::function<void()> Runtime::StartStorageWatcher(
    const base::Context& ctx,
    std::function<void(storagelevel::Level, const std::string&, const std::string&)> notify) {
  auto watcher = std::make_shared<agent::StorageWatcher>(agent::StorageWatcher::Hooks{
      .path = dirs.StorageLevelsFile(), .notify = std::move(notify), .log = log});
  auto wake = std::make_shared<base::WakeSignal>();
  auto request = [wake] { wake->Notify(); };
  // A plain pointer, held by the listener hook and the task, so the engine has to outlive the
  // task's thread.
  agent::Agent* engine = agent.get();
  agent::WatchStorage(
      watcher, engine->Status(),
      [engine](agent::StatusListener l) { engine->OnChange(std::move(l)); }, request);
  base::Clock* clock = clock_ != nullptr ? clock_ : &base::SystemClock();
  const logging::Logger logger = log;
  StartTask(ctx, [clock, engine, logger, wake](const base::Context& task_ctx) {
    ReadUsageLoop(task_ctx, *clock, *engine, logger, *wake);
  });
  return request;
}

std::shared_ptr<agent::BadgeWatcher> Runtime::StartBadgeWatcher(
    const base::Context& ctx, std::function<void(const std::string&, const std::string&)> notify) {
  // The wiring state: the session and the catalog cache of the saved
  // account, built on first use and again when its e-mail changes, and the
  // account the listener saw last.
  struct Wiring {
    // Guards the fields below, which the watcher's hooks and the engine's status listener both
    // use.
    std::mutex mu;
    std::shared_ptr<apiv2::Session> session;
    std::shared_ptr<apiv2::BadgeCache> cache;
    std::string last_account;
  };
  auto wiring = std::make_shared<Wiring>();
  agent::Agent* engine = agent.get();
  const std::string cache_dir = dirs.BadgesCache();
  using Pair = std::pair<std::shared_ptr<apiv2::Session>, std::shared_ptr<apiv2::BadgeCache>>;
  // Returns shared pointers, so a call under way keeps its session and cache even if another call
  // replaces them. When APISession fails the old pair stays stored but is not returned, and the
  // next call tries again because the e-mails still differ.
  auto ensure = [wiring, engine, cache_dir]() -> base::Result<Pair> {
    std::lock_guard lock(wiring->mu);
    const config::Settings settings = engine->Settings();
    if (!wiring->session || wiring->session->email() != settings.email) {
      auto made = APISession();
      if (!made) return base::Fail(made.error());
      std::shared_ptr<apiv2::Session> session = std::move(*made);
      // The cache uses this session's client, so the two are always replaced together.
      wiring->cache = std::make_shared<apiv2::BadgeCache>(session->client(), cache_dir);
      wiring->session = std::move(session);
    }
    return Pair{wiring->session, wiring->cache};
  };
  auto watcher = std::make_shared<agent::BadgeWatcher>(agent::BadgeWatcher::Hooks{
      .account = [engine] { return SignedInAccount(engine->Status()); },
      .enabled = [engine] { return engine->Settings().badge_notifications; },
      .fetch = [ensure](const base::Context& c) -> base::Result<apiv2::BadgesResponse> {
        auto pair = ensure();
        if (!pair) return base::Fail(pair.error());
        apiv2::BadgesResponse badges;
        if (auto st = apiv2::Badges(*pair->first, c, badges); !st) return base::Fail(st.error());
        return badges;
      },
      .catalog = [ensure](const base::Context& c,
                          const std::string& edition) -> base::Result<apiv2::Catalog> {
        auto pair = ensure();
        if (!pair) return base::Fail(pair.error());
        return pair->second->Catalog(c, edition);
      },
      .mark_seen = [ensure](const base::Context& c,
                            const std::vector<std::string>& ids) -> base::Status {
        auto pair = ensure();
        if (!pair) return base::Fail(pair.error());
        return apiv2::MarkBadgesSeen(*pair->first, c, ids);
      },
      .notify = std::move(notify),
      .log = log,
      .clock = clock_,
  });
  // The engine keeps the listener, and a strong pointer in it would keep the watcher alive as long
  // as the engine.
  std::weak_ptr<agent::BadgeWatcher> weak = watcher;
  engine->OnChange([wiring, weak](const agent::Status& s) {
    const std::string account = SignedInAccount(s);
    bool changed = false;
    {
      std::lock_guard lock(wiring->mu);
      // last_account starts empty, so the first status with an account counts as a change, and so
      // does signing out. Statuses that differ only in other fields do not.
      changed = account != wiring->last_account;
      wiring->last_account = account;
    }
    if (!changed) return;
    // Called with the lock released, since the watcher's hooks take the same mutex in ensure.
    if (auto w = weak.lock()) w->Kick();
  });
  // The task holds the watcher too, so it keeps running if the caller drops the returned pointer.
  StartTask(ctx, [watcher](const base::Context& task_ctx) { watcher->Run(task_ctx); });
  return watcher;
}

}  // namespace zumro::cli
