// The engine commands that only talk to a running instance: mount, unmount,
// refresh, quit, status, uploads, mode, pin, unpin and pinned (login and
// logout, which may act on the engine in this process: login_cmds.cc).
#include <signal.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "agent/status.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "config/settings.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// The pause between two looks of uploads --wait, and how many empty looks
// in a row end it.
constexpr base::Duration kUploadsPoll = std::chrono::seconds(2);
// Looks at 0, 2 and 4 seconds that all find nothing end the wait on the third. A queue that is
// empty for just one look is therefore not taken as finished.
constexpr int kEmptyLooks = 3;

constexpr std::string_view kAllUploaded = "All files are uploaded to Zumro.";

// The control client as the pin commands use it.
class ControlPins final : public PinClient {
 public:
  // Keeps a reference, so the client must outlive this object; the pin commands create both within
  // one callback.
  explicit ControlPins(const ipc::Client& client) : client_(client) {}
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) override {
    return client_.Pin(ctx, path);
  }
  base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx) override {
    return client_.Pinned(ctx);
  }
  base::Status Unpin(const base::Context& ctx, std::string_view path) override {
    return client_.Unpin(ctx, path);
  }

 private:
  const ipc::Client& client_;
};

// Builds one "label, tab, value" line per fact and lets AlignColumns lay them out at the end. Rows
// whose fact is absent are left out, while State, Uploads and Version always appear.
std::string StatusTable(const agent::Status& s) {
  std::string rows;
  auto row = [&rows](std::string_view label, std::string_view value) {
    rows += label;
    rows += '\t';
    // Values can hold text from outside the program, such as paths and messages, so they go
    // through Printable; the labels are literals.
    rows += Printable(value);
    rows += '\n';
  };
  row("State:", s.state);
  if (!s.email.empty()) row("Account:", s.email);
  if (!s.mount_point.empty()) row("Mounted at:", s.mount_point);
  // Stays empty when no quota is known (0 or less), which below drops the Storage row or, when
  // storage is full, just the figures in brackets.
  const std::string used = s.quota_bytes > 0 ? fmt::format("{} of {} used",
                                                            agent::HumanBytes(s.used_bytes),
                                                            agent::HumanBytes(s.quota_bytes))
                                              : "";
  if (agent::LevelOf(s) == storagelevel::Level::kFull) {
    // Every upload is refused until there is room: the queue alone would
    // not say why it does not move.
    row("Storage:", used.empty() ? "full \u2014 uploads paused; free up space or get more storage"
                                 : "full \u2014 uploads paused; free up space or get more storage (" +
                                       used + ")");
  } else if (!used.empty()) {
    row("Storage:", used);
  }
  if (s.cache_out_of_space) {
    row("Cache:", "the disk that holds this computer's copies is full \u2014 uploads and "
                  "downloads wait for space");
  }
  row("Uploads:", fmt::format("{} in progress, {} queued ({})", s.uploads_in_progress,
                              s.uploads_queued, agent::HumanBytes(s.pending_bytes)));
  if (s.Deleting() > 0) {
    row("Deletions:", fmt::format("{} of {} deleted in Zumro", agent::HumanCount(s.deletes_done),
                                  agent::HumanCount(s.deletes_queued)));
  }
  if (!s.message.empty()) row("Note:", s.message);
  // For example "1.2 (x)" with version 1.2 and backend x, and plain "1.2" without a backend.
  row("Version:", s.backend.empty() ? s.version : fmt::format("{} ({})", s.version, s.backend));
  return AlignColumns(rows);
}

// Turns a pin's state into the word shown in the table. A state not listed here, including one
// added later, reads as "waiting".
std::string_view PinStateWord(std::string_view state) {
  if (state == agent::kPinKept) return "on this computer";
  if (state == agent::kPinSyncing) return "downloading";
  if (state == agent::kPinMissing) return "not in Zumro";
  if (state == agent::kPinIncomplete) return "incomplete";
  return "waiting";
}

