// The test bed's desktop (testbed::Desktop) for a shell: starts it, writes
// its environment as shell assignments, and keeps it until SIGTERM or SIGINT,
// then ends everything it started.
//
//   zumro-desktop [--env FILE] [--screen WxH] [--scale S]
//                 [--work-area X,Y,W,H] [--tray host|watcher|none]
//
// The assignments (DISPLAY, DBUS_SESSION_BUS_ADDRESS, PATH with the recording
// xdg-open first, XDG_RUNTIME_DIR, ZUMRO_DESKTOP_DIR) go to FILE, written once
// everything runs, or else to standard output. a11y.py finds the
// accessibility bus through the session bus; AT_SPI_BUS_ADDRESS is left out
// on purpose: a Qt program that has it exposes no widgets. The tray
// (tray_host.py) is driven by the tests only: here it is the panel a user's
// session would have.
#include <signal.h>
#include <stdio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "testbed/desktop.h"

namespace {

using zumro::testbed::Desktop;
using zumro::testbed::DesktopOptions;

int Usage() {
  std::fputs(
      "usage: zumro-desktop [--env FILE] [--screen WxH] [--scale S] [--work-area X,Y,W,H]\n"
      "                     [--tray host|watcher|none]\n",
      stderr);
  return 2;
}

// A value in single quotes for a shell.
std::string Quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  DesktopOptions options;
  options.accessibility = true;
  std::string env_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--env") {
      env_file = value;
    } else if (arg == "--screen") {
      if (std::sscanf(value, "%dx%d", &options.screen.width, &options.screen.height) != 2) {
        return Usage();
      }
    } else if (arg == "--scale") {
      options.screen.scale = std::atof(value);
      if (options.screen.scale <= 0) return Usage();
    } else if (arg == "--work-area") {
      zumro::testbed::WorkArea a;
      if (std::sscanf(value, "%d,%d,%d,%d", &a.x, &a.y, &a.width, &a.height) != 4) return Usage();
      options.work_area = a;
    } else if (arg == "--tray") {
      const std::string t = value;
      if (t == "host") {
        options.tray = DesktopOptions::Tray::kHost;
      } else if (t == "watcher") {
        options.tray = DesktopOptions::Tray::kWatcherOnly;
      } else if (t == "none") {
        options.tray = DesktopOptions::Tray::kNone;
      } else {
        return Usage();
      }
    } else {
      return Usage();
    }
  }

  // Taken by sigwait below, never delivered.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Desktop desktop;
  if (auto s = desktop.Start(options); !s) {
    std::fprintf(stderr, "zumro-desktop: %s\n", s.error().Text().c_str());
    return 1;
  }
  std::string text;
  for (const auto& kv : desktop.Env()) {
    const size_t eq = kv.find('=');
    text += "export " + kv.substr(0, eq) + "=" + Quote(kv.substr(eq + 1)) + "\n";
  }
  text += "export PATH=" + Quote(desktop.Path()) + "\n";
  text += "export XDG_RUNTIME_DIR=" + Quote(desktop.RuntimeDir()) + "\n";
  text += "export ZUMRO_DESKTOP_DIR=" + Quote(desktop.Dir()) + "\n";
  if (env_file.empty()) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  } else {
    // Written whole under another name, then renamed: a reader never sees half.
    const std::string part = env_file + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush() || std::rename(part.c_str(), env_file.c_str()) != 0) {
      std::fprintf(stderr, "zumro-desktop: write %s failed\n", env_file.c_str());
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stop, &sig);
  desktop.Stop();
  return 0;
}
