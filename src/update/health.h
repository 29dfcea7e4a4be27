// The update-health tracker: a freshly installed version is on probation
// until it has run for 30 minutes. The long-running process reports every
// start and every clean stop; a start that finds the previous run of the same
// version never stopped counts a crash. Three crashes within 15 minutes of a
// version on probation decide a revert to the kept installer of the version
// it replaced: the crashing version is blocked (the release check no longer
// offers it) and the revert is recorded so that the user is told once. A
// version that stays up is declared healthy: its installer becomes the kept
// one and older kept files go.
//
//   auto health = update::NewHealth(dirs.config, dirs.UpdateDir());
//   auto [decision, err] = health->Started(version::Version());
//   if (decision.revert) ... ApplyRevert(*decision.revert) ...
//   ... 30 minutes later: health->Healthy(version::Version());
//   ... at a clean stop:  health->Stopped();
//
// Everything lives in "update-health.json" (health_file.h) and in a folder of
// kept installers, "rollback" inside the updates folder. Each change is one
// read-change-write of the whole file. A damaged file is never written over:
// it is kept beside itself, and while it is there the release check offers
// no upgrade (its block list cannot be read).
//
// Thread-safe: one lock serialises every read and change within the process
// (hashing and copying of installer files included). There is no lock between
// processes: only one long-running process writes the file at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "update/health_file.h"
#include "update/manifest.h"

namespace zumro::update {

// How long a version on probation must keep running to be declared healthy;
// the host starts that timer.
inline constexpr base::Duration kHealthyAfter = std::chrono::minutes(30);
// The window in which crashes count, and how many make a crash loop.
inline constexpr base::Duration kCrashWindow = std::chrono::minutes(15);
inline constexpr size_t kCrashLoopCount = 3;

// What a start found.
struct StartDecision {
  // The installer to restore; none: nothing to restore.
  std::optional<Installer> revert;
  // Why; empty when there is no crash loop.
  std::string reason;

  friend bool operator==(const StartDecision&, const StartDecision&) = default;
};

class Health {
 public:
  // Tracks in the state file at path, keeping installers in dir; times come
  // from clock, which must outlive the tracker.
  Health(std::string path, std::string dir, base::Clock& clock = base::SystemClock());
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Dir() const { return dir_; }

  // The stored state; empty when the file is missing, unreadable or damaged.
  HealthState State() const;

  // Records the start of a run of version. Counts the previous run of the
  // same version as a crash when it never stopped, keeps the crashes of the
  // last 15 minutes, and at 3 of them while that version is on probation
  // gives the reason and, when the kept previous installer still matches its
  // digest, that installer to restore (blocking the version and recording the
  // revert); a crash loop is decided once per update. The decision holds even
  // when the error (of writing the file) is set.
  std::pair<StartDecision, base::Status> Started(std::string_view version);

  // Records a clean stop of the running version. A write error is dropped.
  void Stopped();

  // Ends the probation of version when it is the one on probation: its
  // downloaded package is kept as the current installer (a failure to keep it
  // leaves the current one) and every other kept file is removed. Changes
  // nothing for any other version. The error is that of writing the file.
  base::Status Healthy(std::string_view version);

  // Records an update from version `from` to `version`, whose package lies
  // at path, before it is installed. The previous installer, kept for a
  // revert, is the current one when it is of version `from` and still
  // matches its digest, else the fallback file when one is given (hashed
  // here, with the artifact's kind). Fails with "keep previous installer:
  // <cause>" when that installer cannot be kept, and then changes nothing.
  base::Status BeginUpdate(std::string_view from, std::string_view version, std::string_view path,
                           const Artifact& artifact, std::string_view fallback);

  // Records why applying the decided revert failed (err's text) in the
  // newest revert record towards the previous version. A write error is
  // dropped.
  void RevertFailed(const base::Error& err);

  // The revert records not yet shown to the user, oldest first, now marked
  // shown. The list holds even when the write fails; that error is dropped.
  std::vector<Revert> Unnotified();

 private:
  // The one writer: a locked read-change-write of the file. A file that
  // cannot be read is an error and stays as it is; a damaged one is moved
  // beside itself (damaged_file.h) and the state starts empty. An
  // error of change is returned and nothing is written.
  base::Status Edit(const std::function<base::Status(HealthState&)>& change);
  base::Time Now() const;
  // Copies an installer into dir_ (unless it lies there already) as
  // "<version>-<file name>", checking the copy against its digest before it
  // takes that name; the installer with the copy's path. The version must be
  // a semantic version and the name one plain file name, checked before any
  // file is opened; a mismatch leaves what was at the name.
  base::Result<Installer> Keep(const Installer& in) const;
  // Removes every entry of dir_ but the keeper's file (all without one).
  void Prune(const std::optional<Installer>& keeper) const;

  const std::string path_;
  const std::string dir_;
  base::Clock& clock_;
  mutable std::mutex mu_;
};

// The tracker of "update-health.json" in the configuration folder, keeping
// installers in "rollback" inside the updates folder, on the wall clock.
std::shared_ptr<Health> NewHealth(std::string_view config_dir, std::string_view updates_dir);

}  // namespace zumro::update
