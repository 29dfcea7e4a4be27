// Helpers of the tests that run the built program: its environment in a
// home of the test's own, the daemon's process with its output in files and
// its control socket; a home signed in to the account service's stand-in;
// a fixture of a test of the program on the shared Swift bed from a home of
// its own (BedHomeTest); a home from which the program serves a user of the
// shared Swift bed, with what a run may leave behind there; and the desktop
// app's fixtures, on a desktop of the test's own and on the shared Swift bed.
//
//   e2e::McpHome home;
//   ASSERT_TRUE(home.StoreLogin(testbed::kAlice));
//   ... spawn {kBinary, "mcp"} with home.Env(*bed) ...
//   EXPECT_THAT(home.Leftovers(), IsEmpty());
//
// Thread-safe: a DaemonProcess, a BedHomeTest or an McpHome belongs to the
// test that made it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/testing.h"
#include "apiv2/client.h"
#include "apiv2/s3access.h"
#include "apiv2/s3keys.h"
#include "apiv2/session.h"
#include "base/error.h"
#include "base/http.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "ipc/client.h"
#include "ipc/listener.h"
#include "paths/dirs.h"
#include "testbed/desktop.h"
#include "testbed/rclone_compat_path.h"
#include "testbed/screenshot.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"

namespace zumro::e2e {

using namespace std::chrono_literals;

// The built program.
inline constexpr char kBinary[] = ZUMRO_BINARY;

// env with the entries of extra ("K=V"), each replacing one of the same name.
inline std::vector<std::string> WithEntries(std::vector<std::string> env,
                                            const std::vector<std::string>& extra) {
  for (const std::string& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// The whole environment of the program run for home: its roots inside
// home/zumro, HOME and the configuration folder inside home, a PATH of the
// system's programs, and the entries of extra ("K=V"), which replace those
// of the same name.
inline std::vector<std::string> HomeEnv(const std::string& home,
                                        const std::vector<std::string>& extra = {}) {
  return WithEntries({"RIDIZAZ_HOME=" + home + "/zumro", "HOME=" + home,
                      "XDG_CONFIG_HOME=" + home + "/xdg", "PATH=/usr/bin:/bin"},
                     extra);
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

// One run of the program, its standard output and error in files of dir
// named after name. A process still running when the object goes is killed.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& binary, std::vector<std::string> args,
                std::vector<std::string> env, const std::string& dir, const std::string& name)
      : name_(name), out_path_(dir + "/" + name + ".out"), err_path_(dir + "/" + name + ".err") {
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (const std::string& e : env) {
      if (e.starts_with("DISPLAY=")) display_ = e.substr(8);
    }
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
    // What a failed case leaves to go by: how the run stands, what it said,
    // and the windows on its screen while it is still there.
    if (::testing::Test::HasFailure() && process_) {
      const bool running = Running();
      std::fprintf(stderr, "--- %s (%s), its standard error\n%s", name_.c_str(),
                   running ? "still running" : exit_->String().c_str(), Stderr().c_str());
      if (running && !display_.empty()) {
        auto windows = testbed::DescribeTopLevelWindows(display_);
        std::fprintf(stderr, "--- the windows on %s\n%s", display_.c_str(),
                     windows ? windows->c_str() : (windows.error().Text() + "\n").c_str());
      }
    }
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
        [&] { return base::testing::Count(base::testing::ReadFileOrEmpty(path), needle) >= n; },
        limit);
  }

 private:
  std::string name_;
  std::string display_;  // DISPLAY in its environment
  std::string out_path_;
  std::string err_path_;
  std::optional<base::Process> process_;
  std::optional<base::ExitStatus> exit_;
};

// Below, with the rest of a bed home's set-up.
inline base::Status PutBedRclone(const std::string& home);

// The fixture of a test of the built program on the shared Swift bed
// (agent::testing::BedTest, kAlice's address as the container) from a home
// of its own (home_), whose roots, control socket and mount folder the
// fixture names. SetUp first needs libcurl and a development build, and
// ends with the rclone compatibility layer put in place (PutBedRclone);
// TearDown prints the program's and rclone's logs when the test failed.
class BedHomeTest : public agent::testing::BedTest {
 protected:
  BedHomeTest(std::string_view home_prefix, testbed::FreshContainer fresh)
      : BedTest(testbed::kAlice.email, fresh), home_(home_prefix) {}

