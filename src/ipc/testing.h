// For the tests of this module only: a control server with a FakeEngine on
// a socket in a fresh folder, and plain requests to it.
//
//   ipc::TestServer server;
//   server.engine.SetError("mount", base::Error("no"));
//   auto resp = server.Send("POST", "/v1/mount");
//   EXPECT_EQ(resp.status, 500);
//
// Thread-safe as far as its parts are: the engine and the hook log may be
// used while requests run.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/process.h"
#include "base/testing.h"
#include "ipc/fake_engine.h"
#include "ipc/listener.h"
#include "ipc/server.h"

namespace zumro::ipc {

class TestServer {
 public:
  struct Options {
    // Give the host the show, notify and quit hooks (logged in HookCalls).
    bool hooks = false;
    // What the quit hook returns.
    base::Status quit_result{};
    // Run by the quit hook after logging it (the host starting its stop).
    std::function<void()> on_quit{};
    ServeOptions serve{};
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options) : options_(std::move(options)) {
    socket_ = dir_.Join("control.sock");
    auto listener = Listen(socket_);
    if (!listener) {
      ADD_FAILURE() << "listen: " << listener.error().Text();
      return;
    }
    listener_ = std::move(*listener);
    host_.agent = &engine;
    if (options_.hooks) {
      host_.show = [this] { LogHook("show"); };
      host_.notify = [this](const std::string& m) { LogHook("notify " + m); };
      host_.quit = [this](bool force) {
        LogHook(force ? "quit force=true" : "quit force=false");
        if (options_.on_quit) options_.on_quit();
        return options_.quit_result;
      };
    }
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::jthread([this] { result_ = Serve(ctx_, listener_, host_, options_.serve); });
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  FakeEngine engine;

  const std::string& Socket() const { return socket_; }
  const base::testing::TempDir& Dir() const { return dir_; }

  // Ends the serving context without waiting.
  void Cancel() { cancel_(); }
  // Ends the serving context and waits for Serve; its result.
  base::Status Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // One request on a connection of its own.
  base::HttpResponse Send(const std::string& method, const std::string& path,
                          const std::string& body = "") const {
    base::HttpClient http;
    auto resp = http.Do(
        base::Context::Background(),
        {.method = method, .url = "http://localhost" + path, .body = body, .unix_socket = socket_});
    EXPECT_TRUE(resp.has_value()) << method << " " << path << ": "
                                  << base::testing::ResultText(resp);
    return resp ? *resp : base::HttpResponse{};
  }

  std::vector<std::string> HookCalls() const {
    std::lock_guard lock(mu_);
    return hook_calls_;
  }

 private:
  void LogHook(std::string call) {
    std::lock_guard lock(mu_);
    hook_calls_.push_back(std::move(call));
  }

  Options options_;
  base::testing::TempDir dir_{"zumro-ipc-"};
  std::string socket_;
  Listener listener_;
  Host host_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Status result_;
  std::jthread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> hook_calls_;
};

// A bare client connection, for requests the HTTP client cannot make.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What arrives until the server closes the connection or timeout passes;
  // *closed tells which.
  std::string ReadUntilClosed(base::Duration timeout, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    bool eof = false;
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = eof;
    return out;
  }

  // What arrives until text holds needle, or timeout passes.
  std::string ReadUntil(std::string_view needle, base::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.find(needle) == std::string::npos) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// zumro_ipc_serve_helper (helper/serve_helper.cc) in a process of its own.
class HelperProcess {
 public:
  // Starts the helper with these arguments; a test failure when it cannot.
  explicit HelperProcess(const std::vector<std::string>& args) {
    base::SpawnOptions opts;
    opts.argv = {ZUMRO_IPC_SERVE_HELPER};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {"PATH=/usr/bin:/bin"};
    opts.stdin_io = base::Stdio::Pipe();
    opts.stdout_io = base::Stdio::Pipe();
    opts.stderr_io = base::Stdio::Fd(2);
    auto proc = base::Spawn(opts);
    if (!proc) {
      ADD_FAILURE() << "spawn helper: " << proc.error().Text();
      return;
    }
    proc_.emplace(std::move(*proc));
  }
  ~HelperProcess() { Stop(); }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The next line it prints, without its newline; "" when timeout passes or
  // it closes its output first.
  std::string ReadLine(base::Duration timeout) {
    if (!proc_) return "";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{proc_->StdoutPipe(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      ssize_t n = ::read(proc_->StdoutPipe(), buf, sizeof buf);
      if (n <= 0) return "";
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends its input, so that it stops serving, and waits for it.
  base::ExitStatus Stop() {
    if (!proc_) return exit_;
    proc_->CloseStdin();
    if (auto st = proc_->Wait()) exit_ = *st;
    proc_.reset();
    return exit_;
  }

 private:
  std::optional<base::Process> proc_;
  std::string out_;
  base::ExitStatus exit_;
};

}  // namespace zumro::ipc
