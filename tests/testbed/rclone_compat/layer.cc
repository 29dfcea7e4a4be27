/*
 * Answers remote-control calls by passing them to the real rclone or by building the reply from
 * what it reports. Serve is the entry: it loads the faults, applies one set for the method, then
 * picks Queue, SetExpiry or Forward. Queue and SetExpiry go through Vfs, which yields either the
 * cache folders or a finished Reply that ends the call. They share queue_, which must be given the
 * current files before an expiry can be set on one.
 */
#include "testbed/rclone_compat/layer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "base/duration.h"
#include "base/text.h"

namespace zumro::testbed::compat {

namespace {

// Header fields that belong to one connection, or that the HTTP client and
// server write themselves.
bool HopByHop(std::string_view name) {
  // Content-Length has to go because mount/mount's body is encoded anew and may change in length:
  // "5s" becomes 5000000000.
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                             "Keep-Alive", "Expect", "TE", "Upgrade", "Proxy-Connection"}) {
    if (base::HeaderNameEqual(name, h)) return true;
  }
  return false;
}

// Only the keys in these two tables are converted. Sizes such as "CacheMaxSize": "10G" are texts
// too and must stay as they are, so a new duration option has to be added here.
constexpr std::string_view kVfsDurations[] = {"DirCacheTime",      "PollInterval", "CacheMaxAge",
                                              "CachePollInterval", "WriteWait",    "ReadWait",
                                              "WriteBack"};
constexpr std::string_view kMountDurations[] = {"AttrTimeout", "DaemonTimeout", "DaemonWait"};

template <size_t N>
void ConvertDurations(base::Json& opts, const std::string_view (&keys)[N]) {
  if (!opts.is_object()) return;
  for (std::string_view key : keys) {
    auto it = opts.find(key);
    if (it == opts.end() || !it->is_string()) continue;
    // The count is in nanoseconds: "1m30s" is stored as 90000000000.
    if (auto d = base::ParseDuration(it->get<std::string>())) *it = d->count();
  }
}

Reply Encoded(int status, const base::Json& v) {
  auto text = base::EncodeJson(v, {.indent = true, .final_newline = true});
  if (!text) return Reply::Text(500, "rclone-compat: " + text.error().Text() + "\n");
  return Reply::Json(status, *text);
}

// The call's parameters: its JSON object body, {} for an empty one.
base::Result<base::Json> Input(const Request& req) {
  if (base::TrimSpace(req.body).empty()) return base::Json::object();
  auto v = base::ParseJson(req.body);
  if (!v) return base::Fail(base::Wrap(v.error(), "failed to read input JSON"));
  if (!v->is_object()) return base::Fail("failed to read input JSON: not an object");
  return v;
}

// A parameter read the way rclone reads one: a JSON number or a text of it.
template <class T>
base::Result<std::optional<T>> Param(const base::Json& in, std::string_view key) {
  // There are three outcomes: a missing key succeeds with nullopt, a readable value succeeds with
  // that value, and anything else, null included, falls through to the error at the end. The
  // caller decides whether a missing key matters.
  auto it = in.find(key);
  if (it == in.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string() && (*it == "true" || *it == "false")) return *it == "true";
  } else if constexpr (std::is_same_v<T, double>) {
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      const std::string s = it->get<std::string>();
      double v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be used up, so "1.5" is read but "1.5s" and "" are refused.
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return v;
    }
  } else {
    if (it->is_number_integer()) return it->get<T>();
    // Go reads every JSON number as a float: an integral one will do.
    if (it->is_number_float()) {
      double d = it->get<double>();
      // 5.0 gives 5 and 5.5 is refused. The 9e18 bound lies below the int64_t maximum of about
      // 9.22e18, since casting a double beyond that would be undefined.
      if (d == std::trunc(d) && std::abs(d) < 9e18) return static_cast<T>(d);
    }
    if (it->is_string()) {
      const std::string s = it->get<std::string>();
      T v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return v;
    }
  }
  return base::Fail(fmt::format("couldn't parse key \"{}\"", key));
}