  void SetUp() override {
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    ASSERT_NO_FATAL_FAILURE(BedTest::SetUp());
    // rclone, as the program finds it on PATH.
    ASSERT_EQ(base::testing::ResultText(PutBedRclone(home_.path())), "ok");
  }

  void TearDown() override {
    BedTest::TearDown();
    if (HasFailure()) {
      std::fprintf(stderr, "--- program log\n%s--- rclone log\n%s",
                   base::testing::ReadFileOrEmpty(dirs_.AppLog()).c_str(),
                   base::testing::ReadFileOrEmpty(dirs_.RcloneLog()).c_str());
    }
  }

  base::testing::TempDir home_;
  paths::Dirs dirs_ = HomeDirs(home_.path());
  std::string socket_ = HomeSocket(home_.path());
  std::string mount_point_ = home_.Join("Zumro");
};

// Makes the roots of home and saves a login there: the settings name the
// account, the service's base, the credentials file as the store and the
// mount folder (when given); the credentials file (mode 0600) holds the
// password. Fails the test when a file cannot be written.
inline void SaveFileLogin(const std::string& home, const std::string& email,
                          const std::string& password, const std::string& api_url,
                          const std::string& mount_point = "") {
  const paths::Dirs dirs = paths::Under(home);
  ASSERT_TRUE(dirs.Ensure());
  config::Settings s = config::Defaults();
  s.email = email;
  s.api_url = api_url;
  s.credential_store = "file";
  s.mount_point = mount_point;
  ASSERT_TRUE(config::Save(dirs.SettingsFile(), s));
  base::testing::WriteFileOrDie(dirs.CredentialsFile(),
                                std::string(R"({")") + email + R"(":")" + password + R"("})");
  ::chmod(dirs.CredentialsFile().c_str(), 0600);
}

// Makes home/bin with the rclone compatibility layer as its "rclone", the
// one BedEnv's PATH finds first.
inline base::Status PutBedRclone(const std::string& home) {
  const std::string bin = home + "/bin";
  std::error_code ec;
  if (!std::filesystem::create_directory(bin, ec)) {
    return base::Fail("create " + bin + ": " + (ec ? ec.message() : "it exists"));
  }
  std::filesystem::create_symlink(testbed::kRcloneCompatPath, bin + "/rclone", ec);
  if (ec) return base::Fail("link " + bin + "/rclone: " + ec.message());
  return {};
}

// The whole environment of the program run for home against bed: HomeEnv's
// with home/bin first on PATH, bed's identity and older-API stand-ins as the
// endpoints (a development build reads them), and the entries of extra
// ("K=V"), which replace those of the same name.
inline std::vector<std::string> BedEnv(const std::string& home, const testbed::SwiftBed& bed,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> all = {"PATH=" + home + "/bin:/usr/bin:/bin",
                                  "ROVEREVODO_DEV_IDENTITY_URL=" + bed.AuthUrl(),
                                  "ROVEREVODO_DEV_LEGACY_API_URL=" + bed.LegacyUrl()};
  all.insert(all.end(), extra.begin(), extra.end());
  return HomeEnv(home, all);
}

// The login of user stored in dirs as `roverevodo login` leaves it with the
// file credential store; settings first changes the settings saved.
inline base::Status StoreBedLogin(const paths::Dirs& dirs, const testbed::BedUser& user,
                                  const std::function<void(config::Settings&)>& settings = {}) {
  if (auto st = dirs.Ensure(); !st) return st;
  config::Settings s = config::Defaults();
  s.email = user.email;
  s.credential_store = std::string(creds::kKindFile);
  if (settings) settings(s);
  if (auto st = config::Save(dirs.SettingsFile(), s); !st) return st;
  return creds::Open(creds::kKindFile, dirs.CredentialsFile())
      ->Set(user.email, base::Secret(user.password));
}

// A fresh home (see HomeEnv) with the rclone compatibility layer as the
// "rclone" first on PATH and a temporary folder of its own (TMPDIR), so the
// command's scratch folder lands where only this home's runs put theirs.
class McpHome {
 public:
  explicit McpHome(std::string_view prefix = "cli-mcp-") : home_(prefix) {
    std::error_code ec;
    std::filesystem::create_directory(home_.Join("tmp"), ec);
    (void)PutBedRclone(home_.path());
  }

  const std::string& path() const { return home_.path(); }
  std::string Join(std::string_view name) const { return home_.Join(name); }
  const paths::Dirs& dirs() const { return dirs_; }
  // The temporary folder the program is given.
  std::string TempRoot() const { return home_.Join("tmp"); }
  // The control socket of an app or daemon run for this home.
  std::string ControlSocket() const { return HomeSocket(home_.path()); }

  // The login of user stored as `roverevodo login` leaves it with the file
  // credential store; settings first changes the settings saved.
  base::Status StoreLogin(const testbed::BedUser& user,
                          const std::function<void(config::Settings&)>& settings = {}) const {
    return StoreBedLogin(dirs_, user, [&](config::Settings& s) {
      s.auto_start = false;
      if (settings) settings(s);
    });
  }

  // Replaces the "rclone" on PATH with a script that answers "version" with
  // "rclone v" and version, and runs rcd_body (shell) for anything else.
  void ScriptRclone(const std::string& version, const std::string& rcd_body) const {
    const std::string bin = home_.Join("bin/rclone");
    std::error_code ec;
    std::filesystem::remove(bin, ec);
    base::testing::WriteFileOrDie(bin, "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'rclone v" +
                                           version + "'; exit 0; fi\n" + rcd_body + "\n");
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
  }

  // The program's whole environment: BedEnv's for this home with its TMPDIR,
  // and the entries of extra ("K=V"), which replace those of the same name.
  std::vector<std::string> Env(const testbed::SwiftBed& bed,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"TMPDIR=" + TempRoot()};
    all.insert(all.end(), extra.begin(), extra.end());
    return BedEnv(home_.path(), bed, all);
  }

  // What runs of the command left behind: "mcp-" entries in the cache root
  // and beside rclone's socket, "roverevodo-mcp-" folders in the temporary
  // folder, and running processes whose command line names this home and an
  // "mcp-" folder (a private rclone daemon).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    const std::string socket_dir =
        std::filesystem::path(dirs_.RcloneSocket([](std::string_view) { return std::string(); }))
            .parent_path()
            .string();
    for (const auto& [dir, prefix] : {std::pair{dirs_.cache, "mcp-"}, std::pair{socket_dir, "mcp-"},
                                      std::pair{TempRoot(), "roverevodo-mcp-"}}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
      }
    }
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || !base::testing::ProcessRunning(pid)) continue;
      std::string cmd = base::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(home_.path() + "/") != std::string::npos &&
          cmd.find("/mcp-") != std::string::npos) {
        out.push_back("process " + std::to_string(pid) + ": " + cmd);
      }
    }
    ::closedir(d);
    return out;
  }

 private:
  base::testing::TempDir home_;
  paths::Dirs dirs_ = HomeDirs(home_.path());
};

