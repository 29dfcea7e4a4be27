/*
 * Runs the daemon from start to clean stop, and restarts it when the package manager has replaced
 * its program. The command takes the control socket, then lets separate threads serve requests,
 * run the agent, read storage usage and watch for an upgrade while the calling thread waits. Two
 * nested contexts steer this: the outer one ends on a signal, the inner one also on a quit request
 * or an upgrade. Only the inner one ends first in those two cases, so the threads keep running
 * while the agent shuts down. The outer context is then released, and the threads are joined
 * before the runtime they share is closed.
 */
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent/errors.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/process.h"
#include "base/sync.h"
#include "cli/agent_engine.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "explorermenu/explorermenu.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "update/auto_installer.h"
#include "update/package.h"
#include "update/relaunch.h"
#include "version/endpoints.h"

namespace zumro::cli {
namespace {

// The longest the engine may take to stop.
constexpr base::Duration kShutdownLimit = std::chrono::seconds(45);
// How often the daemon reads the storage's usage beside each mount's reading,
// so that a full storage that got room again shows it.
constexpr base::Duration kUsageEvery = std::chrono::hours(1);
// One usage reading has its context ended after this time; a failed reading is logged and the next
// tick tries again.
constexpr base::Duration kUsageLimit = std::chrono::seconds(30);

// The automatic installer's view of the daemon: a restart into the program
// the package manager installed, once no upload is pending.
class DaemonAutoEnv final : public update::AutoEnv {
 public:
  DaemonAutoEnv(Runtime& rt, std::function<void()> restart)
      : rt_(rt), restart_(std::move(restart)) {}

  // CheckPending reports waiting uploads as an error, so that one kind of error is turned into
  // counts here and any other is passed on. One waiting file of 10 bytes gives pending_files 1 and
  // pending_bytes 10 with a successful result.
  base::Result<update::Busy> Busy(const base::Context& ctx) override {
    update::Busy busy;
    busy.transfers = rt_.agent->Status().transfers;
    if (auto st = rt_.agent->CheckPending(ctx); !st) {
      const auto* p = base::As<agent::PendingUploads>(st.error());
      if (p == nullptr) return base::Fail(st.error());
      busy.pending_files = p->files;
      busy.pending_bytes = p->bytes;
    }
    return busy;
  }
  bool Enabled() override { return rt_.agent->Settings().auto_update; }
  std::optional<base::Duration> Idle() override { return std::nullopt; }
  // The package manager has already put the new program in place, so nothing is copied here.
  // Success means only that the restart was asked for, not that the daemon has stopped.
  base::Status Install(const base::Context&) override {
    restart_();
    return {};
  }
  void Notify(std::string_view text) override { rt_.log.Info(text); }
  std::optional<update::AutoTarget> Target() override {
    return update::AutoTarget{.version = "", .rollback = false, .restart = true};
  }

