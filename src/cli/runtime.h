// What a long-running role of the program needs: the per-user directories,
// the log, the process's one engine, and, for the desktop app and the
// daemon, the update-health bookkeeping and the file-manager menu.
//
//   auto rt = cli::NewRuntime(/*headless=*/true);
//   if (!rt) return base::Fail(rt.error());
//   if ((*rt)->StartHealth()) ...           // a revert was applied: stop now
//   ... (*rt)->agent->Run(ctx) ...
//   (*rt)->agent->Shutdown(ctx);
//   (*rt)->StopHealth();
//   (*rt)->Close();
//
// Thread-safe: Close and StopHealth may be called from any thread, more than
// once; the rest is set up once by the role's main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/badge_watcher.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "logging/rotating_writer.h"
#include "paths/dirs.h"
#include "storagelevel/level.h"
#include "update/health.h"
#include "update/health_file.h"

namespace zumro::cli {

class Runtime;

// The desktop app's entry, set by the program's start-up code in a build
// with the app; unset otherwise. Takes the runtime and whether the app was
// started at login; returns the exit status.
using AppHookFunc = std::function<int(std::shared_ptr<Runtime> rt, bool autostart)>;
AppHookFunc& AppHook();

// The threshold ROVEREVODO_LOG_LEVEL names: "debug" (-4), "info" (0),
// "warn" (4) or "error" (8) in any case, white space around it ignored,
// optionally followed by a signed whole number that shifts it ("warn+4" is
// 8). Empty or anything else: info.
int LogLevel(std::string_view text);
// The logger's level for a threshold: the lowest level at or above it (the
// error level for anything above 8).
logging::Level LoggerLevel(int threshold);

// Registers the executable's "Copy Zumro link" entry for the folders given
// (none: removes it).
using MenuRegistrar =
    std::function<base::Status(const std::string& exe, const std::vector<std::string>& folders)>;

// What tests change when building a runtime.
struct RuntimeOptions {
  // Applied to the engine's dependencies before the engine is built.
  std::function<void(agent::Deps&)> deps{};
  // The clock of the healthy mark (30 minutes after StartHealth); the wall
  // clock when null. Must outlive the runtime.
  base::Clock* clock = nullptr;
};

class Runtime {
 public:
  paths::Dirs dirs;
  logging::Logger log;
  std::unique_ptr<agent::Agent> agent;

  ~Runtime();

  // Closes the log file, once. Neither stops the engine nor ends health
  // tracking.
  void Close();

  // Keeps the file-manager menu registered for the drive's folders: the
  // status's and the settings' mount point (the default one when that is
  // empty) while signed in, none otherwise, registered again whenever that
  // list changes or the last registration failed.
  void StartExplorerMenu(MenuRegistrar registrar);

  // Starts update-health tracking for this version (not for a
  // package-managed install). True when a revert to the previous version
  // was applied and the process must stop now.
  bool StartHealth();
  // Records a clean stop, once, and stops the healthy timer.
  void StopHealth();
  // The tracker in use, or null.
  std::shared_ptr<update::Health> Health() const;
  // The automatic reverts not yet shown, each logged; empty when not
  // tracking.
  std::vector<update::Revert> RevertNotices();

  // The desktop app's watchers (watchers.cc). Each runs on a task of the
  // runtime's own until ctx ends or the runtime goes, and is joined then.
  //
  // StartStorageWatcher keeps the engine's account usage current from the
  // account service (a read at start, hourly and on request, at least 60 s
  // apart, on the runtime's clock) and tells the user through notify when
  // the storage fills up; it returns the request function, callable from
  // any thread without blocking.
  std::function<void()> StartStorageWatcher(
      const base::Context& ctx,
      std::function<void(storagelevel::Level, const std::string& title, const std::string& body)>
          notify);
  // StartBadgeWatcher announces newly earned badges through notify, checking
  // the signed-in account at once whenever it changes. The caller may Kick it.
  std::shared_ptr<agent::BadgeWatcher> StartBadgeWatcher(
      const base::Context& ctx,
      std::function<void(const std::string& title, const std::string& body)> notify);

 private:
  friend base::Result<std::shared_ptr<Runtime>> NewRuntimeWith(bool, bool, const RuntimeOptions&);
  Runtime() = default;

  base::Clock* clock_ = nullptr;
  std::shared_ptr<logging::RotatingWriter> closer_;
  std::once_flag close_once_;

  mutable std::mutex health_mu_;
  std::shared_ptr<update::Health> health_;
  base::Registration healthy_;
  std::once_flag health_once_;

  struct Menu;
  std::shared_ptr<Menu> menu_;

  // The watchers' tasks; destroyed first, so they end before the engine.
  struct Tasks;
  void StartTask(const base::Context& ctx, std::function<void(const base::Context&)> body);
  std::shared_ptr<Tasks> tasks_;
};

// Builds a runtime: headless chooses the start-at-login manager (the
// systemd user unit; also when no app hook is set), console copies the log
// to standard error.
base::Result<std::shared_ptr<Runtime>> NewRuntimeWith(bool headless, bool console,
                                                      const RuntimeOptions& options);
// A long-running role's runtime: the log copied to standard error when
// headless.
base::Result<std::shared_ptr<Runtime>> NewRuntime(bool headless);
// A command's runtime when no instance answers: headless, log file only.
base::Result<std::shared_ptr<Runtime>> NewOneShotRuntime();

// The options every runtime of this process is built with; tests of the
// commands set them.
RuntimeOptions& DefaultRuntimeOptions();

}  // namespace zumro::cli
