// A process of its own for the update module's tests:
//
//   update_helper start <config dir> <updates dir> <version>
//     the start-of-run bookkeeping of a long-running process: records the
//     start, restores the previous version on a crash loop (which fails on
//     this platform and is recorded), then prints "started" and waits to be
//     killed. Lines before it: "reason <text>", "revert failed <text>".
//   update_helper watch
//     prints "ready", then answers each line on standard input with 1 or 0:
//     whether its executable file was replaced since it started.
//   update_helper relaunch <report file> [args...]
//     started without ROVEREVODO_RELAUNCH=1: opens descriptors that are not
//     close-on-exec, blocks and ignores a few signals and relaunches itself.
//     Relaunched: writes what it was started with into the report file
//     ("exe", "fd", "sigblk", "sigign", "arg" and "env" lines) and exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "base/process.h"
#include "update/health.h"
#include "update/package.h"
#include "update/relaunch.h"

extern char** environ;

namespace {

using namespace zumro;

int Start(const std::string& config, const std::string& updates, const std::string& version) {
  auto health = update::NewHealth(config, updates);
  auto [decision, st] = health->Started(version);
  if (!st) std::fprintf(stderr, "update health state: %s\n", st.error().Text().c_str());
  if (!decision.reason.empty()) std::printf("reason %s\n", decision.reason.c_str());
  if (decision.revert) {
    if (base::Status applied = update::ApplyRevert(*decision.revert); applied) {
      health->Stopped();
      std::printf("reverted\n");
      return 0;
    } else {
      health->RevertFailed(applied.error());
      std::printf("revert failed %s\n", applied.error().Text().c_str());
    }
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int Watch() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::printf("%d\n", update::ExecutableReplaced() ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}

std::string SignalLine(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return line.substr(std::strlen(field));
  }
  return "?";
}

int Report(int argc, char** argv) {
  const std::string report = argv[2];
  std::string text = "exe " + base::ExecutablePath().value_or("?") + "\n";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The listing's own descriptor is not one the process was given.
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    text += "fd " + entry.path().filename().string() + " " + target + "\n";
  }
  text += "sigblk" + SignalLine("SigBlk:") + "\n";
  text += "sigign" + SignalLine("SigIgn:") + "\n";
  for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) text += "env " + std::string(*e) + "\n";
  const std::string tmp = report + ".part";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), report.c_str());
  return 0;
}

int Relaunch(int argc, char** argv) {
  const char* mark = std::getenv("ROVEREVODO_RELAUNCH");
  if (mark != nullptr && std::string_view(mark) == "1") return Report(argc, argv);
  // What must not reach the new process: open descriptors, a signal mask,
  // ignored signals.
  int fds[2];
  if (::pipe(fds) != 0 || ::open("/dev/null", O_RDONLY) < 0) return 3;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGHUP, SIG_IGN);
  if (base::Status st = update::Relaunch(); !st) {
    std::fprintf(stderr, "relaunch: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "start" && argc == 5) return Start(argv[2], argv[3], argv[4]);
  if (mode == "watch") return Watch();
  if (mode == "relaunch" && argc >= 3) return Relaunch(argc, argv);
  std::fprintf(stderr, "usage: update_helper start|watch|relaunch ...\n");
  return 2;
}