// Puts the posed version into a core/version reply.
void PoseVersion(Reply& reply, const Version& posed) {
  auto v = base::ParseJson(reply.body);
  if (!v || !v->is_object()) return;
  // Copied first, because the next line overwrites it.
  if (v->contains("version")) (*v)["compatRealVersion"] = (*v)["version"];
  (*v)["version"] = posed.Text();
  (*v)["decomposed"] = {posed.major, posed.minor, posed.patch};
  (*v)["isBeta"] = false;
  (*v)["isGit"] = false;
  auto text = base::EncodeJson(*v, {.indent = true, .final_newline = true});
  if (!text) return;
  reply.body = std::move(*text);
  reply.headers.Set("Content-Type", "application/json");
}

}  // namespace

void Log(std::string_view line) { fmt::print(stderr, "rclone-compat: {}\n", line); }

Reply RcloneError(int status, std::string_view error, const base::Json& input,
                  std::string_view method) {
  // Callers without parsed parameters pass {}, and whatever is not an object is reported as an
  // empty one, so "input" is an object in each of these replies.
  return Encoded(status, base::Json{{"error", error},
                                    {"input", input.is_object() ? input : base::Json::object()},
                                    {"path", method},
                                    {"status", status}});
}

void DurationsToNanoseconds(base::Json& mount_params) {
  if (!mount_params.is_object()) return;
  if (auto it = mount_params.find("vfsOpt"); it != mount_params.end()) {
    ConvertDurations(*it, kVfsDurations);
  }
  if (auto it = mount_params.find("mountOpt"); it != mount_params.end()) {
    ConvertDurations(*it, kMountDurations);
  }
}

// The faults are kept by reference, so the FaultSource must outlive the Layer.
Layer::Layer(base::Context ctx, LayerOptions opts, const FaultSource& faults)
    : ctx_(std::move(ctx)), opts_(std::move(opts)), faults_(faults) {}

Reply Layer::Serve(const Request& req) {
  const std::string method = req.path.starts_with("/") ? req.path.substr(1) : req.path;
  // Loaded for each call, so a changed file works from the next call on. While the faults cannot
  // be read, calls get a 500.
  auto faults = faults_.Load();
  if (!faults) {
    Log("bad faults: " + faults.error().Text());
    return RcloneError(500, "rclone-compat: bad faults: " + faults.error().Text(), {}, method);
  }
  if (const MethodFault* f = faults->For(method)) {
    // The delay comes first and combines with the rest: with 5 ms and a drop, the connection is
    // held for 5 ms, then dropped. WaitFor returns true when ctx_ ended during the wait.
    if (f->delay > base::Duration::zero() && ctx_.WaitFor(f->delay)) return Reply{.drop = true};
    if (f->drop) return Reply{.drop = true};
    // Status 0 means that no answer is injected: a fault with only a delay goes on to the normal
    // handling below.
    if (f->status != 0) {
      if (f->body) {
        return f->body_is_json ? Reply::Json(f->status, *f->body)
                               : Reply::Text(f->status, *f->body);
      }
      auto in = Input(req);
      return RcloneError(f->status, f->error.value_or("rclone-compat: injected failure"),
                         in ? *in : base::Json::object(), method);
    }
  }

  if ((method == "vfs/queue" || method == "vfs/queue-set-expiry") && opts_.version.HasQueue()) {
    auto in = Input(req);
    if (!in) return RcloneError(400, in.error().Text(), {}, method);
    if (method == "vfs/queue") return Queue(req, *in);
    return SetExpiry(req, *in);
  }
  if (method == "mount/mount" && opts_.version.TextDurations()) {
    // A body that is not a JSON object goes as it is, for the real rclone to refuse.
    if (auto in = Input(req)) {
      DurationsToNanoseconds(*in);
      if (auto body = base::EncodeJson(*in)) return Forward(req, std::move(*body));
    }
  }
  Reply reply = Forward(req, req.body);
  // Other statuses, such as a 401, pass unchanged, since they do not carry a version.
  if (method == "core/version" && reply.status == 200) PoseVersion(reply, opts_.version);
  return reply;
}

