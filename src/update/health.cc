/*
 * Keeps the record of a version on probation and decides when a crash loop calls for going back to
 * the installer before it. Every change runs through Edit, which under one lock loads the state
 * file, lets a callback alter the state and writes it back whole. BeginUpdate opens a probation
 * and puts the previous installer aside; Started then counts crashes, and Healthy, or a start as
 * another version, closes it. Installer files enter the kept folder through Keep, which checks
 * digests, and leave it through Prune.
 */
#include "update/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "config/atomic_file.h"
#include "update/damaged_file.h"
#include "update/download.h"
#include "update/semver.h"

namespace zumro::update {
namespace {

// Copies source to target through a temporary ".keep-" file beside target,
// hashing on the way: only a copy whose digest is sha256 (either letter case)
// is renamed over target; otherwise target stays as it was and the error is
// kErrChecksumMismatch. The temporary file never outlives the call.
base::Status CopyVerified(const std::string& source, const std::string& target,
                          std::string_view sha256) {
  base::Result<int> opened = OpenRegularFile(source);
  if (!opened) return base::Fail(opened.error());
  const int in = *opened;

  // The temporary file lies in the target's own folder because rename works only within one file
  // system, where it replaces the target in a single step.
  const std::string dir = base::SlashDir(target);
  std::string tmp;
  int out = -1;
  // O_EXCL refuses a name that exists, so a collision (EEXIST) draws another random name, up to
  // 100 times. Any other error would only repeat and ends the loop at once.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    tmp = base::JoinSlashPath(dir, ".keep-" + base::RandomHex(8));
    do {
      out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (out < 0 && errno == EINTR);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    // The error is built before close, which may change errno.
    base::Error err = base::PathError("open", tmp, errno);
    ::close(in);
    return base::Fail(err);
  }

  base::Status st;
  base::Sha256Hasher hasher;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Fail(base::PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    st = base::WriteAll(out, chunk, tmp);
    if (!st) break;
    // The digest covers the very bytes passed to the copy. Hashing the source in a separate pass
    // would miss a change made between the two.
    hasher.Update(chunk);
  }
  ::close(in);
  // close comes first in the condition so that it runs even after a failure; its own error, which
  // may report a late write failure, counts only when nothing failed before.
  if (::close(out) != 0 && st) st = base::Fail(base::PathError("close", tmp, errno));
  if (st && !base::EqualFoldAscii(base::HexLower(hasher.Finish()), sha256)) {
    st = base::Fail(kErrChecksumMismatch);
  }
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) {
    st = base::Fail(base::PathError("rename", tmp + " " + target, errno));
  }
  // Reached by every failure after the temporary file was made, a failed rename included. After a
  // successful rename the name is gone already.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// The name of an installer's kept copy, "<version>-<file name>", when the
// version is a semantic version and the result one plain file name: the
// state file is read from disk, and its texts must not lead outside the
// folder of kept installers.
base::Result<std::string> KeptName(const Installer& in) {
  if (!IsSemver(in.version)) {
    return base::Fail(fmt::format("installer version {} is not semver", base::Quote(in.version)));
  }
  const std::string base_name = base::SlashBase(in.path);
  // The length 2 is needed: without it the text would end at the NUL, and only the slash would be
  // looked for.
  if (base_name.empty() || base_name == "." || base_name == ".." ||
      base_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return base::Fail(
        fmt::format("installer file name {} is not a plain file name", base::Quote(base_name)));
  }
  // For example, version 3.2.4 at /tmp/pkg.deb becomes "3.2.4-pkg.deb", so packages of the same
  // file name but different versions do not overwrite each other.
  return in.version + "-" + base_name;
}

// In reverts, newest first, the first record towards `to` gets the text.
void RecordRevertOutcome(HealthState& s, std::string_view to, std::string_view text) {
  for (auto it = s.reverts.rbegin(); it != s.reverts.rend(); ++it) {
    if (it->to == to) {
      // An empty text changes nothing, yet the search still ends here, so an older revert to the
      // same version is not touched.
      if (!text.empty()) it->error = std::string(text);
      return;
    }
  }
}

// Whether the installer's file is there and matches its digest.
bool Intact(const Installer& in) {
  // An error, such as a missing file, counts as not intact; callers need only know whether the
  // installer can be used.
  base::Result<bool> ok = FileMatches(in.path, in.sha256);
  return ok && *ok;
}

}  // namespace

Health::Health(std::string path, std::string dir, base::Clock& clock)
    : path_(std::move(path)), dir_(std::move(dir)), clock_(clock) {}

base::Time Health::Now() const { return clock_.Now().UTC(); }

HealthState Health::State() const {
  std::lock_guard lock(mu_);
  base::Result<HealthState> s = LoadHealth(path_);
  // A load error of any kind gives an empty state, and nothing is moved or written here; dealing
  // with a damaged file is left to Edit.
  return s ? *std::move(s) : HealthState{};
}

// change runs with mu_ held, and the mutex is not recursive: a callback must not call State or any
// method that goes through Edit. Keep, Prune and Now take no lock and may be used.
base::Status Health::Edit(const std::function<base::Status(HealthState&)>& change) {
  std::lock_guard lock(mu_);
  base::Result<HealthState> loaded = LoadHealth(path_);
  if (!loaded) {
    // A file that cannot be read is left alone. A damaged one is moved
    // beside itself before a fresh state takes its place: its block list
    // is kept, and the release check offers no upgrade while it is there.
    if (!base::Is(loaded.error(), kErrHealthDamaged)) return base::Fail(loaded.error());
    if (base::Status st = KeepDamaged(path_); !st) return st;
  }
  HealthState s = loaded ? *std::move(loaded) : HealthState{};
  // The callback works on a copy in memory, so returning an error discards all it changed in the
  // state; files it has already copied or removed stay so.
  if (base::Status st = change(s); !st) return st;
  base::Result<std::string> bytes = EncodeHealth(s);
  if (!bytes) return base::Fail(bytes.error());
  if (base::Status st = base::MkdirAll(base::SlashDir(path_), 0700); !st) return st;
  // Written even when the callback changed nothing.
  return config::WriteFileAtomic(path_, *bytes, 0600);
}

std::pair<StartDecision, base::Status> Health::Started(std::string_view version) {
  StartDecision decision;
  base::Status st = Edit([&](HealthState& s) -> base::Status {
    const base::Time now = Now();
    // The running flag still set means the last run never reached Stopped. A run of another
    // version is not counted, so a crash of the old version is not held against the new one.
    if (s.running && s.version == version && !s.started_at.IsZero()) {
      // A crash is dated by the start of the run that ended in it. With starts at minutes 0, 2, 5
      // and 8 and no clean stop, the start at 8 finds crashes 0, 2 and 5 and reaches the limit of
      // 3.
      s.crashes.push_back(s.started_at);
    }
    // A crash exactly 15 minutes old still counts.
    std::erase_if(s.crashes, [&now](const base::Time& t) { return now.Sub(t) > kCrashWindow; });
    s.running = true;
    s.started_at = now;
    s.version = std::string(version);

    if (s.pending && s.pending->version == version) {
      PendingVerification& p = *s.pending;
      // Once a revert is under way, further crashes do not decide a second one or add another
      // record.
      if (s.crashes.size() >= kCrashLoopCount && !p.reverting) {
        std::string reason =
            fmt::format("Zumro Drive {} stopped unexpectedly {} times within {} of being installed",
                        p.version, s.crashes.size(), base::FormatDuration(kCrashWindow));
        // Without an installer to go back to, the reason is still reported, but the version is
        // neither blocked nor marked as reverting.
        if (!p.previous) {
          reason +=
              "; the previous installer is not available, so it cannot be restored "
              "automatically";
        } else if (Intact(*p.previous)) {
          // The digest was checked just now, not only when the file was kept, since it may have
          // been lost or altered in between.
          decision.revert = p.previous;
          p.reverting = true;
          // Keeps the block list free of duplicates.
          if (std::find(s.blocked.begin(), s.blocked.end(), p.version) == s.blocked.end()) {
            s.blocked.push_back(p.version);
          }
          Revert r;
          r.from = p.version;
          r.to = p.previous->version;
          r.at = now;
          r.reason = reason;
          s.reverts.push_back(std::move(r));
        } else {
          reason += "; the kept installer for " + p.previous->version + " is missing or damaged";
        }
        decision.reason = std::move(reason);
      }
      // Crashes stay counted while the version is on probation.
      return {};
    }
    // A start as any other version ends the probation: the revert took effect, the update was
    // never installed, or something else was installed.
    if (s.pending) {
      const PendingVerification& p = *s.pending;
      // Started as the version the revert restored: its installer is the
      // current one now.
      if (version == p.from && p.reverting && p.previous) s.current = p.previous;
      s.pending.reset();
    }
    // Outside a probation crashes are not collected.
    s.crashes.clear();
    return {};
  });
  // When the file cannot be loaded the callback never runs and the decision is empty; when only
  // the write fails, the decision has been made and is returned with the error.
  return {std::move(decision), std::move(st)};
}

void Health::Stopped() {
  (void)Edit([](HealthState& s) -> base::Status {
    // Only the flag changes. Crashes already counted stay, so a clean stop between two crashes
    // does not reset the loop.
    s.running = false;
    return {};
  });
}

base::Status Health::Healthy(std::string_view version) {
  return Edit([&](HealthState& s) -> base::Status {
    if (!s.pending || s.pending->version != version) return {};
    // Moving out leaves the optional still holding a value, so the reset below is what really ends
    // the probation.
    const PendingVerification p = *std::move(s.pending);
    s.pending.reset();
    s.crashes.clear();
    if (p.installer) {
      // A package that cannot be kept leaves the current installer.
      if (base::Result<Installer> kept = Keep(*p.installer)) s.current = *std::move(kept);
    }
    // Runs after the current installer is settled, so the file to keep is known. With none, the
    // whole folder is emptied.
    Prune(s.current);
    return {};
  });
}

base::Status Health::BeginUpdate(std::string_view from, std::string_view version,
                                 std::string_view path, const Artifact& artifact,
                                 std::string_view fallback) {
  return Edit([&](HealthState& s) -> base::Status {
    std::optional<Installer> previous;
    // The current installer is used only if it is the version being replaced; otherwise a revert
    // would install something the user was not running.
    if (s.current && s.current->version == from && Intact(*s.current)) {
      previous = s.current;
    } else if (!fallback.empty()) {
      // A fallback that cannot be hashed is not an error: the update goes ahead without a previous
      // installer, and Started will say that it cannot be restored.
      if (base::Result<std::string> digest = HashFile(fallback)) {
        previous = Installer{.version = std::string(from),
                             .path = std::string(fallback),
                             .sha256 = *std::move(digest),
                             .kind = artifact.kind};
      }
    }
    if (previous) {
      // An installer already in the kept folder is only checked again; a fallback is copied there.
      // This happens before pending is set, so a failure leaves the stored state as it was.
      base::Result<Installer> kept = Keep(*previous);
      if (!kept) return base::Fail(base::Wrap(kept.error(), "keep previous installer"));
      previous = *std::move(kept);
    }
    s.pending = PendingVerification{.version = std::string(version),
                                    .from = std::string(from),
                                    .installer = Installer{.version = std::string(version),
                                                           .path = std::string(path),
                                                           .sha256 = artifact.sha256,
                                                           .kind = artifact.kind},
                                    .previous = std::move(previous),
                                    .since = Now(),
                                    .reverting = false};
    s.crashes.clear();
    return {};
  });
}

void Health::RevertFailed(const base::Error& err) {
  (void)Edit([&](HealthState& s) -> base::Status {
    // The pending entry outlives the decision to revert, and its previous version is what finds
    // the matching record.
    if (s.pending && s.pending->previous) {
      RecordRevertOutcome(s, s.pending->previous->version, err.Text());
    }
    return {};
  });
}

std::vector<Revert> Health::Unnotified() {
  std::vector<Revert> fresh;
  (void)Edit([&](HealthState& s) -> base::Status {
    for (Revert& r : s.reverts) {
      if (r.notified) continue;
      // Copied before the mark is set, so the returned records still read as not notified.
      fresh.push_back(r);
      r.notified = true;
    }
    return {};
  });
  return fresh;
}

base::Result<Installer> Health::Keep(const Installer& in) const {
  base::Result<std::string> name = KeptName(in);
  if (!name) return base::Fail(name.error());
  if (base::Status st = base::MkdirAll(dir_, 0700); !st) return base::Fail(st.error());
  const std::string target = base::JoinSlashPath(dir_, *name);
  // Paths are compared in cleaned form, so a different spelling of the same path does not make a
  // file be copied onto itself.
  if (base::CleanSlashPath(in.path) != base::CleanSlashPath(target)) {
    if (base::Status st = CopyVerified(in.path, target, in.sha256); !st) {
      return base::Fail(st.error());
    }
  } else {
    base::Result<bool> ok = FileMatches(target, in.sha256);
    if (!ok) return base::Fail(ok.error());
    if (!*ok) return base::Fail(kErrChecksumMismatch);
  }
  // Version, digest and kind carry over; only the path changes.
  Installer kept = in;
  kept.path = target;
  return kept;
}

void Health::Prune(const std::optional<Installer>& keeper) const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  // Names are gathered first, so that nothing is removed while the folder is being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  const std::string keep = keeper ? base::CleanSlashPath(keeper->path) : std::string();
  for (const std::string& name : names) {
    const std::string path = base::JoinSlashPath(dir_, name);
    if (keeper && path == keep) continue;
    std::error_code ec;
    // Not recursive: a subfolder with something in it stays. Temporary ".keep-" files left by a
    // killed process go here too.
    std::filesystem::remove(path, ec);  // errors are of no consequence here
  }
}

std::shared_ptr<Health> NewHealth(std::string_view config_dir, std::string_view updates_dir) {
  return std::make_shared<Health>(base::JoinSlashPath(config_dir, kHealthFileName),
                                  base::JoinSlashPath(updates_dir, "rollback"));
}

}  // namespace zumro::update