 private:
  // Held by reference: the runtime has to outlive the installer that holds this object. CmdDaemon
  // sees to that by joining the watcher thread before it closes the runtime.
  Runtime& rt_;
  std::function<void()> restart_;
};

}  // namespace

UpgradeWatch DefaultUpgradeWatch() {
  UpgradeWatch w;
  w.package_managed = [] { return update::PackageManaged(); };
  w.replaced = [] { return update::ExecutableReplaced(); };
  // systemd sets INVOCATION_ID for the services it starts.
  w.under_systemd = !base::Getenv("INVOCATION_ID").empty();
  if (version::DevEndpoints()) {
    // Development builds let the tests shorten the period.
    if (const char* p = std::getenv("ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD")) {
      // Text that does not parse, zero and negative values leave the default period as it is; a
      // zero period would make the watcher check without a pause.
      if (auto d = base::ParseDuration(p); d && *d > base::Duration::zero()) w.period = *d;
    }
  }
  return w;
}

// Blocks its thread until the context ends or a restart was asked for, and returns at once when
// the program is not package managed. The restart callback is not called here directly but through
// DaemonAutoEnv::Install, run by the installer.
void RestartAfterPackageUpgrade(const base::Context& ctx, Runtime& rt, const UpgradeWatch& watch,
                                const std::function<void()>& restart) {
  if (!watch.package_managed || !watch.package_managed()) return;
  base::Clock& clock = watch.clock != nullptr ? *watch.clock : base::SystemClock();
  bool warned = false;
  for (;;) {
    // Sleeping first puts the first check a full period after the start, and makes each continue
    // below wait a period too.
    if (!clock.Sleep(ctx, watch.period)) return;
    if (!watch.replaced()) continue;
    // The setting is read anew at each check, so switching automatic updates on after the warning
    // still leads to a restart at the next one. The warned flag silences only the repeated
    // message.
    if (!watch.under_systemd || !rt.agent->Settings().auto_update) {
      if (!warned) {
        rt.log.Warn(
            "a new Zumro Drive was installed by the package manager; restart the daemon to use "
            "it (systemctl --user restart roverevodo)");
        warned = true;
      }
      continue;
    }
    const logging::Logger log = rt.log;
    update::AutoInstaller installer{
        .policy = update::DefaultAutoPolicy(),
        .env = std::make_shared<DaemonAutoEnv>(rt, restart),
        .log = log,
        .clock = watch.clock,
    };
    installer.policy.os.clear();
    auto [outcome, st] = installer.Run(ctx);
    if (st) {
      rt.log.Info("restart after package upgrade",
                  {{"outcome", update::AutoOutcomeString(outcome)}});
    } else {
      rt.log.Info("restart after package upgrade",
                  {{"outcome", update::AutoOutcomeString(outcome)}, {"err", st.error()}});
    }
    // Other outcomes keep the watch going. If automatic updates are switched off during the
    // notice, for instance, the installer ends without a restart and the next check comes a period
    // later.
    if (outcome == update::AutoOutcome::kInstalled || outcome == update::AutoOutcome::kCancelled) {
      return;
    }
  }
}

base::Status CmdDaemon(std::span<const std::string> args) {
  FlagSet flags("daemon");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;

  auto made = NewRuntime(true);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<Runtime> rt = *made;

  // Caught before the socket answers: a signal sent by someone who has seen
  // it answer stops the daemon cleanly, never kills it.
  SignalContext run(base::Context::Background(), {SIGINT, SIGTERM});
  auto listener = ipc::Listen(rt->dirs.ControlSocket());
  if (!listener) {
    rt->Close();
    return base::Fail(listener.error());
  }
  // True means this start is given up, so what was opened is closed again, the listener before the
  // runtime.
  if (rt->StartHealth()) {
    listener->Close();
    rt->Close();
    return base::Fail(
        "this version kept stopping unexpectedly after an update; the previous version is being "
        "restored");
  }
  rt->RevertNotices();

  // Ends when the daemon is asked to stop: a quit request, a restart after a
  // package upgrade, or the run context's end.
  auto [stop, stop_now] = base::WithCancel(run.ctx());
  std::atomic<bool> restart_asked{false};

  AgentEngine engine(*rt->agent);
  ipc::Host host;
  host.agent = &engine;
  // Without force, waiting uploads refuse the quit: the error goes back to the caller and the
  // daemon carries on. Cancelling only the inner context leaves the server thread, which runs on
  // the outer one, still serving.
  host.quit = [&rt, &run, stop_now](bool force) -> base::Status {
    if (!force) {
      if (auto st = rt->agent->CheckPendingOnce(run.ctx()); !st) return st;
    }
    stop_now();
    return {};
  };

  std::jthread server([&] {
    ipc::ServeOptions options;
    options.log = rt->log;
    if (auto st = ipc::Serve(run.ctx(), *listener, host, options); !st) {
      rt->log.Error("control server stopped", {{"err", st.error()}});
    }
  });
  std::jthread loop([&] { rt->agent->Run(run.ctx()); });
  std::jthread usage([&] {
    base::Ticker every(base::SystemClock(), kUsageEvery);
    while (every.Wait(run.ctx())) {
      // Signed out, the round is skipped but the thread stays, so a later login gets its readings
      // without a daemon restart.
      if (rt->agent->Settings().email.empty()) continue;
      auto [limited, cancel] = base::WithTimeout(run.ctx(), kUsageLimit);
      if (auto st = rt->agent->RefreshUsage(limited); !st) {
        rt->log.Warn("storage usage not read", {{"err", st.error()}});
      }
      cancel();
    }
  });
  rt->StartExplorerMenu(explorermenu::Register);
  if (rt->agent->Settings().email.empty()) {
    rt->log.Info("not signed in; run `roverevodo login` to connect your Zumro account");
  }
  const UpgradeWatch watch = DefaultUpgradeWatch();
  std::jthread watcher([&, stop_now] {
    RestartAfterPackageUpgrade(run.ctx(), *rt, watch, [&restart_asked, stop_now] {
      // Stored before the cancel, so that the main thread finds it set when its wait ends because
      // of this restart.
      restart_asked.store(true);
      stop_now();
    });
  });

  stop.Wait();
  // What ended the wait: a restart asked for later, while stopping, does not
  // turn a quit into a restart.
  const bool restarting = restart_asked.load();
  rt->log.Info("stopping; any unfinished uploads resume on next start");
  // Built on the background context because a signal has already ended the run context, which
  // would leave the shutdown no time at all.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
  base::Status result = rt->agent->Shutdown(limited);
  cancel();
  rt->StopHealth();
  // A restart is returned as a failure even though the shutdown went well; a real shutdown error
  // is kept instead.
  if (result && restarting) {
    result = base::Fail("restarting to run the version the package manager installed");
  }

  // After a quit or a restart no signal has ended the run context, so it is ended here; otherwise
  // the joins below would wait on threads that have no reason to stop.
  run.Release();
  server.join();
  loop.join();
  usage.join();
  watcher.join();
  rt->Close();
  return result;
}

}  // namespace zumro::cli
