// Pinned items: the paths of the drive that must stay wholly on this computer.
//
// This file holds the pin record, the cleaning of the paths users give, the
// rule of which pin covers which path, and PinList, the read-change-write of
// the account's list in "pinned.json":
//
//   {
//     "email": "ann@example.com",
//     "pins": [
//       {
//         "path": "Photos",
//         "added": "2024-03-05T07:08:09.5Z",
//         "folder": true,
//         ...
//       }
//     ]
//   }
//
// The file belongs to one account: it is used only when its "email" equals
// the signed-in address in any ASCII case; every write stores the address it
// is given, so the first pin under another account replaces the old list. A
// saved list never holds two pins of one path nor a pin inside another, and
// is sorted by the bytes of the paths.
//
// How PinKeeper uses it (pin_keeper.h; PinList is not thread-safe: every call
// below runs under the pins lock, taken after the Agent's operation lock and
// before its state lock; the settings and status are read under the state
// lock):
//
//   Pin(ctx, path):
//     clean = CleanPinPath(path)                 error returned unchanged
//     settings' email empty                      -> kErrNotSignedIn
//     keeper = backend's AsKeeper(); none        -> kErrCannotKeep
//     folder = PinLookup(ctx, *keeper, clean, state)   before the pins lock
//     lock pins; r = list.Add(settings' email, clean, folder, now UTC); unlock
//     r failed -> its error; r->added -> wake the keep loop; return r->pin
//
//   Unpin(ctx, path):
//     clean = CleanPinPath(path); settings' email empty -> kErrNotSignedIn
//     lock pins; st = list.Remove(settings' email, clean); unlock
//     st failed -> its error (kErrNotPinned, PinInheritedError, save failure)
//     ReleaseUnpinned(ctx, backend's AsKeeper(), clean, state, log)
//
//   Pinned():            lock pins; list.Load(settings' email); unlock
//   updatePin(e, p, f):  lock pins; list.Update(e, p, f); unlock
//   forgetPins():        lock pins; list.Forget(); unlock
//   pinnedBytes():       PinnedBytes(Pinned())
//
// Thread-safe: the free functions are; a PinList is not (see above).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backend.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logging/logger.h"

namespace zumro::agent {

// The states of a pin.
inline constexpr std::string_view kPinWaiting = "waiting";        // not kept yet, or a pass stopped
inline constexpr std::string_view kPinSyncing = "syncing";        // a pass works on it now
inline constexpr std::string_view kPinKept = "kept";              // every file found is local
inline constexpr std::string_view kPinIncomplete = "incomplete";  // files missing, or an error
inline constexpr std::string_view kPinMissing = "missing";        // no longer in the drive

// One pinned path. Keys in declared order; "folder" is left out when false,
// "error" when empty, "checked_at" when absent. Times are written in UTC.
struct PinStatus {
  std::string path{};                      // "path": cleaned, "/"-separated
  base::Time added{};                      // "added"
  bool folder = false;                     // "folder"
  int64_t files = 0;                       // "files"
  int64_t local_files = 0;                 // "local_files"
  int64_t bytes = 0;                       // "bytes"
  std::string state{};                     // "state": one of the kPin* states
  std::string error{};                     // "error"
  std::optional<base::Time> checked_at{};  // "checked_at"

  base::Json ToJson() const;
  // Keys in any case, unknown keys ignored, null keeps a field as it is.
  static base::Result<PinStatus> FromJson(const base::Json& v);

