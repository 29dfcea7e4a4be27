/*
 * Turns a log-level string into a logger level, then builds the runtime that ties directories, log
 * and engine together, and runs its menu and update-health parts. NewRuntimeWith works in a fixed
 * order: directories, log, engine dependencies, engine, runtime, with an early return on failure.
 * The menu listener and the healthy timer capture shared or weak state and a logger copy, not the
 * runtime itself. Close and StopHealth each go through their own once-flag, so repeated calls do
 * nothing.
 */
#include "cli/runtime.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "apiv2/platform.h"
#include "autostart/manager.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/control.h"
#include "update/package.h"
#include "update/relaunch.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

// A lone NUL byte differs from every joined folder list, even the empty one, so the first listener
// run always registers.
constexpr std::string_view kNoKey{"\0", 1};

}  // namespace

AppHookFunc& AppHook() {
  static AppHookFunc hook;
  return hook;
}

RuntimeOptions& DefaultRuntimeOptions() {
  static RuntimeOptions options;
  return options;
}

int LogLevel(std::string_view text) {
  const std::string t = base::ToLower(base::TrimSpace(text));
  struct Name {
    std::string_view name;
    int level;
  };
  static constexpr Name kNames[] = {{"debug", -4}, {"info", 0}, {"warn", 4}, {"error", 8}};
  for (const Name& n : kNames) {
    if (!std::string_view(t).starts_with(n.name)) continue;
    std::string_view rest = std::string_view(t).substr(n.name.size());
    if (rest.empty()) return n.level;
    if (rest[0] != '+' && rest[0] != '-') return 0;
    // The sign is taken off by hand because from_chars accepts no plus. The digit check below then
    // stops a second sign: "error--4" would otherwise read as 8 - (-4) = 12.
    const bool negative = rest[0] == '-';
    rest.remove_prefix(1);
    // A whole number: digits only, its one sign taken already.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return 0;
    int shift = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), shift);
    // An out-of-range number fails through ec, and trailing text such as the x in "warn+4x"
    // through end.
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    // Added as long so the range check sees the true sum: "error+2147483647" gives 2147483655,
    // above INT_MAX, and falls back to 0.
    const long sum = static_cast<long>(n.level) + (negative ? -static_cast<long>(shift) : shift);
    if (sum > INT_MAX || sum < INT_MIN) return 0;
    return static_cast<int>(sum);
  }
  return 0;
}

logging::Level LoggerLevel(int threshold) {
  // Thresholds between two levels round up: "debug+1" is -3 and gives info, "warn+2" is 6 and
  // gives error.
  if (threshold <= -4) return logging::Level::kDebug;
  if (threshold <= 0) return logging::Level::kInfo;
  if (threshold <= 4) return logging::Level::kWarn;
  return logging::Level::kError;
}

// Shared by the listener's copies. The mutex guards key; exe and registrar are set before the
// listener exists and stay unchanged.
struct Runtime::Menu {
  std::mutex mu;
  std::string key{kNoKey};
  std::string exe;
  MenuRegistrar registrar;
};

Runtime::~Runtime() { healthy_.Stop(); }

void Runtime::Close() {
  std::call_once(close_once_, [this] {
    if (closer_) closer_->Close();
  });
}

void Runtime::StartExplorerMenu(MenuRegistrar registrar) {
  auto exe = base::ExecutablePath();
  if (!exe) {
    log.Warn("file manager menu not registered", {{"err", exe.error()}});
    return;
  }
  auto menu = std::make_shared<Menu>();
  menu->exe = *exe;
  menu->registrar = std::move(registrar);
  menu_ = menu;
  agent::Agent* engine = agent.get();
  const logging::Logger logger = log;
  auto listener = [menu, engine, logger](const agent::Status& status) {
    const config::Settings settings = engine->Settings();
    std::vector<std::string> folders;
    if (!settings.email.empty() && status.state != agent::kSignedOut) {
      folders = DriveFolders(status.mount_point, settings.mount_point, paths::ProcessEnv()("HOME"));
    }
    std::string key;
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i > 0) key += "|";
      key += folders[i];
    }
    // Held across the registrar call, so registrations run one at a time and key matches the last
    // one that succeeded. A registrar must not trigger this listener on its own thread, or it
    // would deadlock.
    std::lock_guard lock(menu->mu);
    if (key == menu->key) return;
    if (!menu->registrar) {
      menu->key = key;
      return;
    }
    // On failure key keeps its old value, so the next change tries again even with the same
    // folders.
    if (auto st = menu->registrar(menu->exe, folders); !st) {
      logger.Warn("file manager menu not updated", {{"err", st.error()}});
      return;
    }
    menu->key = key;
  };
  // Subscribing before the direct call means a change between the two isn't missed; a repeat with
  // the same folders is dropped by the key check.
  agent->OnChange(listener);
  listener(agent->Status());
}

