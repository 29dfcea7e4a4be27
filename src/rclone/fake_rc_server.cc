/*
 * Answers HTTP requests in tests as rclone's remote control would, from a table of handlers keyed
 * by method. Fixed answers are wrapped as handlers too, so Serve has a single path: check the
 * credentials, parse the parameters, log the call, then run the handler. mu_ guards the
 * credentials, the table and the log, because tests script and inspect them while the server's
 * threads are serving. cv_ wakes tests that wait for a call to be logged.
 */
#include "rclone/fake_rc_server.h"

#include <fmt/format.h>

#include <utility>

#include "testbed/release_feed.h"

namespace zumro::rclone {
namespace {

testbed::Reply JsonReply(int status, const base::Json& v) {
  // An answer that cannot be encoded reaches the client as a plain 500 reply with the reason, so
  // the test sees why.
  auto text = base::EncodeJson(v, {.indent = true, .final_newline = true});
  if (!text) return testbed::Reply::Text(500, "fake rc server: " + text.error().Text());
  return testbed::Reply::Json(status, std::move(*text));
}

}  // namespace

FakeRcServer::FakeRcServer() {
  http_.HandlePrefix("", "/", [this](const testbed::Request& req) { return Serve(req); });
}

// The handler registered in the constructor holds this, so serving has to end before any member is
// destroyed.
FakeRcServer::~FakeRcServer() { http_.Stop(); }

base::Status FakeRcServer::ListenUnix(const std::string& path) { return http_.ListenUnix(path); }

base::Status FakeRcServer::ListenTcp() { return http_.ListenTcp(); }

std::string FakeRcServer::Addr() const {
  if (!http_.SocketPath().empty()) return "unix://" + http_.SocketPath();
  return fmt::format("127.0.0.1:{}", http_.Port());
}

Client FakeRcServer::NewClient() const {
  // The client takes the credentials of this moment; after a later SetAuth it is refused and a new
  // one must be made.
  std::lock_guard lock(mu_);
  return rclone::NewClient(Addr(), user_, base::Secret(pass_));
}

void FakeRcServer::SetAuth(std::string user, std::string pass) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
  pass_ = std::move(pass);
}

std::string FakeRcServer::User() const {
  std::lock_guard lock(mu_);
  return user_;
}

std::string FakeRcServer::Pass() const {
  std::lock_guard lock(mu_);
  return pass_;
}

void FakeRcServer::Answer(const std::string& method, base::Json reply) {
  Handle(method, [reply = std::move(reply)](const base::Json&) { return Ok(reply); });
}

void FakeRcServer::AnswerError(const std::string& method, int status, std::string text) {
  Handle(method, [method, status, text = std::move(text)](const base::Json& params) {
    return ErrorRecord(method, status, text, params);
  });
}

void FakeRcServer::AnswerReply(const std::string& method, testbed::Reply reply) {
  Handle(method, [reply = std::move(reply)](const base::Json&) { return reply; });
}

void FakeRcServer::Handle(const std::string& method, Handler handler) {
  // Shared ownership lets Serve go on using a handler outside the lock even if it is replaced or
  // forgotten meanwhile.
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mu_);
  handlers_[method] = std::move(h);
}

void FakeRcServer::Forget(const std::string& method) {
  std::lock_guard lock(mu_);
  handlers_.erase(method);
}

void FakeRcServer::AnswerQueue(const std::vector<QueueItem>& items) {
  base::Json queue = base::Json::array();
  for (const QueueItem& item : items) queue.push_back(ToJson(item));
  Answer("vfs/queue", base::Json{{"queue", std::move(queue)}});
}

void FakeRcServer::AnswerMounts(const std::vector<ActiveMount>& mounts) {
  base::Json list = base::Json::array();
  for (const ActiveMount& m : mounts) list.push_back(ToJson(m));
  Answer("mount/listmounts", base::Json{{"mountPoints", std::move(list)}});
}

void FakeRcServer::AnswerStats(const VFSStats& stats) { Answer("vfs/stats", ToJson(stats)); }

testbed::Reply FakeRcServer::Ok(const base::Json& reply) { return JsonReply(200, reply); }

testbed::Reply FakeRcServer::ErrorRecord(std::string_view method, int status, std::string_view text,
                                         const base::Json& input) {
  base::Json record = base::Json::object();
  record["error"] = text;
  record["input"] = input.is_null() ? base::Json::object() : input;
  record["path"] = method;
  record["status"] = status;
  return JsonReply(status, record);
}

testbed::Reply FakeRcServer::Serve(const testbed::Request& req) {
  // The path "/vfs/queue" names the method "vfs/queue".
  std::string method = req.path.starts_with('/') ? req.path.substr(1) : req.path;
  std::shared_ptr<const Handler> handler;
  base::Json params = base::Json::object();
  {
    std::lock_guard lock(mu_);
    // Both this refusal and the 400 below return before the call is logged, so neither shows up in
    // Calls, Params or Methods.
    if (req.Header("Authorization") != "Basic " + testbed::Base64(user_ + ":" + pass_)) {
      return testbed::Reply::Text(401, "Unauthorized\n");
    }
    if (!req.body.empty()) {
      auto v = base::ParseJson(req.body);
      if (!v || !v->is_object()) {
        std::string why = v ? "not an object" : v.error().Text();
        return ErrorRecord(method, 400, "failed to read input JSON: " + why, params);
      }
      params = std::move(*v);
    }
    // Logged before the handler is looked up and run: unscripted methods count as well, and a
    // client that has its answer can rely on the call being in the log.
    calls_.push_back(CallRecord{.method = method, .params = params});
    if (auto it = handlers_.find(method); it != handlers_.end()) handler = it->second;
  }
  cv_.notify_all();
  if (!handler) {
    return ErrorRecord(method, 404, "couldn't find method \"" + method + "\"", params);
  }
  // Runs without the lock, so a handler may call this object's own methods, which lock mu_ again,
  // and a slow one does not hold up other calls.
  return (*handler)(params);
}

int FakeRcServer::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const CallRecord& c : calls_) n += c.method == method ? 1 : 0;
  return n;
}

std::vector<base::Json> FakeRcServer::Params(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<base::Json> out;
  for (const CallRecord& c : calls_) {
    if (c.method == method) out.push_back(c.params);
  }
  return out;
}

std::vector<std::string> FakeRcServer::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const CallRecord& c : calls_) out.push_back(c.method);
  return out;
}

bool FakeRcServer::WaitForCalls(std::string_view method, int n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // The count covers the whole log, not just calls made since the wait began. With two calls
  // logged, waiting for 2 returns at once, while waiting for 3 needs one more.
  return cv_.wait_for(lock, timeout, [&] {
    int count = 0;
    for (const CallRecord& c : calls_) count += c.method == method ? 1 : 0;
    return count >= n;
  });
}

}  // namespace zumro::rclone