// Shared body of pin and unpin, which differ by the pin flag. Operands are handled in order and
// the first failure ends the run: with three operands and a failure on the second, the first stays
// changed and the third is not tried. Nothing is rolled back.
base::Status RunPins(const base::Context& ctx, PinClient& client, Args operands, std::ostream& out,
                     const std::vector<std::string>& roots, bool pin) {
  for (const std::string& operand : operands) {
    // Turns what the user typed into a path in the drive, using the drive's roots; the client is
    // not called for an operand that fails here.
    base::Result<std::string> path = ZumroPath(operand, roots);
    if (!path) return base::Fail(path.error());
    if (pin) {
      base::Result<agent::PinStatus> kept = client.Pin(ctx, *path);
      // The operand is added as the user typed it, to show which of several failed.
      if (!kept) return base::Fail(base::Wrap(kept.error(), operand));
      // The answer names the pin that covers the path. Pinning /a/b while /a is kept can answer
      // /a, and the message then says "inside /a" instead of announcing a download.
      if (kept->path == *path) {
        out << fmt::format(
            "Keeping {} on this computer. It downloads in the background: see `roverevodo "
            "pinned`.\n",
            Printable(*path));
      } else {
        out << fmt::format("{} is already kept on this computer (inside {}).\n", Printable(*path),
                           Printable(kept->path));
      }
    } else {
      if (base::Status st = client.Unpin(ctx, *path); !st) {
        return base::Fail(base::Wrap(st.error(), operand));
      }
      out << fmt::format(
          "{} is no longer kept on this computer. Downloaded copies are freed when space is "
          "needed.\n",
          Printable(*path));
    }
    // Flushed per operand, so that the lines of finished operands are out before a later one takes
    // its time or fails.
    out.flush();
  }
  return {};
}

}  // namespace

// --- mount, refresh, unmount, quit -----------------------------------------------

base::Status CmdMount(Args, const CommandEnv& env) {
  return WithClient(env,
                    [](const base::Context& ctx, const ipc::Client& c) { return c.Mount(ctx); });
}

base::Status CmdRefresh(Args, const CommandEnv& env) {
  return WithClient(env,
                    [](const base::Context& ctx, const ipc::Client& c) { return c.Refresh(ctx); });
}

base::Status CmdUnmount(Args args, const CommandEnv& env) {
  bool force = false;
  FlagSet flags("unmount");
  flags.Bool(&force, "force", false,
             "unmount even if uploads are pending (they resume on next mount)");
  // Flags are parsed before connecting, so a mistake in them is reported even when no instance
  // runs.
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;
  return WithClient(env, [force](const base::Context& ctx, const ipc::Client& c) {
    return c.Unmount(ctx, force);
  });
}

base::Status CmdQuit(Args args, const CommandEnv& env) {
  bool force = false;
  FlagSet flags("quit");
  flags.Bool(&force, "force", false, "quit even if uploads are pending (they resume next start)");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;
  return WithClient(
      env, [force](const base::Context& ctx, const ipc::Client& c) { return c.Quit(ctx, force); });
}

// --- status and uploads ------------------------------------------------------

base::Status CmdStatus(Args args, const CommandEnv& env) {
  bool json = false;
  FlagSet flags("status");
  flags.Bool(&json, "json", false, "print JSON");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;
  return WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) -> base::Status {
    base::Result<agent::Status> status = c.Status(ctx);
    if (!status) return base::Fail(status.error());
    // JSON gets the status as received, without the table's wording or its left-out rows.
    if (json) return WriteJSONOut(env.Out(), status->ToJson());
    env.Out() << StatusTable(*status);
    env.Out().flush();
    return {};
  });
}