bool Runtime::StartHealth() {
  // Returning before health_ is set leaves Health() null, which makes StopHealth and RevertNotices
  // do nothing.
  if (update::PackageManaged()) return false;
  auto tracker = update::NewHealth(dirs.config, dirs.UpdateDir());
  {
    std::lock_guard lock(health_mu_);
    health_ = tracker;
  }
  const std::string version(version::Version());
  auto [decision, st] = tracker->Started(version);
  if (!st) log.Warn("update health state", {{"err", st.error()}});
  if (!decision.reason.empty()) {
    log.Error("crash loop after update", {{"version", version},
                                          {"reason", decision.reason},
                                          {"revert", decision.revert.has_value()}});
  }
  if (decision.revert) {
    if (auto applied = update::ApplyRevert(*decision.revert); applied) {
      log.Warn("restoring previous version after crash loop",
               {{"from", version}, {"to", decision.revert->version}});
      // The caller is about to exit, so the stop is recorded here; otherwise the next start would
      // find this one still marked running.
      tracker->Stopped();
      return true;
    } else {
      log.Error("automatic revert failed",
                {{"to", decision.revert->version}, {"err", applied.error()}});
      tracker->RevertFailed(applied.error());
    }
  }
  const logging::Logger logger = log;
  // Weak, so a waiting timer doesn't keep the tracker alive.
  std::weak_ptr<update::Health> weak = tracker;
  base::Clock& clock = clock_ != nullptr ? *clock_ : base::SystemClock();
  healthy_ = clock.At(clock.Now().Add(update::kHealthyAfter), [weak, logger, version] {
    auto h = weak.lock();
    if (!h) return;
    if (auto st = h->Healthy(version); !st) {
      logger.Warn("update health state", {{"err", st.error()}});
    }
  });
  return false;
}

void Runtime::StopHealth() {
  // The flag is used up even when there is no tracker yet, so call this only after StartHealth.
  std::call_once(health_once_, [this] {
    healthy_.Stop();
    if (auto h = Health()) h->Stopped();
  });
}

std::shared_ptr<update::Health> Runtime::Health() const {
  std::lock_guard lock(health_mu_);
  return health_;
}

std::vector<update::Revert> Runtime::RevertNotices() {
  auto h = Health();
  if (!h) return {};
  std::vector<update::Revert> reverts = h->Unnotified();
  for (const update::Revert& r : reverts) {
    log.Warn(
        "automatic update revert",
        {{"from", r.from}, {"to", r.to}, {"at", r.at}, {"reason", r.reason}, {"error", r.error}});
  }
  return reverts;
}

base::Result<std::shared_ptr<Runtime>> NewRuntimeWith(bool headless, bool console,
                                                      const RuntimeOptions& options) {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  if (auto st = dirs->Ensure(); !st) return base::Fail(st.error());

  auto [log, closer] = logging::New(dirs->AppLog(), console,
                                    LoggerLevel(LogLevel(base::Getenv("ROVEREVODO_LOG_LEVEL"))));

  agent::Deps deps = agent::DefaultDeps();
  const bool headless_manager = headless || !AppHook();
  // A manager that can't be made is no error: deps keeps the autostart value it had from
  // DefaultDeps.
  if (auto manager =
          autostart::New(headless_manager ? autostart::kKindHeadless : autostart::kKindDesktop)) {
    deps.autostart = std::shared_ptr<autostart::Manager>(std::move(*manager));
  }
  // Runs last, so the hook can replace anything set above, autostart included.
  if (options.deps) options.deps(deps);

  auto engine = agent::Agent::New(*dirs, log, std::move(deps));
  if (!engine) {
    // No runtime exists yet to own the log file, so it's closed here.
    closer->Close();
    return base::Fail(engine.error());
  }
  log.Info("starting", {{"version", version::Version()},
                        {"commit", version::Commit()},
                        {"os", apiv2::OSName()},
                        {"arch", apiv2::BuildArch()}});
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->dirs = std::move(*dirs);
  rt->log = log;
  rt->agent = std::move(*engine);
  rt->closer_ = closer;
  rt->clock_ = options.clock;
  return rt;
}

base::Result<std::shared_ptr<Runtime>> NewRuntime(bool headless) {
  return NewRuntimeWith(headless, headless, DefaultRuntimeOptions());
}

base::Result<std::shared_ptr<Runtime>> NewOneShotRuntime() {
  return NewRuntimeWith(true, false, DefaultRuntimeOptions());
}

}  // namespace zumro::cli