// Makes an S3 key of the bed user at the account service whose address is
// base_url, as the S3 keys page does: a restricted one when access is given.
inline base::Result<apiv2::NewS3Key> MakeS3Key(const std::string& base_url, std::string_view name,
                                               const std::optional<apiv2::S3Access>& access = {}) {
  apiv2::Session session(apiv2::SessionConfig{
      .client = apiv2::New(base_url),
      .email = testbed::kAlice.email,
      .password = []() -> base::Result<base::Secret> {
        return base::Secret(testbed::kAlice.password);
      },
  });
  const base::Secret password(testbed::kAlice.password);
  const auto bg = base::Context::Background();
  return access ? apiv2::CreateRestrictedS3Key(session, bg, name, std::nullopt, password, *access)
                : apiv2::CreateS3Key(session, bg, name, std::nullopt, password);
}

// The desktop app in a home of the test's own, on a desktop of its own
// (testbed::Desktop: Xvfb, a private bus with the notification stand-in, the
// tray host and the accessibility bus), with the pictures a case takes in
// home/screenshots. A subclass calls StartDesktop from its SetUp; the app's
// log is printed when the case fails.
class AppDesktopTest : public ::testing::Test {
 protected:
  void StartDesktop(const testbed::DesktopOptions& options = {}) {
    ASSERT_TRUE(desktop_.Start(options));
    shots_ = home_.Join("screenshots");
    std::filesystem::create_directories(shots_);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "--- program log\n%s",
                   base::testing::ReadFileOrEmpty(dirs_.AppLog()).c_str());
    }
  }

  // Signed out, with the file credential store (the private bus has no
  // keyring).
  void SaveSignedOut() {
    ASSERT_TRUE(dirs_.Ensure());
    config::Settings s = config::Defaults();
    s.credential_store = std::string(creds::kKindFile);
    ASSERT_TRUE(config::Save(dirs_.SettingsFile(), s));
  }

  // The desktop's variables, then more, then a PATH that finds the home's
  // bin folder (rclone, where a case put one) before the desktop's tools.
  std::vector<std::string> DesktopEnv(std::vector<std::string> more = {}) {
    std::vector<std::string> extra = desktop_.Env();
    extra.insert(extra.end(), more.begin(), more.end());
    extra.push_back("PATH=" + home_.Join("bin") + ":" + desktop_.Path());
    extra.push_back("XDG_RUNTIME_DIR=" + desktop_.RuntimeDir());
    return extra;
  }

  std::string Socket() {
    return dirs_.ControlSocket([&](std::string_view name) -> std::string {
      return name == "XDG_RUNTIME_DIR" ? desktop_.RuntimeDir() : "";
    });
  }

  // A picture of the window titled title, checked to be its size and drawn.
  void Shoot(const std::string& title, const std::string& file) {
    auto win = testbed::FindXWindow(desktop_.Display(), title);
    ASSERT_TRUE(win) << title << ": " << win.error().Text();
    auto shot = testbed::Screenshot(desktop_.Display(), win->id, shots_ + "/" + file);
    ASSERT_TRUE(shot) << shot.error().Text();
    EXPECT_EQ(shot->width, win->width) << file;
    EXPECT_EQ(shot->height, win->height) << file;
    EXPECT_FALSE(shot->Blank()) << file;
  }

  // What a window manager's close button does: WM_DELETE_WINDOW to the
  // window titled title, until it is off the screen. On a heavily loaded
  // machine the app has been seen to leave a first request unanswered (about
  // one start in ten at a load of 36 and more; the cause is not found), so the
  // request goes again while the window stays, as a user clicks again.
  void CloseWindow(const std::string& title) {
    const std::string script =
        "import sys\n"
        "from Xlib import X, display, protocol\n"
        "d = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1]))\n"
        "p, dw = d.intern_atom('WM_PROTOCOLS'), d.intern_atom('WM_DELETE_WINDOW')\n"
        "e = protocol.event.ClientMessage(window=w, client_type=p, data=(32, [dw, X.CurrentTime, "
        "0, 0, 0]))\n"
        "w.send_event(e)\n"
        "d.flush()\n";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto win = testbed::FindXWindow(desktop_.Display(), title);
      ASSERT_TRUE(win) << win.error().Text();
      if (!win->viewable) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << title << " stays on the screen";
      auto ran = base::Run(base::Context::Background(),
                           {"/usr/bin/python3", "-c", script, std::to_string(win->id)},
                           {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
      ASSERT_TRUE(ran) << ran.error().Text();
      ASSERT_TRUE(ran->status.Success()) << ran->stderr_data;
      if (base::testing::Eventually(
              [&] {
                auto now = testbed::FindXWindow(desktop_.Display(), title);
                return !now || !now->viewable;
              },
              5s)) {
        return;
      }
    }
  }

  // Whether the window titled title is no longer on the screen.
  bool Hidden(const std::string& title) {
    return base::testing::Eventually(
        [&] {
          auto win = testbed::FindXWindow(desktop_.Display(), title);
          return !win || !win->viewable;
        },
        30s);
  }

  // Whether a notification with this body reached the stand-in.
  bool Notified(const std::string& body) {
    return base::testing::Eventually(
        [&] {
          auto calls = desktop_.Bus().NotificationCalls();
          if (!calls) return false;
          for (const auto& call : *calls) {
            if (call.value("method", "") == "Notify" && call["args"].size() > 4 &&
                call["args"][3] == "Zumro Drive" && call["args"][4] == body) {
              return true;
            }
          }
          return false;
        },
        30s);
  }

  // The tray's menu once it shows an entry shown as `shown`; the item may
  // register a moment after the control socket answers.
  testbed::TrayMenuEntry WaitMenuWith(const std::string& shown) {
    auto item = desktop_.Tray().WaitItem();
    EXPECT_TRUE(item) << item.error().Text();
    auto menu = desktop_.Tray().WaitForMenu(
        [&](const testbed::TrayMenuEntry& m) { return m.Find(shown) != nullptr; });
    EXPECT_TRUE(menu) << menu.error().Text();
    return menu ? *menu : testbed::TrayMenuEntry{};
  }

  base::testing::TempDir home_{"e2e-app-"};
  paths::Dirs dirs_ = HomeDirs(home_.path());
  std::string shots_;
  testbed::Desktop desktop_;
};

