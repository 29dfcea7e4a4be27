/*
 * Runs the layer as a child process in a fresh folder under /tmp and talks to it over HTTP. Start
 * builds the arguments and environment, spawns the layer and, if asked, polls it with WaitReady;
 * the calls then go through CallAs to the unix socket or the TCP address. The exit status is kept
 * in exit_ once WaitExit has it, which tells the destructor that there is nothing left to stop.
 * State of processes and mounts is read from /proc.
 */
#include "testbed/rclone_compat/compat_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "testbed/free_port.h"
#include "testbed/rclone_compat/faults.h"
#include "testbed/rclone_compat/version.h"
#include "testbed/rclone_compat_path.h"

namespace zumro::testbed::compat {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be read counts as empty, so for the callers a process that is gone looks like
// one with nothing to report.
std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "";
}

}  // namespace

bool Running(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or a ')', so the search is
  // for the last one. In "12 (a) b) S 1" the state 'S' is two characters after it.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool Mounted(const std::string& path) {
  std::istringstream in(Slurp("/proc/self/mounts"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, where;
    fields >> dev >> where;
    if (where == path) return true;
  }
  return false;
}

std::string FreeTcpAddr() {
  // Port 0 when none could be had: the start that uses it fails.
  return "127.0.0.1:" + std::to_string(FreePort().value_or(0));
}

base::Result<std::unique_ptr<Harness>> Harness::Start(HarnessOptions opts) {
  std::unique_ptr<Harness> h(new Harness());
  // An array and not a pointer to a literal: mkdtemp writes the folder's real name over the X's.
  char tmpl[] = "/tmp/rclone-compat-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::SysErr("mkdtemp", errno));
  h->dir_ = tmpl;
  h->socket_ = h->dir_ + "/rclone.sock";
  h->tcp_addr_ = opts.tcp_addr;
  std::vector<std::string> argv = {
      kRcloneCompatPath,
      "rcd",
      "--rc-addr",
      opts.tcp_addr.empty() ? "unix://" + h->socket_ : opts.tcp_addr,
      "--config",
      h->dir_ + "/rclone.conf",
      "--cache-dir",
      h->dir_ + "/cache",
      "--log-level",
      "INFO",
      "--use-json-log=false",
      "--log-file",
      h->dir_ + "/rclone.log",
  };
  if (opts.rotation_flags) {
    argv.insert(argv.end(), {"--log-file-max-size", "10M", "--log-file-max-backups", "5"});
  }
  argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + h->dir_,
      "RCLONE_RC_USER=" + h->user_,
      "RCLONE_RC_PASS=" + h->pass_,
      std::string(kFaultsFileEnv) + "=" + h->FaultsFile(),
  };
  if (!opts.version.empty()) env.push_back(std::string(kVersionEnv) + "=" + opts.version);
  env.insert(env.end(), opts.extra_env.begin(), opts.extra_env.end());
  // Both output streams get this one descriptor, so they share a file offset and do not write over
  // each other.
  int err =
      ::open((h->dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return base::Fail(base::SysErr("open stderr.txt", errno));
  base::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = env;
  spawn.stdout_io = base::Stdio::Fd(err);
  spawn.stderr_io = base::Stdio::Fd(err);
  spawn.parent_death_signal = SIGTERM;
  auto proc = base::Spawn(spawn);
  ::close(err);
  // Checked after the close, so that the parent's descriptor is released whether or not the spawn
  // worked.
  if (!proc) return base::Fail(proc.error());
  h->proc_ = std::move(*proc);
  if (opts.wait_ready) {
    if (auto st = h->WaitReady(30s); !st) {
      // The output has to be copied into the error here: returning destroys h, and its destructor
      // removes the folder with stderr.txt in it.
      return base::Fail(base::Wrap(st.error(), "layer not ready; its output:\n" + h->Stderr()));
    }
  }
  return h;
}

Harness::~Harness() {
  // With exit_ set the process has been waited for already, and its pid may belong to another one
  // by now.
  if (proc_ && !exit_) {
    (void)proc_->Signal(SIGTERM);
    if (!WaitExit(15s)) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }
  // Whatever the tests mounted below the folder.
  bool busy = false;
  std::istringstream in(Slurp("/proc/self/mounts"));
  std::string line;
  std::vector<std::string> mounts;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, where;
    fields >> dev >> where;
    if (where.starts_with(dir_ + "/")) mounts.push_back(where);
  }
  for (const std::string& m : mounts) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    (void)base::Run(ctx, {"/usr/bin/fusermount3", "-u", "-z", m}, {});
    // Asked again instead of trusting fusermount3's result; one mount that is still there is
    // enough to keep the folder.
    busy |= Mounted(m);
  }
  // remove_all would go down into a live mount and delete the files behind it.
  if (!busy && !dir_.empty()) {
    // The overload with an error code does not throw for a file it cannot remove, which matters in
    // a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Status Harness::SetFaults(const base::Json& faults) const {
  auto text = base::EncodeJson(faults);
  if (!text) return base::Fail(text.error());
  const std::string tmp = FaultsFile() + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename makes it visible. With a named stream the layer could read a part of
  // it.
  std::ofstream(tmp, std::ios::trunc) << *text;
  if (::rename(tmp.c_str(), FaultsFile().c_str()) != 0) {
    return base::Fail(base::PathError("rename", tmp, errno));
  }
  return {};
}

std::optional<pid_t> Harness::RealPid() const {
  std::string pid = std::to_string(proc_->Pid());
  // The kernel lists the children of the layer's main thread here, separated by spaces; the first
  // is taken, and an empty list means none has been started yet.
  std::istringstream in(Slurp("/proc/" + pid + "/task/" + pid + "/children"));
  pid_t child = 0;
  if (in >> child) return child;
  return std::nullopt;
}

base::Result<base::HttpResponse> Harness::CallAs(const std::string& method, const base::Json& in,
                                                 std::optional<base::HttpBasicAuth> auth) const {
  auto body = base::EncodeJson(in);
  if (!body) return base::Fail(body.error());
  base::HttpRequest req;
  req.method = "POST";
  req.body = *body;
  req.basic_auth = auth;
  if (tcp_addr_.empty()) {
    // The URL needs some host, but the connection is made to the socket.
    req.url = "http://rclone/" + method;
    req.unix_socket = socket_;
  } else {
    req.url = "http://" + tcp_addr_ + "/" + method;
  }
  req.headers.Add("Content-Type", "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  return http_.Do(ctx, req);
}

base::Result<base::HttpResponse> Harness::Call(const std::string& method,
                                               const base::Json& in) const {
  return CallAs(method, in, base::HttpBasicAuth{user_, pass_});
}

base::Result<base::Json> Harness::CallOk(const std::string& method, const base::Json& in) const {
  auto resp = Call(method, in);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(method + ": status " + std::to_string(resp->status) + ": " + resp->body);
  }
  return base::ParseJson(resp->body);
}

// The limit is looked at between calls only, so one slow call, which may take up to 60 s, can
// stretch the wait beyond it.
base::Status Harness::WaitReady(base::Duration limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no answer";
  for (;;) {
    auto resp = Call("core/version");
    if (resp && resp->status == 200) return {};
    last = resp ? "status " + std::to_string(resp->status) : resp.error().Text();
    // Running sees an exited child as a zombie without waiting for it, so the exit status stays
    // there for WaitExit to collect.
    if (!Running(proc_->Pid())) return base::Fail("the layer exited; last call: " + last);
    if (std::chrono::steady_clock::now() > deadline) return base::Fail("not ready: " + last);
    std::this_thread::sleep_for(100ms);
  }
}

std::optional<base::ExitStatus> Harness::WaitExit(base::Duration limit) {
  // An exit status can be collected from the kernel only once, so later calls get the saved one.
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = proc_->TryWait();
    // Two layers to check: the query itself may fail, and a successful one holds nothing while the
    // process runs.
    if (st && *st) {
      exit_ = **st;
      return exit_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Harness::Stderr() const { return Slurp(dir_ + "/stderr.txt"); }
std::string Harness::RcloneLog() const { return Slurp(dir_ + "/rclone.log"); }

}  // namespace zumro::testbed::compat
