/*
 * Turns each operation of the engine into one HTTP request over the control socket and its reply
 * into a value or an error. Every public operation builds its JSON body, if it has one, and goes
 * through Client::Do, which encodes, sends, checks the status and hands a 200 body to the
 * operation's decoder. Replies with another status pass through ReplyError. Operations that return
 * data let the decoder fill a local variable, which they return only if Do succeeded. Dial probes
 * the socket first; the constructor does not.
 */
#include "ipc/client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/errors.h"
#include "ipc/listener.h"

namespace zumro::ipc {
namespace {

// Connections kept open between calls.
constexpr size_t kKeptConnections = 4;

// The error that a non-200 reply stands for.
base::Error ReplyError(int status, const std::string& body) {
  // Each step that fails, be it the parse, the record or an empty sentence, falls through to the
  // text with the status at the end. A 404 in plain text thus gives "Zumro Drive returned HTTP
  // 404".
  if (base::Result<base::Json> v = base::ParseJson(body)) {
    if (base::Result<ApiError> rec = ApiError::FromJson(*v)) {
      // The code is looked at before the sentence: the error is rebuilt from the counts, so that
      // callers can find it by type, and the reply's own sentence is dropped.
      if (rec->code == kPendingUploadsCode) {
        return agent::PendingUploadsError(rec->files, rec->bytes);
      }
      // A record without a sentence says nothing: the status says more.
      if (!rec->error.empty()) return base::Error(rec->error);
    }
  }
  return base::Error(fmt::format("Zumro Drive returned HTTP {}", status));
}

// T::FromJson's value of v, stored in out.
template <class T>
base::Status DecodeInto(const base::Json& v, T& out) {
  // Decoded into a temporary first, so out keeps its former value when decoding fails.
  base::Result<T> r = T::FromJson(v);
  if (!r) return base::Fail(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace

// http_ is initialized from socket_, not from the parameter, which has been moved from by then.
// This relies on socket_ being declared before http_ in the class.
Client::Client(std::string socket_path)
    : socket_(std::move(socket_path)), http_(socket_, kKeptConnections) {}

base::Result<Client> Dial(const std::string& path) {
  // The reason for the silence is not kept: a missing socket and an engine that does not answer
  // within the second give the same error. The answer holds for this moment only, so later calls
  // can still fail to connect.
  if (!Answers(path, std::chrono::seconds(1))) return base::Fail(kErrNotRunning);
  return Client(path);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const base::Json* body, const Decode& decode) const {
  std::string text;
  if (body != nullptr) {
    // A body that cannot be encoded ends the call before anything is sent.
    base::Result<std::string> encoded = base::EncodeJson(*body);
    if (!encoded) return base::Fail(encoded.error());
    text = std::move(*encoded);
  }
  base::Result<SocketReply> resp = http_.Do(ctx, method, path, text);
  if (!resp) return base::Fail(resp.error());
  // Exactly 200 counts as success; another 2xx status would be treated as an error too.
  if (resp->status != 200) return base::Fail(ReplyError(resp->status, resp->body));
  // Without a decoder the body is not even parsed, so an empty or non-JSON 200 reply is a success.
  if (!decode) return {};
  base::Result<base::Json> v = base::ParseJson(resp->body);
  if (!v) return base::Fail(v.error());
  return decode(*v);
}

base::Result<agent::Status> Client::Status(const base::Context& ctx) const {
  agent::Status out;
  base::Status st = Do(ctx, "GET", "/v1/status", nullptr,
                       [&out](const base::Json& v) { return DecodeInto(v, out); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<rclone::QueueItem>> Client::Pending(const base::Context& ctx) const {
  std::vector<rclone::QueueItem> out;
  base::Status st = Do(ctx, "GET", "/v1/pending", nullptr, [&out](const base::Json& v) {
    return base::DecodeJsonArray(v, out, [](const base::Json& e, rclone::QueueItem& item) {
      return rclone::DecodeJson(e, item);
    });
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::Login(const base::Context& ctx, std::string_view email,
                           const base::Secret& password, std::string_view mount_point) const {
  base::Json body = base::Json::object();
  // The keys are encoded in the order they are set here, and client_test.cc compares the body as
  // text, so reordering these lines breaks it.
  body["Email"] = std::string(email);
  // The request needs the plain password, so it leaves its Secret here and is held as ordinary
  // text in body and in the encoded request until the call ends.
  body["Password"] = password.Reveal();
  body["MountPoint"] = std::string(mount_point);
  return Do(ctx, "POST", "/v1/login", &body, nullptr);
}

base::Status Client::Mount(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/mount", nullptr, nullptr);
}

base::Status Client::Unmount(const base::Context& ctx, bool force) const {
  base::Json body = {{"Force", force}};
  return Do(ctx, "POST", "/v1/unmount", &body, nullptr);
}

base::Status Client::Logout(const base::Context& ctx, bool discard) const {
  base::Json body = {{"Discard", discard}};
  return Do(ctx, "POST", "/v1/logout", &body, nullptr);
}

base::Result<int64_t> Client::Flush(const base::Context& ctx) const {
  int64_t started = 0;
  base::Status st = Do(ctx, "POST", "/v1/flush", nullptr, [&started](const base::Json& v) {
    // The one value is read straight from the reply object. Folding case lets "STARTED" match as
    // well; a value of the wrong type, such as the string "3", is an error.
    base::JsonReader r(v, {.fold_case = true});
    return r.Read("started", started).status();
  });
  if (!st) return base::Fail(st.error());
  return started;
}

base::Result<std::vector<agent::PinStatus>> Client::Pinned(const base::Context& ctx) const {
  std::vector<agent::PinStatus> out;
  base::Status st = Do(ctx, "GET", "/v1/pinned", nullptr, [&out](const base::Json& v) {
    // The template argument is spelled out because the function is passed on by name, not called
    // here with arguments to deduce it from.
    return base::DecodeJsonArray(v, out, DecodeInto<agent::PinStatus>);
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<agent::PinStatus> Client::Pin(const base::Context& ctx, std::string_view path) const {
  base::Json body = {{"Path", std::string(path)}};
  agent::PinStatus out;
  base::Status st =
      Do(ctx, "POST", "/v1/pin", &body, [&out](const base::Json& v) { return DecodeInto(v, out); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::Unpin(const base::Context& ctx, std::string_view path) const {
  base::Json body = {{"Path", std::string(path)}};
  return Do(ctx, "POST", "/v1/unpin", &body, nullptr);
}

base::Result<ModeInfo> Client::Mode(const base::Context& ctx) const {
  ModeInfo out;
  base::Status st = Do(ctx, "GET", "/v1/mode", nullptr,
                       [&out](const base::Json& v) { return DecodeInto(v, out); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::SetMode(const base::Context& ctx, std::string_view mode) const {
  base::Json body = {{"Mode", std::string(mode)}};
  return Do(ctx, "POST", "/v1/mode", &body, nullptr);
}

base::Status Client::Refresh(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/refresh", nullptr, nullptr);
}

base::Status Client::Show(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/show", nullptr, nullptr);
}

base::Status Client::Notify(const base::Context& ctx, std::string_view message) const {
  base::Json body = {{"Message", std::string(message)}};
  return Do(ctx, "POST", "/v1/notify", &body, nullptr);
}

base::Status Client::Quit(const base::Context& ctx, bool force) const {
  base::Json body = {{"Force", force}};
  return Do(ctx, "POST", "/v1/quit", &body, nullptr);
}

}  // namespace zumro::ipc
