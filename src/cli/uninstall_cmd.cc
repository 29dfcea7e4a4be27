/*
 * Removes the program for the current user, either from a command typed at a terminal, from an
 * unattended run, or for the app itself. RunUninstall holds the main sequence: ask, stop a running
 * engine over its control connection, open a runtime of its own, let the agent uninstall, then
 * delete or keep the local data. What it needs from outside comes in an UninstallEnv, so the same
 * steps work with other connections, runtimes and prompts. Unfinished uploads block the removal
 * unless the caller agrees to discard them, and they are checked before anything is stopped or
 * deleted.
 */
#include "cli/uninstall_cmd.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "agent/errors.h"
#include "agent/uninstall.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/main.h"
#include "cli/prompt.h"
#include "update/relaunch.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// Covers a whole command. In CmdUninstall the time starts before the confirmation question, so
// waiting for the answer uses it up as well.
constexpr base::Duration kUninstallLimit = std::chrono::seconds(300);
// Pause between two attempts to connect while waiting for the engine to go away.
constexpr base::Duration kStopPoll = std::chrono::milliseconds(200);

// Lets RunUninstall talk to a running engine through the UninstallEngine interface. It owns the
// control client and passes both calls on unchanged.
class ControlEngine final : public UninstallEngine {
 public:
  explicit ControlEngine(ipc::Client client) : client_(std::move(client)) {}
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override {
    return client_.Pending(ctx);
  }
  base::Status Quit(const base::Context& ctx, bool force) override {
    return client_.Quit(ctx, force);
  }

 private:
  ipc::Client client_;
};