// Lists the queue once, or with --wait polls until it is drained. --now comes first and combines
// with either: it starts the queued uploads, prints how many, and then goes on to the list or the
// wait.
base::Status CmdUploads(Args args, const CommandEnv& env) {
  bool now = false;
  bool wait = false;
  FlagSet flags("uploads");
  flags.Bool(&now, "now", false, "start all queued uploads immediately");
  flags.Bool(&wait, "wait", false, "wait until every upload has finished");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;
  // Without the start hint: "uploads" only says that nothing runs.
  base::Result<ipc::Client> client = Dial(env);
  if (!client) return base::Fail(client.error());

  // Supplies the context for every call below, so it has to live until the function returns.
  const Interrupt interrupt(env);
  const base::Context& ctx = interrupt.ctx();
  std::ostream& out = env.Out();
  std::ostream& err = env.Err();
  if (now) {
    base::Result<int64_t> started = client->Flush(ctx);
    if (!started) return base::Fail(started.error());
    out << fmt::format("Started {} upload(s)\n", *started);
    out.flush();
  }
  // A single look is enough here: an empty queue is reported at once, without the repeated looks
  // that --wait asks for.
  if (!wait) {
    base::Result<std::vector<rclone::QueueItem>> items = client->Pending(ctx);
    if (!items) return base::Fail(items.error());
    if (items->empty()) {
      out << kAllUploaded << "\n";
    }
    for (const rclone::QueueItem& item : *items) {
      out << fmt::format("{:<9} {:>10}  {}\n", item.uploading ? "uploading" : "queued",
                         agent::HumanBytes(item.size), Printable(item.name));
    }
    out.flush();
    return {};
  }

  // A clock supplied in env replaces the system's, so the pauses need not take real time.
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::SystemClock();
  int empty_looks = 0;
  // Ends in one of four ways: enough empty looks in a row, a failed call, a drive that is stopped
  // or signed out, or an interrupted pause.
  for (;;) {
    base::Result<std::vector<rclone::QueueItem>> items = client->Pending(ctx);
    if (!items) return base::Fail(items.error());
    if (items->empty()) {
      if (++empty_looks >= kEmptyLooks) {
        out << kAllUploaded << "\n";
        out.flush();
        return {};
      }
      // Reading ctx.Err() without a check relies on Sleep failing only when the context has ended.
      if (!clock.Sleep(ctx, kUploadsPoll)) return base::Fail(*ctx.Err());
      continue;
    }
    // Summed before the state check because both the error and the progress line show it.
    int64_t bytes = 0;
    for (const rclone::QueueItem& item : *items) bytes += item.size;
    // Nothing uploads while the drive is stopped: waiting would never end.
    base::Result<agent::Status> status = client->Status(ctx);
    if (!status) return base::Fail(status.error());
    // Checked on each round with files left, so a drive that stops during the wait ends it too. An
    // empty queue never gets here and counts as uploaded even with the drive stopped.
    if (status->state == agent::kStopped || status->state == agent::kSignedOut ||
        status->state == agent::kNeedsLogin) {
      return base::Fail(fmt::format(
          "the drive is stopped, so nothing uploads: {} file(s) ({}) wait in the cache; run "
          "`roverevodo mount` to upload them",
          items->size(), agent::HumanBytes(bytes)));
    }
    // The carriage return redraws the same line, and the trailing spaces cover up to three
    // characters left from a longer one, as when "10 file(s)" becomes "9 file(s)". It goes to the
    // error stream, which keeps standard output to the results.
    err << fmt::format("\r{} file(s), {} remaining...   ", items->size(), agent::HumanBytes(bytes));
    err.flush();
    if (!clock.Sleep(ctx, kUploadsPoll)) {
      // Moves off the progress line, which has no line end of its own, before the error is
      // printed.
      err << "\n";
      err.flush();
      return base::Fail(*ctx.Err());
    }
    // Only looks in a row count: empty, empty, one file, empty leaves the count at 1, not 3.
    empty_looks = 0;
  }
}

// --- mode ----------------------------------------------------------------------

