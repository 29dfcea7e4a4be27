// Helpers for tests only: temporary folders, the umask, environment
// variables, whole files, counts of a text in another, file modes, processes,
// a connection as another user, waiting for a condition, MD5 digests and
// error texts as the test programs use them. Nothing outside a test program
// includes this file.
//
// Inside namespace zumro::base, this namespace hides GoogleTest's: write
// ::testing:: for the latter there.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::base::testing {

// A fresh folder made with mkdtemp, removed with everything in it when the
// object goes. Its name is prefix followed by six random characters; it is
// made in parent, or by default in $TMPDIR (/tmp when that is unset or
// empty). When the folder cannot be made the test program ends at once: no
// test should go on to write into a folder it does not own.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zumro-test-") : TempDir(DefaultParent(), prefix) {}
  TempDir(std::string_view parent, std::string_view prefix) {
    std::string tmpl = std::string(parent) + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  static std::string DefaultParent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  std::string path_;
};

// Sets the process's umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Environment variables of this process set (or, with nullopt, unset) for
// one scope, and put back as they were at its end. The environment is the
// process's: change it only while no other thread runs.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }

  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Put(name, value);
  }
  // A null value unsets the variable.
  void Set(const std::string& name, const char* value) {
    Set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole content of a file; "" when it cannot be opened (so a file that is
// not there yet reads as empty).
inline std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mount points at root and below it in this process's view, from
// /proc/self/mounts, in mount order.
inline std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> out;
  std::istringstream lines(ReadFileOrEmpty("/proc/self/mounts"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string dev, point;
    fields >> dev >> point;
    if (point == root || point.starts_with(root + "/")) out.push_back(point);
  }
  return out;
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

// Makes or truncates the file and writes data into it; the test program ends
// at once when that fails.
inline void WriteFileOrDie(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "write %s: failed\n", path.c_str());
    std::abort();
  }
}

// The permission bits (07777) of path, links followed; a test failure when
// there is nothing to stat.
inline mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The type and permission bits of path itself (links not followed); 0 when
// there is nothing.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Whether pid is a process that still runs; a zombie has ended.
inline bool ProcessRunning(pid_t pid) {
  // "pid (comm) state ...": comm may hold anything, so the state is the
  // first field behind the last ")".
  const std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The path of this test program, from /proc/self/exe; "" when it cannot be
// read.
inline std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Asks cond until it holds (true) or limit has passed (false); cond is asked
// once more after the last pause. The pauses grow from 1ms to 200ms, so a
// condition that holds soon is seen at once, and one that takes seconds
// (a real rclone reaching a remote) is not asked too often. For events a
// test cannot be told about, such as a file another program writes.
inline bool Eventually(const std::function<bool()>& cond, Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// What a process of another user (uid and gid) meets when it connects to
// the unix socket at path: 0 when it connects, else the errno of the failure
// (EACCES when a folder on the way shuts it out). Needs root, which may take
// any uid; -1 when the child could not be made or ended otherwise.
inline int ConnectAs(uid_t uid, gid_t gid, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Only async-signal-safe calls in the child of a threaded test program.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(254);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::_exit(rc == 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) >= 254) return -1;
  return WEXITSTATUS(status);
}

// The lower-case hexadecimal MD5 of data: the ETag that Swift gives an
// object of those bytes.
inline std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// "ok" for a success, else the error's text; for the messages of assertions.
template <class T>
std::string ResultText(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

}  // namespace zumro::base::testing