// Returns new managers for both ways of starting automatically, so uninstalling does not depend on
// which one the user had enabled. A kind that cannot be made is left out, so the list may be
// shorter or empty.
std::vector<std::shared_ptr<autostart::Manager>> BothManagers() {
  std::vector<std::shared_ptr<autostart::Manager>> out;
  for (auto kind : {autostart::kKindDesktop, autostart::kKindHeadless}) {
    if (auto m = autostart::New(kind)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

// Accepts exactly "y", "Y" or "yes" once surrounding space is trimmed. Anything else declines,
// including "Yes" and an empty line, which matches the [y/N] shown with the question.
bool UninstallConfirmed(std::string_view answer) {
  const std::string_view a = base::TrimSpace(answer);
  return a == "y" || a == "Y" || a == "yes";
}

// The confirm hook is not set here, since only CmdUninstall asks a question and adds its own.
UninstallEnv DefaultUninstallEnv() {
  return UninstallEnv{
      .connect = []() -> base::Result<std::unique_ptr<UninstallEngine>> {
        auto client = Dial();
        if (!client) return base::Fail(client.error());
        return std::unique_ptr<UninstallEngine>(
            std::make_unique<ControlEngine>(std::move(*client)));
      },
      .open_runtime = [] { return NewOneShotRuntime(); },
      .startup_managers = BothManagers,
      .remove_data = RemoveDataAndClose,
  };
}

// Shuts the runtime down before deleting, so the folders do not disappear beneath something still
// using them. The paths are read from rt after Close, so rt itself must still exist then.
base::Status RemoveDataAndClose(Runtime& rt) {
  rt.StopHealth();
  rt.Close();
  return agent::RemoveLocalData(rt.dirs.config, rt.dirs.cache, rt.dirs.logs);
}

// For a caller that already has a runtime: it asks nothing, prints nothing and hands the agent's
// result back whole. Closing the runtime is left to the caller.
agent::UninstallResult UninstallForApp(const base::Context& ctx, Runtime& rt, bool remove_data,
                                       bool discard_pending) {
  return rt.agent->Uninstall(ctx, agent::UninstallOptions{.remove_data = remove_data,
                                                          .discard_pending = discard_pending,
                                                          .autostart = BothManagers()});
}

// Returns an error at once for a refusal, pending uploads or an engine that will not stop. After
// the agent has done its part, errors are collected instead, so that the remaining steps still
// run.
base::Status RunUninstall(const base::Context& ctx, bool remove_data, bool discard_pending,
                          const UninstallEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  if (env.confirm) {
    const std::string_view question =
        remove_data
            ? "Remove Zumro Drive and its settings, cache and logs from this computer? "
              "Your files in Zumro are not affected."
            : "Remove Zumro Drive from this computer? Your files in Zumro are not affected.";
    if (!env.confirm(question)) return base::Fail("cancelled");
  }

  // A failed connection is taken to mean that no engine is running, and the flow goes on to open
  // its own runtime.
  if (auto engine = env.connect()) {
    // Asked before Quit, so a refusal leaves the engine running and uploading.
    if (!discard_pending) {
      auto queue = (*engine)->Pending(ctx);
      if (!queue) return base::Fail(queue.error());
      if (!queue->empty()) {
        int64_t bytes = 0;
        for (const auto& item : *queue) bytes += item.size;
        // Carries the file count and total size; items of 1000 and 500 bytes give 2 files and 1500
        // bytes. UninstallUnattended recognises this error type and tries again in another way.
        return base::Fail(UninstallPendingError(
            agent::PendingUploadsError(static_cast<int64_t>(queue->size()), bytes)));
      }
    }
    if (auto st = (*engine)->Quit(ctx, true); !st) {
      return base::Fail(base::Wrap(st.error(), "stop Zumro Drive"));
    }
    const auto quit_at = std::chrono::steady_clock::now();
    // Quit returning does not prove that the engine has ended, so this reconnects until an attempt
    // fails. The steady clock keeps the limit independent of changes to the system time.
    while (env.connect()) {
      if (std::chrono::steady_clock::now() - quit_at >= env.stop_wait) {
        return base::Fail("Zumro Drive did not stop; quit it from its menu and try again");
      }
      // True when the context ended during the pause, by timeout or cancellation.
      if (ctx.WaitFor(kStopPoll)) return base::Fail(*ctx.Err());
    }
    out << "Stopped Zumro Drive\n";
  }

  // Opened only once no engine answers, so that two of them do not work on the same folders.
  auto rt = env.open_runtime();
  if (!rt) return base::Fail(rt.error());
  // Closed when the flow ends, unless the data removal closes it.
  base::ScopeGuard closer([&rt] { (*rt)->Close(); });
  agent::UninstallResult result =
      (*rt)->agent->Uninstall(ctx, agent::UninstallOptions{.remove_data = remove_data,
                                                           .discard_pending = discard_pending,
                                                           .autostart = env.startup_managers()});
  if (!result.status) {
    // The agent checks for pending uploads itself. This matters when no engine could be asked
    // above, and the error is converted so callers see the same type in both cases.
    if (base::As<agent::PendingUploads>(result.status.error()) != nullptr) {
      return base::Fail(UninstallPendingError(result.status.error()));
    }
  }
  std::vector<base::Error> errors;
  // Printed even when the status is an error, so the user sees which steps were completed.
  for (const std::string& line : result.lines) out << line << "\n";
  if (!result.status) errors.push_back(result.status.error());

  if (remove_data) {
    // The removal closes the runtime itself, so the guard is dismissed first to avoid a second
    // Close. A replacement for env.remove_data has to close it too.
    closer.Dismiss();
    if (auto st = env.remove_data(**rt); !st) {
      errors.push_back(base::Wrap(st.error(), "remove local data"));
    } else {
      out << "Removed settings, cache and logs\n";
    }
  } else {
    out << fmt::format(
        "Kept settings and cache in {} and {} (run `roverevodo uninstall --remove-data` to "
        "delete them)\n",
        Printable((*rt)->dirs.config), Printable((*rt)->dirs.cache));
  }
  if (errors.empty()) {
    out << "Zumro Drive is uninstalled for this user. Your files in Zumro were not changed.\n";
    return {};
  }
  // A single error is returned as it is; only several are joined.
  if (errors.size() == 1) return base::Fail(errors[0]);
  return base::Fail(base::Join(std::move(errors)));
}

// Has nobody to ask, so it first tries without discarding. If uploads are pending it runs again
// with data removal switched off and discarding allowed: the program goes, but the files waiting
// to upload stay on disk, even if remove_data was requested.
base::Status UninstallUnattended(const base::Context& ctx, bool remove_data,
                                 const UninstallEnv& env) {
  std::ostream& out = env.out != nullptr ? *env.out : std::cout;
  out << fmt::format("{}: removing Zumro Drive for {}\n",
                     base::FormatRFC3339(base::InLocalZone(base::Now())),
                     Printable(base::Getenv("USERNAME")));
  base::Status first = RunUninstall(ctx, remove_data, false, env);
  if (!first) {
    // The pending error is returned before any data is deleted, so the second run finds the files
    // intact. Other errors are returned from the first run without another try.
    if (const auto* p = base::As<UninstallPending>(first.error())) {
      out << agent::PendingUploadsError(p->pending.files, p->pending.bytes).Text()
          << ": keeping them on this computer (they upload if Zumro Drive is installed again)\n";
      return RunUninstall(ctx, false, true, env);
    }
  }
  return first;
}

base::Status CmdUninstall(Args args) {
  bool keep = false, remove = false, discard = false, yes = false;
  FlagSet flags("uninstall");
  flags.Bool(&keep, "keep-data", false, "keep settings, saved password, cache and logs (default)");
  flags.Bool(&remove, "remove-data", false,
             "also delete settings, saved password, cache and logs from this computer");
  flags.Bool(&discard, "discard-pending", false,
             "uninstall even if files have not finished uploading");
  flags.Bool(&yes, "yes", false, "do not ask for confirmation");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;
  // Keeping is the default, so keep is needed only to detect this contradiction.
  if (keep && remove) return base::Fail("choose either --keep-data or --remove-data");

  std::shared_ptr<Prompter> prompter = StdPrompter();
  UninstallEnv env = DefaultUninstallEnv();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUninstallLimit);
  // Without a terminal, or with --yes, confirm stays unset and the uninstall goes ahead without a
  // question.
  if (prompter->terminal && !yes) {
    // Refers to ctx by reference, which is fine because env is used only within this function.
    env.confirm = [prompter, &ctx](std::string_view question) {
      return UninstallConfirmed(prompter->Line(ctx, std::string(question) + " [y/N] "));
    };
  }
  return RunUninstall(ctx, remove, discard, env);
}

// Never prompts, even on a terminal, and keeps the data when uploads are pending.
base::Status CmdUninstallUser(Args args) {
  bool keep = false, remove = false;
  FlagSet flags("uninstall-user");
  flags.Bool(&keep, "keep-data", false, "keep settings, saved password, cache and logs (default)");
  flags.Bool(&remove, "remove-data", false, "also delete settings, saved password, cache and logs");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUninstallLimit);
  return UninstallUnattended(ctx, remove, DefaultUninstallEnv());
}

// Removes nothing here: flags are parsed first, so a wrong one gets its own message, and each path
// ends in an error.
base::Status CmdUninstallAllUsers(Args args) {
  bool keep = false, remove = false;
  base::Duration wait{};
  FlagSet flags("uninstall-all-users");
  flags.Bool(&keep, "keep-data", false,
             "keep their settings, saved password, cache and logs (default)");
  flags.Bool(&remove, "remove-data", false,
             "also delete their settings, saved password, cache and logs");
  flags.Duration(&wait, "wait", std::chrono::minutes(3), "how long to wait for signed-in users");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;
  if (keep && remove) return base::Fail("choose either --keep-data or --remove-data");
  if (auto exe = base::ExecutablePath(); !exe) return base::Fail(exe.error());
  return base::Fail("only needed on Windows");
}

// Like CmdUninstallAllUsers, it reports flag mistakes and otherwise fails with the same message.
base::Status CmdUninstallSweep(Args args) {
  std::string log;
  FlagSet flags("uninstall-sweep");
  flags.String(&log, "log", "", "append progress to this file");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;
  return base::Fail("only needed on Windows");
}

}  // namespace zumro::cli