  friend bool operator==(const PinStatus&, const PinStatus&) = default;
};

// Unpinning a path that stays local because a folder above it is pinned.
// Found with base::As<ErrPinInherited>.
struct ErrPinInherited {
  std::string path;  // the path asked for
  std::string by;    // the covering pin's path
};
// "<path> is kept on this computer because the folder <by> is; unpin <by> instead".
base::Error PinInheritedError(std::string path, std::string by);

// The path inside the drive that a user's path names: split at "/" and "\",
// empty and "." parts dropped, the rest joined with "/"; nothing else
// changes. A ".." part fails with `"<path as given, quoted>": give the path
// without ".."`; a path naming the whole drive fails with "choose a file or
// folder inside Zumro, not the whole drive".
base::Result<std::string> CleanPinPath(std::string_view path);

// Whether the pin at pin_path covers path: the same path, or one below it
// ("Photos" covers "Photos/a.jpg", not "PhotosOld").
bool Covers(std::string_view pin_path, std::string_view path);

// What Add did.
struct PinAdded {
  // The new pin, or the pin that already covered the path.
  PinStatus pin;
  // Whether the list changed (false: an existing pin covered the path).
  bool added = false;
};

// Adds path to pins: when a pin covers it already, pins stay as they are and
// that pin comes back; otherwise every pin inside path goes, the new pin
// ("waiting", counts 0) is added and the list is sorted by path.
PinAdded AddPin(std::vector<PinStatus>& pins, const std::string& path, bool folder, base::Time now);

// Removes the pin of exactly path, the others keeping their order. Fails,
// leaving pins as they are, with PinInheritedError when a pin covers path,
// else with kErrNotPinned.
base::Status RemovePin(std::vector<PinStatus>& pins, std::string_view path);

// The sum of the pins' bytes (saturated).
int64_t PinnedBytes(const std::vector<PinStatus>& pins);

// The pins file's bytes: two-space indent and a final newline; "pins" is []
// when there are none.
base::Result<std::string> EncodePinsFile(std::string_view email,
                                         const std::vector<PinStatus>& pins);

// The pins file of one configuration root. Not thread-safe: its owner
// serialises every call under one lock.
//
// A file that cannot be read (too many open files, an I/O error) is never
// taken for an empty list: Read fails and every change fails with it,
// leaving the file alone. A file that reads but does not decode is moved
// aside to "<file>.damaged-<UTC time>" before anything is written over it,
// logged as the warning "pinned files list damaged", and reported to the
// on_damaged hook with the path it was kept at; the list then starts empty.
class PinList {
 public:
  using DamagedHook = std::function<void(const std::string& kept_at)>;

  // file: the pins file (paths::Dirs::PinsFile()); warnings go to log.
  PinList(std::string file, logging::Logger log, DamagedHook on_damaged = {});

  // The pins for email in file order; empty when email is empty or another
  // account's, when there is no file, and when a damaged file was moved
  // aside. Fails with "read pinned files: <cause>" when the file cannot be
  // read, and when a damaged file cannot be moved aside.
  base::Result<std::vector<PinStatus>> Read(std::string_view email) const;

  // Read for those who only look: a failure is the warning "pinned files
  // list unreadable" and an empty list.
  std::vector<PinStatus> Load(std::string_view email) const;

  // Writes email and pins, in the order given, through WriteFileAtomic with
  // mode 0600; its error comes back unchanged.
  base::Status Save(std::string_view email, const std::vector<PinStatus>& pins) const;

  // Pin's read-change-write: AddPin on email's list, saved when it changed
  // (a failure is "save pinned files: <cause>" and the file stays as it was).
  // A failed Read fails it unchanged.
  // A new pin is logged as "pinned" with its path.
  base::Result<PinAdded> Add(std::string_view email, const std::string& path, bool folder,
                             base::Time now) const;

  // Unpin's read-change-write: RemovePin on email's list, then saved (a
  // failure is "save pinned files: <cause>"); logged as "unpinned". A failed
  // Read fails it unchanged.
  base::Status Remove(std::string_view email, std::string_view path) const;

  // Applies change to the pin of exactly path and saves the list; nothing
  // when there is no such pin, or the list cannot be read (the warning
  // "pinned files list unreadable"). A save failure is the warning "save
  // pinned files".
  void Update(std::string_view email, std::string_view path,
              const std::function<void(PinStatus&)>& change) const;

  // Deletes the file; a failure other than its absence is the warning
  // "remove pinned files list".
  void Forget() const;

  const std::string& file() const { return file_; }

 private:
  std::string file_;
  logging::Logger log_;
  DamagedHook on_damaged_;
};

// Pin's look-up of path before the pins lock: only when state is exactly
// "mounted" is keeper asked whether path is a folder; in every other state
// the answer is false. A not-exist failure becomes "<path> is not in your
// Zumro drive"; others come back unchanged.
base::Result<bool> PinLookup(const base::Context& ctx, Keeper& keeper, const std::string& path,
                             std::string_view state);

// Unpin's last step, after the pins lock: when there is a keeper and state is
// exactly "mounted", Release(path); a failure is only the warning "release
// unpinned files".
void ReleaseUnpinned(const base::Context& ctx, Keeper* keeper, const std::string& path,
                     std::string_view state, const logging::Logger& log);

}  // namespace zumro::agent
