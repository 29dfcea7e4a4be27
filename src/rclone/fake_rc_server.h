// A stand-in for rclone's remote-control server in tests, on a unix socket or
// loopback TCP.
//
// Each method answers what the test scripted: JSON with status 200, one of
// rclone's error records, any testbed::Reply (a dropped connection, a stall,
// a delay, raw text), or a handler's answer made per call from the call's
// parameters. A method nothing was scripted for answers 404 as rclone does
// ("couldn't find method"). Every call must carry the server's basic
// authentication, else it is answered 401 "Unauthorized" and not counted.
// Calls are counted and their parameters kept, per method and in order.
//
//   rclone::FakeRcServer rc;
//   ASSERT_TRUE(rc.ListenUnix(dir + "/rc.sock"));
//   rc.AnswerQueue({{.name = "a.txt", .id = 7, .size = 3}});
//   rc.AnswerError("vfs/stats", 500, rclone::FakeRcServer::kNoVFSText);
//   rclone::Client client = rc.NewClient();
//   ... code under test ...
//   EXPECT_EQ(rc.Calls("vfs/queue-set-expiry"), 1);
//   EXPECT_EQ(rc.Params("vfs/queue-set-expiry").at(0)["id"], 7);
//
// Thread-safe: answers may be scripted and the record read from any thread
// while the server runs; handlers run on the server's connection threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "rclone/client.h"
#include "rclone/records.h"
#include "testbed/http_server.h"

namespace zumro::rclone {

class FakeRcServer {
 public:
  // Makes the answer to one call from its parameters (an empty object when
  // the call sent none).
  using Handler = std::function<testbed::Reply(const base::Json& params)>;

  // What rclone answers (with status 500) to a "vfs/" method while nothing is
  // mounted.
  static constexpr std::string_view kNoVFSText = R"(no VFS active and "fs" parameter not supplied)";

  // A server that checks the user "rc-user" and the password "rc-pass".
  FakeRcServer();
  ~FakeRcServer();
  FakeRcServer(const FakeRcServer&) = delete;
  FakeRcServer& operator=(const FakeRcServer&) = delete;

  base::Status ListenUnix(const std::string& path);
  base::Status ListenTcp();

  // The address to give NewClient: "unix://" and the socket's path, or
  // "127.0.0.1:" and the port.
  std::string Addr() const;
  // A client of this server that sends the credentials it checks.
  Client NewClient() const;

  // The credentials every call must carry from now on.
  void SetAuth(std::string user, std::string pass);
  std::string User() const;
  std::string Pass() const;

  // Scripts a method's answer, replacing what it answered before.
  // JSON with status 200:
  void Answer(const std::string& method, base::Json reply);
  // rclone's error record {"error", "input", "path", "status"}:
  void AnswerError(const std::string& method, int status, std::string text);
  // A reply as it is:
  void AnswerReply(const std::string& method, testbed::Reply reply);
  // Made per call:
  void Handle(const std::string& method, Handler handler);
  // Forgets what a method answers; it answers 404 again.
  void Forget(const std::string& method);

  // Common answers: "vfs/queue" with these items, "mount/listmounts" with
  // these mounts, "vfs/stats" with these counts.
  void AnswerQueue(const std::vector<QueueItem>& items);
  void AnswerMounts(const std::vector<ActiveMount>& mounts);
  void AnswerStats(const VFSStats& stats);

  // Replies for handlers: JSON with status 200, and rclone's error record.
  static testbed::Reply Ok(const base::Json& reply);
  static testbed::Reply ErrorRecord(std::string_view method, int status, std::string_view text,
                                    const base::Json& input);

  // How often a method was called (with the right credentials).
  int Calls(std::string_view method) const;
  // The parameters of each of its calls, oldest first.
  std::vector<base::Json> Params(std::string_view method) const;
  // The methods of every counted call, oldest first.
  std::vector<std::string> Methods() const;
  // Waits until a method has been called n times; false when timeout passes.
  bool WaitForCalls(std::string_view method, int n, base::Duration timeout) const;

  // Lets stalled replies be answered.
  void Release() { http_.Release(); }
  // The HTTP server itself, with its log of every request as it came.
  testbed::HttpServer& Http() { return http_; }
  // Closes the server (see testbed::HttpServer::Stop).
  void Stop() { http_.Stop(); }

 private:
  struct CallRecord {
    std::string method;
    base::Json params;
  };

  testbed::Reply Serve(const testbed::Request& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string user_ = "rc-user";
  std::string pass_ = "rc-pass";
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> handlers_;
  std::vector<CallRecord> calls_;
  // Last: stopped (and its threads joined) before the rest goes.
  testbed::HttpServer http_;
};

}  // namespace zumro::rclone