Reply Layer::Forward(const Request& req, std::string body) {
  base::HttpRequest out{
      .method = req.method, .url = opts_.real_url + req.target, .body = std::move(body)};
  for (const auto& f : req.headers) {
    // Authorize adds the credentials below; copied here too, they would be sent twice or beside
    // the layer's own.
    if (HopByHop(f.name) || base::HeaderNameEqual(f.name, "Authorization")) continue;
    out.headers.Add(f.name, f.value);
  }
  Authorize(req, out);
  // The real rclone ends its work once its client hangs up: so does the
  // call to it when the layer's own client does.
  auto [call_ctx, cancel] = base::WithCancel(ctx_);
  // call_ctx derives from ctx_, so the call ends at whichever comes first, the layer's stop or the
  // client's hang-up.
  base::Registration gone = req.client.OnDone([cancel] { cancel(); });
  auto resp = http_.Do(call_ctx, out);
  gone.Stop();
  cancel();
  if (!resp) {
    Log(fmt::format("{} {}: {}", req.method, req.target, resp.error().Text()));
    return Reply{.drop = true};
  }
  Reply reply{.status = resp->status, .body = std::move(resp->body)};
  for (const auto& f : resp->headers) {
    if (!HopByHop(f.name)) reply.headers.Add(f.name, f.value);
  }
  return reply;
}

void Layer::Authorize(const Request& req, base::HttpRequest& out) const {
  // With the layer's own credentials the caller's are not sent at all. If neither exists, the call
  // goes out without any and the real rclone decides.
  if (OwnCredentials()) {
    out.basic_auth = opts_.rc_auth;
  } else if (const std::string* auth = req.headers.Find("Authorization")) {
    out.headers.Add("Authorization", *auth);
  }
}

base::Result<base::HttpResponse> Layer::CallReal(const Request& req, std::string_view method,
                                                 const base::Json& in) {
  auto body = base::EncodeJson(in);
  if (!body) return base::Fail(body.error());
  base::HttpRequest out{.method = "POST",
                        .url = opts_.real_url + "/" + std::string(method),
                        .body = std::move(*body)};
  out.headers.Add("Content-Type", "application/json");
  Authorize(req, out);
  return http_.Do(ctx_, out);
}

std::variant<Layer::VfsInfo, Reply> Layer::Vfs(const Request& req, std::string_view method,
                                               const base::Json& in) {
  base::Json stats_in = base::Json::object();
  // Only "fs" is passed on: "id" and "expiry" are parameters of the method being answered, not of
  // vfs/stats.
  if (auto it = in.find("fs"); it != in.end()) stats_in["fs"] = *it;
  auto resp = CallReal(req, "vfs/stats", stats_in);
  if (!resp) {
    Log(fmt::format("{}: vfs/stats: {}", method, resp.error().Text()));
    return Reply{.drop = true};
  }
  // Parsed before the status is looked at, because a failure's body is used as well: its "path"
  // and "input" are rewritten to those of the client's own call.
  auto stats = base::ParseJson(resp->body);
  if (resp->status != 200) {
    // The real rclone's failure, as if this method had failed so.
    if (stats && stats->is_object() && stats->contains("path")) {
      (*stats)["path"] = method;
      (*stats)["input"] = in;
      Reply r = Encoded(resp->status, *stats);
      return r;
    }
    return Reply{.status = resp->status, .headers = resp->headers, .body = resp->body};
  }
  if (!stats)
    return RcloneError(500, "rclone-compat: vfs/stats: " + stats.error().Text(), in, method);
  VfsInfo info;
  const base::Json& cache = (*stats)["diskCache"];
  // A missing "diskCache" reads as null, so a VFS without a cache and one that reports no metadata
  // folder end in the same error.
  if (!cache.is_object() || !cache.contains("pathMeta") || !cache["pathMeta"].is_string()) {
    return RcloneError(500, "VFS not caching", in, method);
  }
  info.meta_root = cache["pathMeta"].get<std::string>();
  if (cache.contains("path") && cache["path"].is_string()) {
    info.data_root = cache["path"].get<std::string>();
  }
  const base::Json& opt = (*stats)["opt"];
  // An absent or non-integer value leaves write_back at 0; 5000000000 is read as 5 seconds.
  if (opt.is_object() && opt.contains("WriteBack") && opt["WriteBack"].is_number_integer()) {
    info.write_back = base::Duration(opt["WriteBack"].get<int64_t>());
  }
  return info;
}

