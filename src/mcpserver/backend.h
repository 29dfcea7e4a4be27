// What the assistant's tools do: the handlers behind the tool catalogue
// (tools.h) and the helpers they share.
//
// A Backend works through the remote-control client of a private rclone
// daemon on the account's remote ("zumro:" and the e-mail address). Only the
// status tool and the listing's look into the mounted drive ask a running
// desktop app or daemon, through the status hook, and each such question has
// a time limit of its own (Limits::status). Every handler returns its output
// record or one error whose text is what the assistant reads: a sentence
// about the path and the drive, followed for a failed storage operation by
// rclone's own message ("could not list folder \"x\" in Zumro: ..."; the
// rclone error stays behind it), or the system's own words.
//
// The storage holds files only: a folder is there while a file below it is,
// and a file and a folder never share a path. The writing tools keep it so
// (no upload onto a folder or below a file) and never report what they did
// not do (zumro_mkdir creates no empty folder).
//
//   mcpserver::Backend b{.rc = rc, .fs = account.Remote(), .temp_dir = scratch,
//                        .status = mcpserver::StatusOverSocket(dirs.ControlSocket())};
//   auto out = b.List(ctx, {.path = "Photos/2024"});
//
// Thread-safe: a Backend is not changed once built, and any number of calls
// may run on it at once; each text read and each download works in a
// scratch folder of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "mcpserver/records.h"
#include "rclone/client.h"
#include "rclone/records.h"

namespace zumro::mcpserver {

// The limits of the handlers.
inline constexpr size_t kMaxListEntries = 1000;
inline constexpr size_t kMaxSearchMatches = 200;
inline constexpr size_t kMaxSearchExamined = 100000;
inline constexpr int64_t kDefaultReadBytes = 64 << 10;
inline constexpr int64_t kMaxReadBytes = 1024 << 10;
inline constexpr int kMaxDriveLookups = 256;

// The note of the status tool when no app or daemon answers.
inline constexpr std::string_view kNotRunningNote =
    "Zumro Drive app is not running; the drive is not mounted.";

// Asks the running desktop app or daemon for the engine's status; fails when
// none runs.
using StatusHook = std::function<base::Result<agent::Status>(const base::Context&)>;

// Whether the private daemon answers yet: it starts while the server already
// serves, and the tools that need it wait for the outcome of its start. The
// first outcome given stays.
//
// Thread-safe.
class Readiness {
 public:
  void Settle(base::Status outcome);
  // The outcome once there is one, else ctx's error when ctx ends first (an
  // outcome given before ctx ended wins).
  base::Status Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Status> outcome_;  // guarded by mu_
  base::Event settled_;
};

// The time limits of the handlers; tests shorten them.
struct Limits {
  // One question to the running app or daemon.
  base::Duration status = std::chrono::seconds(5);
  // Reading the mounted folder.
  base::Duration drive_read = std::chrono::seconds(10);
};

struct Backend {
  // The private rclone daemon's remote-control client.
  std::shared_ptr<const rclone::Client> rc;
  // The account's remote: "zumro:" and the e-mail address.
  std::string fs;
  // A private folder; text reads make their scratch folders in it.
  std::string temp_dir;
  // May be empty: then no app or daemon is asked anything.
  StatusHook status;
  // What the tools but zumro_status wait for before their handler runs;
  // null when the daemon answers already.
  std::shared_ptr<const Readiness> ready{};
  Limits limits{};

  // The handlers, one per tool.
  base::Result<StatusOutput> Status(const base::Context& ctx, const Empty& in) const;
  base::Result<StorageOutput> Storage(const base::Context& ctx, const Empty& in) const;
  base::Result<ListOutput> List(const base::Context& ctx, const ListInput& in) const;
  base::Result<SearchOutput> Search(const base::Context& ctx, const SearchInput& in) const;
  base::Result<ReadOutput> ReadText(const base::Context& ctx, const ReadInput& in) const;
  base::Result<TransferOutput> Download(const base::Context& ctx, const DownloadInput& in) const;
  base::Result<TransferOutput> Upload(const base::Context& ctx, const UploadInput& in) const;
  base::Result<MkdirOutput> Mkdir(const base::Context& ctx, const PathInput& in) const;

  // The drive's mounted folder when the running app or daemon reports the
  // drive up; "" otherwise (also when it does not answer in time).
  std::string DriveRoot(const base::Context& ctx) const;

  // Files of the mounted folder rel that the listing lacks, looked up one by
  // one in the storage (at most kMaxDriveLookups look-ups): files stored so
  // recently that the storage's own listing does not show them yet.
  std::vector<rclone::Entry> ConfirmFromDrive(const base::Context& ctx, const std::string& rel,
                                              const std::vector<rclone::Entry>& listed) const;

 private:
  // The status hook under Limits::status.
  base::Result<agent::Status> AskStatus(const base::Context& ctx) const;
  // rclone's Stat of rel, its failure told in the drive's words.
  base::Result<std::optional<rclone::Entry>> LookUp(const base::Context& ctx,
                                                    const std::string& rel) const;
  // Fails when a folder above rel is stored as a file: nothing can be
  // stored below a file.
  base::Status RefuseFileAbove(const base::Context& ctx, const std::string& rel) const;
  // Fails, with the "not found" sentence, unless rel is a stored folder (the
  // root always is).
  base::Status RequireFolder(const base::Context& ctx, const std::string& rel) const;
  // rclone's listing of the folder rel, its failure told in the drive's
  // words. The storage lists a folder that does not exist as an empty one.
  base::Result<std::vector<rclone::Entry>> ListFolder(const base::Context& ctx,
                                                      const std::string& rel, bool recursive) const;
};

// A storage path from what an assistant sent: white space trimmed at both
// ends, backslashes taken as slashes, cleaned lexically, no leading or
// trailing slash; "" for the root. Fails with "invalid path %q" when a ".."
// could change where the path leads.
base::Result<std::string> CleanRemote(std::string_view text);

// A listing failure as the assistant reads it: rclone's "not found" becomes
// "folder %q not found in Zumro"; any other error is returned unchanged.
base::Error NotFound(const base::Error& err, std::string_view path);

// The names of the regular files in a local folder, by name, read by a task
// of its own and waited for at most limit (or until ctx ends, then ctx's
// error). A reader that answers late finishes on its own.
base::Result<std::vector<std::string>> ReadDirFiles(const base::Context& ctx,
                                                    const std::string& dir, base::Duration limit);

// The length of the longest beginning of s that is well-formed UTF-8.
size_t ValidUtf8Prefix(std::string_view s);

// Gives the local file from the name to, on the same file system: with
// replace, over a regular file there (never over a link, a folder or any
// other kind, and never writing through one); without it, only where
// nothing is, even when something appears there meanwhile. The file from
// is gone once this succeeds.
base::Status PlaceFile(const std::string& from, const std::string& to, bool replace);

// A status hook that asks the control socket at path: each call connects
// afresh and asks for the engine's status.
StatusHook StatusOverSocket(std::string path);

}  // namespace zumro::mcpserver