base::Status CmdMode(Args args, const CommandEnv& env) {
  return WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) -> base::Status {
    // With an argument the mode is set and nothing is printed; without one the current mode and
    // the choices are shown.
    if (!args.empty()) return c.SetMode(ctx, args.front());
    base::Result<ipc::ModeInfo> mode = c.Mode(ctx);
    if (!mode) return base::Fail(mode.error());
    env.Out() << fmt::format("{} (available: {})\n", mode->mode, fmt::join(mode->available, ", "));
    env.Out().flush();
    return {};
  });
}

// --- pins ------------------------------------------------------------------------

base::Status RunPin(const base::Context& ctx, PinClient& client, Args operands, std::ostream& out,
                    const std::vector<std::string>& roots) {
  return RunPins(ctx, client, operands, out, roots, true);
}

base::Status RunUnpin(const base::Context& ctx, PinClient& client, Args operands, std::ostream& out,
                      const std::vector<std::string>& roots) {
  return RunPins(ctx, client, operands, out, roots, false);
}

base::Status CmdPin(Args args, const CommandEnv& env) {
  // Refused before connecting, so the usage error does not depend on a running instance.
  if (args.empty()) return base::Fail(UsageError("pin"));
  return WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) {
    ControlPins pins(c);
    // The roots are worked out with the connected client, which is why this happens inside the
    // callback.
    return RunPin(ctx, pins, args, env.Out(), DriveRoots(ctx, env, &c));
  });
}

base::Status CmdUnpin(Args args, const CommandEnv& env) {
  if (args.empty()) return base::Fail(UsageError("unpin"));
  return WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) {
    ControlPins pins(c);
    return RunUnpin(ctx, pins, args, env.Out(), DriveRoots(ctx, env, &c));
  });
}

// Without a line break find gives npos and the whole text is returned. The result is a view into
// text, which must stay alive while it is used.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// Prints the table of pins, then one line for each pin that has an error, so that long messages do
// not widen the columns.
base::Status PrintPinned(std::ostream& out, const std::vector<agent::PinStatus>& pins) {
  if (pins.empty()) {
    out << "Nothing is kept on this computer. Use `roverevodo pin <path>` to keep a file or "
           "folder.\n";
    out.flush();
    return {};
  }
  std::string rows = "STATE\tFILES\tSIZE\tPATH\n";
  for (const agent::PinStatus& p : pins) {
    rows += PinStateWord(p.state);
    rows += '\t';
    // Until a pin has been checked its counts mean nothing yet, hence the dash; afterwards 3/10
    // says that 3 of 10 files are on this computer.
    rows += p.checked_at ? fmt::format("{}/{}", p.local_files, p.files) : "-";
    rows += '\t';
    rows += agent::HumanBytes(p.bytes);
    rows += '\t';
    // The added slash tells a folder from a file of the same name.
    rows += Printable(p.folder ? p.path + "/" : p.path);
    rows += '\n';
  }
  out << AlignColumns(rows);
  for (const agent::PinStatus& p : pins) {
    if (p.error.empty()) continue;
    out << Printable(p.path) << ": " << Printable(FirstLine(p.error)) << "\n";
  }
  out.flush();
  // A stream keeps its failed state, so this one check after the flush also catches a write that
  // failed earlier in the table.
  if (!out) return base::Fail("write output failed");
  return {};
}

base::Status CmdPinned(Args args, const CommandEnv& env) {
  bool json = false;
  FlagSet flags("pinned");
  flags.Bool(&json, "json", false, "print JSON");
  if (base::Status st = flags.Parse(args, env.Err()); !st) return st;
  return WithClient(env, [&](const base::Context& ctx, const ipc::Client& c) -> base::Status {
    base::Result<std::vector<agent::PinStatus>> pins = c.Pinned(ctx);
    if (!pins) return base::Fail(pins.error());
    // An empty list is printed as an empty JSON array, not as the hint that PrintPinned gives, so
    // a script can always parse the output.
    if (json) {
      base::Json list = base::Json::array();
      for (const agent::PinStatus& p : *pins) list.push_back(p.ToJson());
      return WriteJSONOut(env.Out(), list);
    }
    return PrintPinned(env.Out(), *pins);
  });
}

}  // namespace zumro::cli
