// Helpers of the module's end-to-end tests on the shared Swift bed
// (*_bed_test.cc): test data, writes through the mount, loopback ports, and
// the processes below the rclone compatibility layer.
//
// Thread-safe: plain functions; Resume is one process's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/testing.h"

namespace zumro::agent::bedtest {

// n bytes of seeded noise.
inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Writes data to a file through the mount, closing it.
inline ::testing::AssertionResult WriteThrough(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ::testing::AssertionFailure() << "open " << path << ": " << errno;
  auto st = base::WriteAll(fd, data, path);
  if (::close(fd) != 0 || !st) return ::testing::AssertionFailure() << "write " << path;
  return ::testing::AssertionSuccess();
}

// The port of "http://host:port".
inline int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The processes whose parent is pid.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = base::testing::ReadFileOrEmpty("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(p);
    }
  }
  ::closedir(d);
  return out;
}

// Kills the rclone compatibility layer (process layer) and the real rclone
// below it at once, so that nothing unmounts the folder: the real rclone
// first, as the layer's death would send it SIGTERM (its parent-death
// signal), on which rclone unmounts before it exits. The layer may have
// ended on its own by then. A test failure when it has no single child.
inline void KillLayerAndRclone(pid_t layer) {
  const std::vector<pid_t> real = ChildrenOf(layer);
  ASSERT_EQ(real.size(), 1u);
  ASSERT_EQ(::kill(real[0], SIGKILL), 0);
  ASSERT_TRUE(::kill(layer, SIGKILL) == 0 || errno == ESRCH) << std::strerror(errno);
}

// SIGCONT for a process stopped with SIGSTOP, whatever way the test ends.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

}  // namespace zumro::agent::bedtest
