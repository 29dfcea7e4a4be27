// Taking the program's traces off this computer: what Agent::Uninstall is
// told and answers, and RemoveLocalData for the program's own folders.
//
//   agent::UninstallOptions opts{.remove_data = true, .autostart = {unit, entry}};
//   auto [lines, st] = engine.Uninstall(ctx, opts);
//   for (const auto& l : lines) out << l << "\n";
//   ... close the log file ...
//   if (st && opts.remove_data) st = agent::RemoveLocalData(d.config, d.cache, d.logs);
//
// The user's files in the storage are never touched: RemoveLocalData leaves
// every folder that another file system is mounted on (a drive that could not
// be stopped, any mount inside a root) as it is, and removes symbolic links
// themselves, never what they point to.
//
// Thread-safe: RemoveLocalData keeps no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autostart/manager.h"
#include "base/error.h"

namespace zumro::agent {

struct UninstallOptions {
  // Also delete the saved password and end the account service's session.
  bool remove_data = false;
  // Go on although uploads still wait (they stay in the cache).
  bool discard_pending = false;
  // Start-at-login managers to turn off besides the engine's own; null ones
  // are skipped.
  std::vector<std::shared_ptr<autostart::Manager>> autostart{};
};

// The sentences for the user, one per step that was done, and every failed
// step's error joined (one per line), or none.
struct UninstallResult {
  std::vector<std::string> lines;
  base::Status status;
};

// Deletes the log root, then the cache root, then the configuration root,
// each with everything in it; an empty path is skipped and a root that is
// not there is no error. Links are removed, not followed. A folder inside a
// root that lies on another file system than the root is left in place with
// what is in it ("remove <root>: <folder> is a mounted folder; left in
// place"), and so are the folders above it; the rest goes. The errors come
// back joined, each naming its root.
base::Status RemoveLocalData(const std::string& config, const std::string& cache,
                             const std::string& logs);

}  // namespace zumro::agent
