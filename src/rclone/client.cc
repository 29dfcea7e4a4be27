#include "rclone/client.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "version/version.h"

namespace zumro::rclone {
namespace {

constexpr std::string_view kUnixPrefix = "unix://";
constexpr base::JsonReadOptions kGoDecoding{.fold_case = true};

// The expiry that makes a queued upload due at once: far in the past.
constexpr int64_t kExpireNow = -1000000000;

// The parameter object with "fs" when it is set.
base::Json FsParams(std::string_view fs) {
  base::Json p = base::Json::object();
  base::SetIfNotEmpty(p, "fs", fs);
  return p;
}

// "fs" and "remote", both always sent.
base::Json RemoteParams(std::string_view fs, std::string_view remote) {
  base::Json p = base::Json::object();
  p["fs"] = fs;
  p["remote"] = remote;
  return p;
}

// rclone's text of a failure answer: its "error" member, else the whole
// body without surrounding white space.
std::string FailureText(std::string_view body) {
  std::string text;
  if (auto v = base::ParseJson(body); v && v->is_object()) {
    base::JsonReader r(*v, kGoDecoding);
    if (!r.Read("error", text).status()) text.clear();
  }
  if (text.empty()) text = std::string(base::TrimSpace(body));
  return text;
}

// Calls method with params and decodes the whole answer as a T.
template <class T>
base::Result<T> CallFor(const Client& rc, const base::Context& ctx, std::string_view method,
                        const base::Json& params) {
  base::Json reply;
  if (auto st = rc.Call(ctx, method, params, &reply); !st) return base::Fail(st.error());
  T out;
  if (auto st = DecodeJson(reply, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

std::string Error::Text() const { return fmt::format("rclone {}: {}", method, msg); }

base::Error MakeError(std::string method, int status, std::string msg) {
  Error e{.method = std::move(method), .status = status, .msg = std::move(msg)};
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

bool IsNoVFS(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->method.starts_with("vfs/") &&
         e->msg.find("no VFS active") != std::string::npos;
}

Client::Client(std::string_view addr, std::string user, base::Secret pass)
    : user_(std::move(user)), pass_(std::move(pass)), http_({.max_idle_connections = 4}) {
  if (addr.starts_with(kUnixPrefix)) {
    base_ = "http://rclone/";
    socket_ = std::string(addr.substr(kUnixPrefix.size()));
  } else {
    base_ = fmt::format("http://{}/", addr);
  }
}

Client NewClient(std::string_view addr, std::string user, base::Secret pass) {
  return Client(addr, std::move(user), std::move(pass));
}

base::Status Client::Call(const base::Context& ctx, std::string_view method,
                          const base::Json& params, base::Json* reply) const {
  std::string body = "{}";
  if (!params.is_null()) {
    auto encoded = base::EncodeJson(params);
    if (!encoded) return base::Fail(encoded.error());
    body = std::move(*encoded);
  }

  base::HttpRequest req{
      .method = "POST",
      .url = base_ + std::string(method),
      .body = std::move(body),
      .user_agent = version::UserAgent(),
      .unix_socket = socket_,
      .basic_auth = base::HttpBasicAuth{.user = user_, .password = pass_.Reveal()},
      .max_body = kMaxReply,
  };
  req.headers.Add("Content-Type", "application/json");
  auto resp = http_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());

  if (resp->status != 200) {
    return base::Fail(MakeError(std::string(method), resp->status, FailureText(resp->body)));
  }
  if (reply != nullptr) {
    auto v = base::ParseJson(resp->body);
    if (!v) return base::Fail(v.error());
    *reply = std::move(*v);
  }
  return {};
}

base::Result<std::string> Client::Version(const base::Context& ctx) const {
  base::Json reply;
  if (auto st = Call(ctx, "core/version", nullptr, &reply); !st) return base::Fail(st.error());
  std::string version;
  base::JsonReader r(reply, kGoDecoding);
  if (!r.Read("version", version).status()) return base::Fail(r.status().error());
  return version;
}

base::Result<std::string> Client::Mount(const base::Context& ctx, const MountRequest& req) const {
  base::Json reply;
  if (auto st = Call(ctx, "mount/mount", req.Params(), &reply); !st) {
    return base::Fail(st.error());
  }
  std::string mount_point;
  base::JsonReader r(reply, kGoDecoding);
  if (!r.Read("mountPoint", mount_point).status()) return base::Fail(r.status().error());
  if (mount_point.empty()) mount_point = req.mount_point;
  return mount_point;
}

base::Status Client::Unmount(const base::Context& ctx, std::string_view mount_point) const {
  base::Json p = base::Json::object();
  p["mountPoint"] = mount_point;
  return Call(ctx, "mount/unmount", p);
}

base::Status Client::UnmountAll(const base::Context& ctx) const {
  return Call(ctx, "mount/unmountall");
}

base::Result<std::vector<ActiveMount>> Client::ListMounts(const base::Context& ctx) const {
  base::Json reply;
  if (auto st = Call(ctx, "mount/listmounts", nullptr, &reply); !st) {
    return base::Fail(st.error());
  }
  std::vector<ActiveMount> mounts;
  base::JsonReader r(reply, kGoDecoding);
  if (!r.Read("mountPoints", mounts).status()) return base::Fail(r.status().error());
  return mounts;
}

base::Result<std::vector<QueueItem>> Client::Queue(const base::Context& ctx,
                                                   std::string_view fs) const {
  base::Json reply;
  if (auto st = Call(ctx, "vfs/queue", FsParams(fs), &reply); !st) return base::Fail(st.error());
  std::vector<QueueItem> queue;
  base::JsonReader r(reply, kGoDecoding);
  if (!r.Read("queue", queue).status()) return base::Fail(r.status().error());
  return queue;
}

base::Status Client::Expedite(const base::Context& ctx, std::string_view fs, int64_t id) const {
  base::Json p = FsParams(fs);
  p["id"] = id;
  p["expiry"] = kExpireNow;
  return Call(ctx, "vfs/queue-set-expiry", p);
}

base::Result<VFSStats> Client::VFSStats(const base::Context& ctx, std::string_view fs) const {
  return CallFor<rclone::VFSStats>(*this, ctx, "vfs/stats", FsParams(fs));
}

base::Result<int> Client::Transferring(const base::Context& ctx) const {
  base::Json reply;
  if (auto st = Call(ctx, "core/stats", nullptr, &reply); !st) return base::Fail(st.error());
  int count = 0;
  base::JsonReader r(reply, kGoDecoding);
  r.ReadWith("transferring", [&count](const base::Json& v) -> base::Status {
    // Only counted: what each transfer says is not used.
    if (!v.is_array()) {
      return base::Fail(fmt::format("cannot unmarshal {} into array", base::JsonTypeName(v)));
    }
    count = static_cast<int>(v.size());
    return {};
  });
  if (!r.status()) return base::Fail(r.status().error());
  return count;
}

base::Status Client::Refresh(const base::Context& ctx, std::string_view fs, bool recursive) const {
  return RefreshDir(ctx, fs, "", recursive);
}

base::Status Client::RefreshDir(const base::Context& ctx, std::string_view fs, std::string_view dir,
                                bool recursive) const {
  constexpr std::string_view kMethod = "vfs/refresh";
  base::Json p = FsParams(fs);
  base::SetIfNotEmpty(p, "dir", dir);
  if (recursive) p["recursive"] = "true";
  base::Json reply;
  if (auto st = Call(ctx, kMethod, p, &reply); !st) return st;

  // "result" maps each folder to "OK" or to what went wrong there.
  std::vector<std::pair<std::string, std::string>> failed;
  base::JsonReader r(reply, kGoDecoding);
  r.ReadWith("result", [&failed](const base::Json& v) -> base::Status {
    if (!v.is_object()) {
      return base::Fail(fmt::format("cannot unmarshal {} into map", base::JsonTypeName(v)));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string status;
      if (auto st = base::DecodeJson(it.value(), status); !st) {
        return base::Fail(base::Wrap(st.error(), fmt::format("key {}", base::Quote(it.key()))));
      }
      if (status != "OK") failed.emplace_back(it.key(), std::move(status));
    }
    return {};
  });
  if (!r.status()) return r.status();
  if (failed.empty()) return {};
  const auto& [folder, status] = failed.front();
  return base::Fail(
      MakeError(std::string(kMethod), 200, fmt::format("{}: {}", base::Quote(folder), status)));
}

base::Result<FsInfo> Client::FsInfo(const base::Context& ctx, std::string_view fs) const {
  base::Json p = base::Json::object();
  p["fs"] = fs;
  return CallFor<rclone::FsInfo>(*this, ctx, "operations/fsinfo", p);
}

base::Result<About> Client::About(const base::Context& ctx, std::string_view fs) const {
  base::Json p = base::Json::object();
  p["fs"] = fs;
  return CallFor<rclone::About>(*this, ctx, "operations/about", p);
}

base::Status Client::Quit(const base::Context& ctx) const {
  auto st = Call(ctx, "core/quit");
  // rclone may close the connection as it exits, or be gone already: only
  // its own refusal means it is still running.
  if (!st && base::As<Error>(st.error()) != nullptr) return st;
  return {};
}

base::Result<std::vector<Entry>> Client::List(const base::Context& ctx, std::string_view fs,
                                              std::string_view remote, bool recurse) const {
  base::Json p = RemoteParams(fs, remote);
  p["opt"] = {{"recurse", recurse}, {"noModTime", false}};
  base::Json reply;
  if (auto st = Call(ctx, "operations/list", p, &reply); !st) return base::Fail(st.error());
  std::vector<Entry> entries;
  base::JsonReader r(reply, kGoDecoding);
  if (!r.Read("list", entries).status()) return base::Fail(r.status().error());
  return entries;
}

base::Result<std::optional<Entry>> Client::Stat(const base::Context& ctx, std::string_view fs,
                                                std::string_view remote) const {
  base::Json reply;
  if (auto st = Call(ctx, "operations/stat", RemoteParams(fs, remote), &reply); !st) {
    return base::Fail(st.error());
  }
  std::optional<Entry> item;
  base::JsonReader r(reply, kGoDecoding);
  r.ReadWith("item", [&item](const base::Json& v) {
    Entry e;
    auto st = DecodeJson(v, e);
    if (st) item = std::move(e);
    return st;
  });
  if (!r.status()) return base::Fail(r.status().error());
  return item;
}

base::Status Client::CopyFile(const base::Context& ctx, std::string_view src_fs,
                              std::string_view src_remote, std::string_view dst_fs,
                              std::string_view dst_remote) const {
  base::Json p = base::Json::object();
  p["srcFs"] = src_fs;
  p["srcRemote"] = src_remote;
  p["dstFs"] = dst_fs;
  p["dstRemote"] = dst_remote;
  return Call(ctx, "operations/copyfile", p);
}

base::Status Client::Mkdir(const base::Context& ctx, std::string_view fs,
                           std::string_view remote) const {
  return Call(ctx, "operations/mkdir", RemoteParams(fs, remote));
}

base::Status Client::DeleteFile(const base::Context& ctx, std::string_view fs,
                                std::string_view remote) const {
  return Call(ctx, "operations/deletefile", RemoteParams(fs, remote));
}

}  // namespace zumro::rclone
