/*
 * Builds the text of one start-at-login file, writes or removes it, and for the headless kind also
 * drives systemctl. NewPlatform takes the path from FilePath and hands it to a SystemdUser or an
 * XdgAutostart, which do their file work through the same WriteFile, RemoveIfExists and Exists
 * helpers. The text is made anew on each Enable, with the executable escaped for its format. No
 * outcome is remembered: Enabled of these two looks at the disk.
 */
#include "autostart/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/slashpath.h"
#include "base/text.h"

namespace zumro::autostart {

namespace {

// Must equal the base name of the headless path in FilePath, since systemctl finds the unit by
// this name.
constexpr std::string_view kUnitName = "roverevodo.service";

std::string ConfigDir(const std::vector<std::string>& env) {
  std::string xdg = base::LookupEnv(env, "XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = base::LookupEnv(env, "HOME");
  if (home.empty()) return ".config";
  return base::JoinSlashPath(home, ".config");
}

// The exe as one word of a unit's ExecStart=.
std::string QuoteForUnit(std::string_view exe) {
  // % and $ are not in this set because doubling them works without quotes: /opt/100%/rd becomes
  // /opt/100%%/rd, while /opt/a\b/rd becomes "/opt/a\\b/rd".
  bool quote = exe.find_first_of(" \t\n\r\"'\\") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : exe) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // A raw line end would cut the ExecStart line in two.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// The exe as one argument of a desktop entry's Exec=.
std::string QuoteForDesktop(std::string_view exe) {
  std::string arg;
  if (exe.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos) {
    arg += '"';
    for (char c : exe) {
      // These four keep a special meaning inside double quotes, so each gets a backslash here, and
      // the loop below then doubles that backslash. /opt/$HOME/rd is "/opt/\$HOME/rd" after this
      // step and "/opt/\\$HOME/rd" in the file.
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += '"';
  } else {
    arg = exe;
  }
  // The value's escaping as a string, then the field codes.
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // A single % would start a field code such as %f.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes data over path in place, creating it with mode 0644.
base::Status WriteInPlace(const std::string& path, std::string_view data) {
  int fd;
  do {
    // O_TRUNC drops longer earlier content. The mode counts only when the file is created, so an
    // existing file keeps its own.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Status written = base::WriteAll(fd, data, path);
  // A write error wins over a close error, and EINTR is let pass because Linux has released the
  // descriptor by then.
  if (::close(fd) != 0 && written && errno != EINTR) {
    return base::Fail(base::PathError("close", path, errno));
  }
  return written;
}

// Writes data to path after making its folder.
base::Status WriteFile(const std::string& path, std::string_view data) {
  if (auto st = base::MkdirAll(base::SlashDir(path), 0755); !st) return st;
  return WriteInPlace(path, data);
}

base::Status RemoveIfExists(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

// Any stat failure reads as absent, and stat follows links, so a dangling link is absent too.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class SystemdUser final : public Manager {
 public:
  SystemdUser(std::string exe, std::string path, std::vector<std::string> env)
      : exe_(std::move(exe)), path_(std::move(path)), env_(std::move(env)) {}

  base::Status Enable() override {
    if (auto st = WriteFile(path_, UnitText(exe_)); !st) return st;
    // The file must be on disk before the reload, and the reload done before enable, so that
    // systemd works from the new text. If either call fails the file stays and Enabled answers
    // true.
    if (auto st = Systemctl("daemon-reload", {"--user", "daemon-reload"}); !st) return st;
    return Systemctl("enable", {"--user", "enable", std::string(kUnitName)});
  }

  // Systemctl goes first, while the unit file is still there. Its result is dropped so that a
  // refusal or a missing systemctl cannot keep the file from being removed.
  base::Status Disable() override {
    (void)Systemctl("disable", {"--user", "disable", std::string(kUnitName)});
    return RemoveIfExists(path_);
  }

  base::Result<bool> Enabled() override { return Exists(path_); }

 private:
  // Runs systemctl with args; a failure reads "systemctl <what>: <why>:
  // <output>", the output being systemctl's standard output and error.
  base::Status Systemctl(std::string_view what, std::vector<std::string> args) {
    auto fail = [what](std::string_view why, std::string_view output) {
      return base::Fail("systemctl " + std::string(what) + ": " + std::string(why) + ": " +
                        std::string(base::TrimSpace(output)));
    };
    auto bin = base::LookPath("systemctl", base::LookupEnv(env_, "PATH"));
    if (!bin) return fail(bin.error().Text(), "");
    args.insert(args.begin(), *bin);
    auto out = base::Run(base::Context::Background(), args, env_);
    if (!out) return fail(out.error().Text(), "");
    if (!out->status.Success()) {
      // Standard output comes first, then standard error, whatever order systemctl wrote them in.
      return fail(out->status.String(), out->stdout_data + out->stderr_data);
    }
    return {};
  }

  std::string exe_;
  std::string path_;
  std::vector<std::string> env_;
};

class XdgAutostart final : public Manager {
 public:
  XdgAutostart(std::string exe, std::string path) : exe_(std::move(exe)), path_(std::move(path)) {}

  base::Status Enable() override { return WriteFile(path_, DesktopEntryText(exe_)); }
  base::Status Disable() override { return RemoveIfExists(path_); }
  base::Result<bool> Enabled() override { return Exists(path_); }

 private:
  std::string exe_;
  std::string path_;
};

}  // namespace

base::Status Noop::Disable() {
  on = false;
  return {};
}

base::Status Noop::Enable() {
  on = true;
  return {};
}

base::Result<bool> Noop::Enabled() { return on; }

std::string FilePath(ManagerKind kind, const std::vector<std::string>& env) {
  std::string dir = ConfigDir(env);
  if (kind == kKindHeadless) return base::JoinSlashPath(dir, "systemd/user/roverevodo.service");
  return base::JoinSlashPath(dir, "autostart/roverevodo.desktop");
}

std::unique_ptr<Manager> NewPlatform(std::string exe, ManagerKind kind,
                                     std::vector<std::string> env) {
  // Must be worked out before env is moved into the manager.
  std::string path = FilePath(kind, env);
  if (kind == kKindHeadless) {
    return std::make_unique<SystemdUser>(std::move(exe), std::move(path), std::move(env));
  }
  return std::make_unique<XdgAutostart>(std::move(exe), std::move(path));
}

base::Result<std::unique_ptr<Manager>> New(ManagerKind kind) {
  base::Result<std::string> exe = base::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return NewPlatform(*std::move(exe), kind, base::ProcessEnvironment());
}

// systemctl enable acts on the [Install] section: WantedBy=default.target makes the user manager
// start the unit with its default target.
std::string UnitText(std::string_view exe) {
  return "[Unit]\n"
         "Description=Zumro Drive (Zumro cloud storage)\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         QuoteForUnit(exe) +
         " daemon\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "# Give pending uploads time to hand off to the cache on stop.\n"
         "TimeoutStopSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The --autostart stands outside the quoted word, so it stays an argument of its own even when the
// path holds blanks.
std::string DesktopEntryText(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zumro Drive\n"
         "Comment=Zumro cloud drive\n"
         "Exec=" +
         QuoteForDesktop(exe) +
         " --autostart\n"
         "Icon=zumrodrive\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace zumro::autostart