// The desktop app as a user of the shared Swift bed: a container of its own
// holding "Welcome.txt", the bed's rclone in the home, the desktop of
// Desktop(). A case signs in with SignIn (the drive at mount_point_), or
// stays signed out with SaveSignedOut.
class AppOnBedTest : public AppDesktopTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    ASSERT_TRUE(std::filesystem::exists("/dev/fuse") &&
                std::filesystem::exists("/usr/bin/fusermount3"));
    auto start = testbed::SignInToSharedBed(container_, testbed::FreshContainer::kCreated);
    ASSERT_TRUE(start) << start.error().Text();
    bed_ = start->bed;
    session_ = start->session;
    ASSERT_TRUE(bed_->PutObject(session_, container_, "Welcome.txt", kWelcome));
    ASSERT_EQ(base::testing::ResultText(PutBedRclone(home_.path())), "ok");
    StartDesktop(Desktop());
  }

  void TearDown() override {
    if (bed_ != nullptr) {
      ::kill(bed_->Pids().at("proxy"), SIGCONT);
      (void)bed_->ResetStandIns();
    }
    AppDesktopTest::TearDown();
  }

  virtual testbed::DesktopOptions Desktop() { return {}; }

  // Saves the bed user's login with the drive at mount_point_; more changes
  // the settings further (the account service's address, ...).
  void SignIn(const std::function<void(config::Settings&)>& more = {}) {
    ASSERT_EQ(base::testing::ResultText(StoreBedLogin(dirs_, testbed::kAlice,
                                                      [&](config::Settings& s) {
                                                        s.mount_point = mount_point_;
                                                        if (more) more(s);
                                                      })),
              "ok");
  }

  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    return BedEnv(home_.path(), *bed_, DesktopEnv(std::move(more)));
  }

  // The app, started and answering on its control socket.
  std::unique_ptr<DaemonProcess> StartApp(const std::string& name,
                                          std::vector<std::string> more = {}) {
    auto app = std::make_unique<DaemonProcess>(kBinary, std::vector<std::string>{},
                                               Env(std::move(more)), home_.path(), name);
    EXPECT_TRUE(app->WaitListening(Socket(), 30s)) << app->Stderr();
    return app;
  }

  // A run of the program's command line in the app's environment.
  base::Result<base::ExitStatus> Program(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    auto ran = base::Run(base::Context::Background(), args, Env());
    if (!ran) return base::Fail(ran.error());
    return ran->status;
  }

  // `quit --force`, and the app's clean exit.
  void Quit(DaemonProcess& app) {
    auto quit = Program({"quit", "--force"});
    ASSERT_TRUE(quit) << quit.error().Text();
    EXPECT_EQ(quit->code, 0);
    auto exit = app.WaitExit(60s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app.Stderr();
  }

  // Writes a file into the drive while the storage does not answer, so that
  // its upload waits; the storage answers again when the returned guard goes.
  // The file's folder is listed first, while the storage answers: the
  // drive's look-up of the new name is then answered from that listing
  // instead of waiting on the stopped storage.
  std::unique_ptr<agent::testing::Resume> WriteWaiting(const std::string& name,
                                                       const std::string& data) {
    const std::string path = mount_point_ + "/" + name;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(path, ec)) << path << ": " << ec.message();
    const pid_t proxy = bed_->Pids().at("proxy");
    auto resume = std::make_unique<agent::testing::Resume>(proxy);
    EXPECT_EQ(::kill(proxy, SIGSTOP), 0);
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      EXPECT_TRUE(agent::testing::WriteThrough(path, data));
      written = true;
    });
    if (!base::testing::Eventually([&] { return written.load(); }, 20s)) {
      ADD_FAILURE() << "the write of " << path << " waited on the stopped storage";
      ::kill(proxy, SIGCONT);  // lets the write end, so that the writer can be joined
    }
    return resume;
  }

  // The HTTP status of a HEAD of the object name in the container.
  int ObjectStatus(const std::string& name) {
    auto r = bed_->SwiftRequest(session_, "HEAD", container_ + "/" + name);
    return r ? r->status : 0;
  }

  // The program and its modules copied into a folder under /usr, as the
  // package manager installs them (removed with the fixture).
  void InstallUnderUsr() {
    usr_ = std::make_unique<base::testing::TempDir>("/usr", "zumro-e2e-app-");
    binary_ = usr_->Join("roverevodo");
    for (const char* name : {"roverevodo", "roverevodo-engine.so", "roverevodo-app.so"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::filesystem::path(kBinary).parent_path() / name,
                                 usr_->Join(name), ec);
      ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
    ASSERT_EQ(::chmod(binary_.c_str(), 0755), 0);
  }

  // What the package manager does: a new file renamed over the old one;
  // with mode 0644 it is one that cannot be started.
  void Replace(mode_t mode = 0755) {
    const std::string next = usr_->Join("roverevodo.new");
    std::error_code ec;
    std::filesystem::copy_file(kBinary, next, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(next.c_str(), mode), 0);
    ASSERT_EQ(::rename(next.c_str(), binary_.c_str()), 0);
  }

  static constexpr char kWelcome[] = "Welcome to Zumro!\n";
  const std::string container_ = testbed::kAlice.email;
  std::string mount_point_ = home_.Join("Zumro");
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  std::unique_ptr<base::testing::TempDir> usr_;  // InstallUnderUsr's folder
  std::string binary_;                           // the program there
};

}  // namespace zumro::e2e
