// The client of rclone's remote-control API.
//
// rclone, run as "rclone rcd", moves every byte of the drive; the program
// drives it only through this API, where each operation is a POST of a JSON
// object to a method name ("mount/mount", "vfs/queue"). Client::Call is the
// generic exchange; the other methods wrap the calls the program makes.
//
//   rclone::Client rc = rclone::NewClient("unix://" + socket, user, pass);
//   auto queue = rc.Queue(ctx, "");
//   if (!queue && rclone::IsNoVFS(queue.error())) ... nothing is mounted ...
//   if (auto* e = base::As<rclone::Error>(err); e && e->status == 404) ...
//
// Errors: a failure before an answer (the socket missing, the connection
// refused or dropped, the context ended) comes back as the HTTP client gave
// it; an answer with a status other than 200 comes back as an rclone Error
// (found with base::As); a 200 answer that does not fit the expected record
// comes back as the decoding failure. No call has a time limit of its own:
// each is bounded by the context it is given.
//
// Thread-safe: a Client changes nothing but its pool of kept connections
// (at most 4 idle) after NewClient; any number of threads may call it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/secret.h"
#include "rclone/mount_request.h"
#include "rclone/records.h"

namespace zumro::rclone {

// A call that rclone answered with a failure: the payload of the error that
// Call returns, whose text is "rclone <method>: <msg>".
struct Error {
  std::string method{};  // "vfs/queue"
  int status = 0;        // the HTTP status; 200 for a folder "vfs/refresh" reported as failed
  std::string msg{};     // rclone's error text

  // "rclone <method>: <msg>".
  std::string Text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The error for rclone's failure answer, carrying Error as its payload.
base::Error MakeError(std::string method, int status, std::string msg);

// Whether err is, or wraps, an Error of a "vfs/" method saying "no VFS
// active": rclone has no mounted file system to answer it.
bool IsNoVFS(const base::Error& err);

// Most bytes of a reply that are read; the rest is left unread.
inline constexpr size_t kMaxReply = 16 << 20;

class Client {
 public:
  // See NewClient.
  Client(std::string_view addr, std::string user, base::Secret pass);

  // The URL that method names are appended to; it ends in "/".
  const std::string& Base() const { return base_; }
  // The unix socket every call goes to, or "" over TCP.
  const std::string& Socket() const { return socket_; }

  // POSTs params as JSON to Base() + method with basic authentication and
  // reads at most kMaxReply bytes of the answer. Null params (the default)
  // send an empty JSON object. On status 200 the answer is parsed into
  // *reply when reply is given, and not looked at otherwise. Any other status
  // gives an Error whose msg is the answer's "error" text, or the whole
  // answer trimmed of white space when it has none.
  base::Status Call(const base::Context& ctx, std::string_view method,
                    const base::Json& params = nullptr, base::Json* reply = nullptr) const;

  // The wrappers. An empty fs, where the parameter is optional, leaves "fs"
  // out: rclone then acts on its only mounted file system.

  // "core/version": rclone's version text ("v1.68.2").
  base::Result<std::string> Version(const base::Context& ctx) const;
  // "mount/mount": where rclone mounted the remote; the requested mount
  // point when its answer does not say.
  base::Result<std::string> Mount(const base::Context& ctx, const MountRequest& req) const;
  // "mount/unmount" of one mount point, "mount/unmountall" of every one.
  base::Status Unmount(const base::Context& ctx, std::string_view mount_point) const;
  base::Status UnmountAll(const base::Context& ctx) const;
  // "mount/listmounts": the mounts rclone keeps.
  base::Result<std::vector<ActiveMount>> ListMounts(const base::Context& ctx) const;
  // "vfs/queue": the upload queue.
  base::Result<std::vector<QueueItem>> Queue(const base::Context& ctx, std::string_view fs) const;
  // "vfs/queue-set-expiry": makes the queued upload with this id due at once.
  base::Status Expedite(const base::Context& ctx, std::string_view fs, int64_t id) const;
  // "vfs/stats": the file cache's counts.
  base::Result<rclone::VFSStats> VFSStats(const base::Context& ctx, std::string_view fs) const;
  // "core/stats": how many transfers run now.
  base::Result<int> Transferring(const base::Context& ctx) const;
  // "vfs/refresh" of the whole file system, or of one folder ("" for the
  // root). A folder that rclone reports as failed gives an Error of status
  // 200 whose msg is the quoted folder and rclone's word for it.
  base::Status Refresh(const base::Context& ctx, std::string_view fs, bool recursive) const;
  base::Status RefreshDir(const base::Context& ctx, std::string_view fs, std::string_view dir,
                          bool recursive) const;
  // "operations/fsinfo": the remote's name as the cache names its folder,
  // and its root.
  base::Result<rclone::FsInfo> FsInfo(const base::Context& ctx, std::string_view fs) const;
  // "operations/about": the remote's capacity.
  base::Result<rclone::About> About(const base::Context& ctx, std::string_view fs) const;
  // "core/quit". Only a failure answer is an error: rclone closing the
  // connection as it exits, a refused connection and an ended context all
  // count as success.
  base::Status Quit(const base::Context& ctx) const;
  // "operations/list" of a folder, with its whole tree when recurse is set.
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view fs,
                                        std::string_view remote, bool recurse) const;
  // "operations/stat": the entry, or none when nothing is stored there.
  base::Result<std::optional<Entry>> Stat(const base::Context& ctx, std::string_view fs,
                                          std::string_view remote) const;
  // "operations/copyfile": one file from one remote to another (a local
  // folder's absolute path serves as a remote).
  base::Status CopyFile(const base::Context& ctx, std::string_view src_fs,
                        std::string_view src_remote, std::string_view dst_fs,
                        std::string_view dst_remote) const;
  // "operations/mkdir" and "operations/deletefile".
  base::Status Mkdir(const base::Context& ctx, std::string_view fs, std::string_view remote) const;
  base::Status DeleteFile(const base::Context& ctx, std::string_view fs,
                          std::string_view remote) const;

 private:
  std::string base_;
  std::string socket_;
  std::string user_;
  base::Secret pass_;
  base::HttpClient http_;
};

// A client of the daemon at addr: "unix://" followed by a socket's path
// (every call goes to that socket, to the URL "http://rclone/"), or a TCP
// address host:port. user and pass are sent with every call.
Client NewClient(std::string_view addr, std::string user, base::Secret pass);

}  // namespace zumro::rclone
