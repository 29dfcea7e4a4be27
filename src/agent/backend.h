// The seam between the engine and a presentation of the drive (on Linux the
// rclone mount).
//
// Thread-safe: implementations are called from the engine's loops and from
// operations on other threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"
#include "rclone/records.h"
#include "zumro/storage.h"

namespace zumro::agent {

// What Keep did for one pinned path.
struct KeepResult {
  bool folder = false;
  int64_t files = 0;
  int64_t local_files = 0;
  int64_t bytes = 0;
  friend bool operator==(const KeepResult&, const KeepResult&) = default;
};

// What a keep found, and its first failure: the counts stand beside the error
// (a pin is "incomplete" with them, or "missing" when nothing was found).
struct KeepOutcome {
  KeepResult result{};
  base::Status status{};
};

// The ability to keep paths wholly on this computer.
class Keeper {
 public:
  virtual ~Keeper() = default;
  // Makes path wholly local.
  virtual KeepOutcome Keep(const base::Context& ctx, const std::string& path) = 0;
  // Whether path exists in the mounted drive and is a folder; a path that is
  // not there fails with a not-exist error (base::IsNotExist).
  virtual base::Result<bool> Lookup(const base::Context& ctx, const std::string& path) = 0;
  // Gives path up when it is unpinned.
  virtual base::Status Release(const base::Context& ctx, const std::string& path) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  struct CheckResult {
    Stats stats;
    bool mounted = false;
  };
  struct StartResult {
    std::string mount_point;
    std::string message;
  };

  // The drive's statistics, and whether it is mounted (statistics that fail to
  // be read stay zero).
  virtual CheckResult Check(const base::Context& ctx) = 0;
  // Asks every queued upload that is not uploading yet to start now; how many.
  virtual base::Result<int64_t> Expedite(const base::Context& ctx) = 0;
  // Deletes the local cached data, uploads not yet done included.
  virtual base::Status Forget(const base::Context& ctx) = 0;
  // The display name for the status.
  virtual std::string Name() = 0;
  // Every file still waiting to upload; answers while stopped too.
  virtual base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) = 0;
  // Re-reads the remote listings of the whole drive; fails when not mounted.
  virtual base::Status Refresh(const base::Context& ctx) = 0;
  // Starts the presentation and mounts. Errors a retry cannot mend carry
  // ConfigError.
  virtual base::Result<StartResult> Start(const base::Context& ctx, const zumro::Account& account,
                                          const config::Settings& settings,
                                          const zumro::Info& info) = 0;
  // Unmounts and stops the presentation.
  virtual base::Status Stop(const base::Context& ctx) = 0;

  // The optional ability to keep files local, or nullptr.
  virtual Keeper* AsKeeper() { return nullptr; }
};

}  // namespace zumro::agent