Reply Layer::Queue(const Request& req, const base::Json& in) {
  auto vfs = Vfs(req, "vfs/queue", in);
  if (auto* r = std::get_if<Reply>(&vfs)) return std::move(*r);
  const VfsInfo& info = std::get<VfsInfo>(vfs);
  std::set<std::string> transferring;
  // This call is optional: if it fails or its body is not JSON, the set stays empty and the queue
  // is still answered.
  if (auto core = CallReal(req, "core/stats", base::Json::object()); core && core->status == 200) {
    if (auto stats = base::ParseJson(core->body)) transferring = TransferringNames(*stats);
  }
  const std::vector<DirtyFile> dirty =
      ReadDirtyFiles(info.meta_root, info.data_root, OpenFiles(opts_.real_pid));
  base::Json items =
      queue_.Items(info.meta_root, dirty, transferring, info.write_back, base::Now());
  return Encoded(200, base::Json{{"queue", std::move(items)}});
}

Reply Layer::SetExpiry(const Request& req, const base::Json& in) {
  constexpr std::string_view kMethod = "vfs/queue-set-expiry";
  auto id = Param<int64_t>(in, "id");
  auto expiry = Param<double>(in, "expiry");
  // Before 1.69 rclone does not read "relative".
  auto relative = opts_.version.RelativeExpiry() ? Param<bool>(in, "relative")
                                                 : base::Result<std::optional<bool>>(std::nullopt);
  // Unreadable values are reported before missing ones: {"id": "x"} fails on parsing "id", not on
  // the absent "expiry".
  for (const auto* err : {id ? nullptr : &id.error(), expiry ? nullptr : &expiry.error(),
                          relative ? nullptr : &relative.error()}) {
    if (err != nullptr) return RcloneError(400, err->Text(), in, kMethod);
  }
  for (auto [key, present] : {std::pair{"id", id->has_value()}, {"expiry", expiry->has_value()}}) {
    if (!present)
      return RcloneError(400, fmt::format("Didn't find key \"{}\" in input", key), in, kMethod);
  }
  auto vfs = Vfs(req, kMethod, in);
  if (auto* r = std::get_if<Reply>(&vfs)) return std::move(*r);
  const VfsInfo& info = std::get<VfsInfo>(vfs);
  // One instant serves both steps below. The list that Items returns is not used: the call is made
  // so that queue_ knows the current files before SetExpiry looks up the id.
  const base::Time now = base::Now();
  // The ids of the files queued now.
  queue_.Items(info.meta_root,
               ReadDirtyFiles(info.meta_root, info.data_root, OpenFiles(opts_.real_pid)), {},
               info.write_back, now);
  // The double dereference opens the Result, then the optional; both were checked above. A missing
  // "relative" counts as false.
  if (!queue_.SetExpiry(info.meta_root, **id, **expiry, relative->value_or(false), now)) {
    return RcloneError(500, "id not found in queue", in, kMethod);
  }
  return Encoded(200, base::Json::object());
}

}  // namespace zumro::testbed::compat
