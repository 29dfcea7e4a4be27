// Helpers of the module's tests that run the built program or build a
// runtime in this process: environment variables set for one test, the
// program's environment in a home of the test's own, the daemon's process
// with its output in files, and its control socket.
//
// Thread-safe: a DaemonProcess belongs to the test that started it; a
// ScopedEnv changes the process environment, before threads are started.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "ipc/client.h"
#include "ipc/listener.h"
#include "paths/dirs.h"

namespace zumro::cli::testing {

using namespace std::chrono_literals;

// The built program.
inline constexpr char kBinary[] = ZUMRO_BINARY;

// Environment variables of this process set (or, with a null value, unset)
// for one scope, and put back as they were at its end.
using base::testing::ScopedEnv;

// The whole environment of the program run for home: its roots inside
// home/zumro, HOME and the configuration folder inside home, a PATH of the
// system's programs, and the entries of extra ("K=V"), which replace those
// of the same name.
inline std::vector<std::string> HomeEnv(const std::string& home,
                                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"RIDIZAZ_HOME=" + home + "/zumro", "HOME=" + home,
                                  "XDG_CONFIG_HOME=" + home + "/xdg", "PATH=/usr/bin:/bin"};
  for (const std::string& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// A copy in dir of the built program without the desktop app's module, as a
// build without the app is; its path.
inline std::string ProgramWithoutApp(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path built(kBinary);
  const fs::path exe = fs::path(dir) / "roverevodo";
  fs::copy_file(built, exe, fs::copy_options::overwrite_existing);
  fs::copy_file(built.parent_path() / "roverevodo-engine.so",
                fs::path(dir) / "roverevodo-engine.so", fs::copy_options::overwrite_existing);
  return exe.string();
}

// The roots the program uses for home.
inline paths::Dirs HomeDirs(const std::string& home) { return paths::Under(home + "/zumro"); }

// The control socket of the program run for home (without XDG_RUNTIME_DIR).
inline std::string HomeSocket(const std::string& home) {
  return HomeDirs(home).ControlSocket([](std::string_view) { return std::string(); });
}

// How often needle occurs in text.
inline int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// One run of the program, its standard output and error in files of dir
// named after name. A process still running when the object goes is killed.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& binary, std::vector<std::string> args,
                std::vector<std::string> env, const std::string& dir, const std::string& name)
      : out_path_(dir + "/" + name + ".out"), err_path_(dir + "/" + name + ".err") {
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::SpawnOptions opts;
    opts.argv = {binary};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::move(env);
    opts.stdout_io = base::Stdio::Fd(out);
    opts.stderr_io = base::Stdio::Fd(err);
    auto p = base::Spawn(opts);
    ::close(out);
    ::close(err);
    EXPECT_TRUE(p) << p.error().Text();
    if (p) process_.emplace(std::move(*p));
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    if (process_ && !exit_) {
      (void)process_->Signal(SIGKILL);
      (void)process_->Wait();
    }
  }

  bool Started() const { return process_.has_value(); }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
  std::string Stdout() const { return base::testing::ReadFileOrEmpty(out_path_); }
  std::string Stderr() const { return base::testing::ReadFileOrEmpty(err_path_); }

  base::Status Signal(int sig) {
    if (!process_) return base::Fail("not started");
    return process_->Signal(sig);
  }

  // Whether it still runs.
  bool Running() {
    if (!process_ || exit_) return false;
    auto st = process_->TryWait();
    if (st && *st) exit_ = **st;
    return !exit_;
  }

  // How it ended, waiting up to limit; none while it still runs then.
  std::optional<base::ExitStatus> WaitExit(base::Duration limit) {
    base::testing::Eventually([&] { return !Running(); }, limit);
    return exit_;
  }

  // Whether it answers on socket within limit (and still runs).
  bool WaitListening(const std::string& socket, base::Duration limit = 20s) {
    return base::testing::Eventually([&] { return !Running() || ipc::Answers(socket, 200ms); },
                                     limit) &&
           Running();
  }

  // Whether the file log at path holds needle at least n times within limit.
  static bool WaitLog(const std::string& path, std::string_view needle, int n,
                      base::Duration limit = 20s) {
    return base::testing::Eventually(
        [&] { return Count(base::testing::ReadFileOrEmpty(path), needle) >= n; }, limit);
  }

 private:
  std::string out_path_;
  std::string err_path_;
  std::optional<base::Process> process_;
  std::optional<base::ExitStatus> exit_;
};

}  // namespace zumro::cli::testing
