// The desktop app of the built program end to end, on a desktop of the
// test's own (Xvfb with a work area, a private session bus with a tray host
// and the notification stand-in, the accessibility bus, a recording
// xdg-open) and the demo stack: the shared Swift bed's identity stand-in,
// rclone through the compatibility layer, FUSE. Widgets are driven over the
// accessibility bus, the tray over dbusmenu, as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/bed_fixture.h"
#include "apiv2/s3access.h"
#include "apiv2/s3keys.h"
#include "base/testing.h"
#include "cli/daemon_testing.h"
#include "cli/mcp_testing.h"
#include "config/settings.h"
#include "creds/store.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/screenshot.h"
#include "testbed/swift_bed.h"
#include "version/endpoints.h"

namespace zumro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::bedtest::Bytes;
using agent::bedtest::Resume;
using agent::bedtest::WriteThrough;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using cli::testing::DaemonProcess;
using cli::testing::kBinary;
using testbed::A11yTarget;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kSignInTitle[] = "Zumro Drive — Sign In";
constexpr char kBadCredentials[] =
    "That email and password don't match a Zumro account. Check them and try again. If you just "
    "created your account, open the confirmation email first.";

class AppBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::HttpGlobalInit());
    ASSERT_TRUE(version::DevEndpoints()) << "needs a development build (ZUMRO_DEV_ENDPOINTS)";
    ASSERT_TRUE(fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusermount3"));
    auto start = testbed::SignInToSharedBed(container_, testbed::FreshContainer::kCreated);
    ASSERT_TRUE(start) << start.error().Text();
    bed_ = start->bed;
    session_ = start->session;
    ASSERT_TRUE(bed_->PutObject(session_, container_, "Welcome.txt", kWelcome));
    ASSERT_EQ(ResultText(cli::testing::PutBedRclone(home_.path())), "ok");
    ASSERT_TRUE(desktop_.Start(Desktop()));
    shots_ = home_.Join("screenshots");
    fs::create_directories(shots_);
  }

  void TearDown() override {
    if (bed_ != nullptr) {
      ::kill(bed_->Pids().at("proxy"), SIGCONT);
      (void)bed_->ResetStandIns();
    }
    if (HasFailure()) {
      std::fprintf(stderr, "--- program log\n%s", ReadFileOrEmpty(dirs_.AppLog()).c_str());
    }
  }

  virtual testbed::DesktopOptions Desktop() { return {}; }

  // Signed out, with the file credential store (the private bus has no
  // keyring).
  void SaveSignedOut() {
    ASSERT_TRUE(dirs_.Ensure());
    config::Settings s = config::Defaults();
    s.credential_store = std::string(creds::kKindFile);
    ASSERT_TRUE(config::Save(dirs_.SettingsFile(), s));
  }

  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    std::vector<std::string> extra = desktop_.Env();
    extra.insert(extra.end(), more.begin(), more.end());
    extra.push_back("PATH=" + home_.Join("bin") + ":" + desktop_.Path());
    extra.push_back("XDG_RUNTIME_DIR=" + desktop_.RuntimeDir());
    return cli::testing::BedEnv(home_.path(), *bed_, extra);
  }

  std::unique_ptr<DaemonProcess> StartApp(const std::string& name,
                                          std::vector<std::string> more = {}) {
    auto app = std::make_unique<DaemonProcess>(kBinary, std::vector<std::string>{},
                                               Env(std::move(more)), home_.path(), name);
    EXPECT_TRUE(app->WaitListening(Socket(), 30s)) << app->Stderr();
    return app;
  }
  std::string Socket() {
    return dirs_.ControlSocket([&](std::string_view name) -> std::string {
      return name == "XDG_RUNTIME_DIR" ? desktop_.RuntimeDir() : "";
    });
  }

  base::Result<base::ExitStatus> Program(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    auto ran = base::Run(base::Context::Background(), args, Env());
    if (!ran) return base::Fail(ran.error());
    return ran->status;
  }

  // Whether a notification with this body reached the stand-in.
  bool Notified(const std::string& body) {
    return Eventually(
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
  // window titled title.
  void CloseWindow(const std::string& title) {
    auto win = testbed::FindXWindow(desktop_.Display(), title);
    ASSERT_TRUE(win) << win.error().Text();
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
    auto ran = base::Run(base::Context::Background(),
                         {"/usr/bin/python3", "-c", script, std::to_string(win->id)},
                         {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(ran) << ran.error().Text();
    ASSERT_TRUE(ran->status.Success()) << ran->stderr_data;
  }

  // Whether the window titled title is no longer on the screen.
  bool Hidden(const std::string& title) {
    return Eventually(
        [&] {
          auto win = testbed::FindXWindow(desktop_.Display(), title);
          return !win || !win->viewable;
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

  // Writes a file into the drive while the storage does not answer, so that
  // its upload waits; the storage answers again when the returned guard goes.
  std::unique_ptr<Resume> WriteWaiting(const std::string& name, const std::string& data) {
    const pid_t proxy = bed_->Pids().at("proxy");
    EXPECT_EQ(::kill(proxy, SIGSTOP), 0);
    auto resume = std::make_unique<Resume>(Resume{proxy});
    std::atomic<bool> written{false};
    std::jthread writer([&] {
      EXPECT_TRUE(WriteThrough(mount_point_ + "/" + name, data));
      written = true;
    });
    EXPECT_TRUE(Eventually([&] { return written.load(); }, 20s)) << "the write waits";
    return resume;
  }

  int ObjectStatus(const std::string& name) {
    auto r = bed_->SwiftRequest(session_, "HEAD", container_ + "/" + name);
    return r ? r->status : 0;
  }

  static constexpr char kWelcome[] = "Welcome to Zumro!\n";
  const std::string container_ = testbed::kAlice.email;
  base::testing::TempDir home_{"e2e-app-bed-"};
  paths::Dirs dirs_ = cli::testing::HomeDirs(home_.path());
  std::string mount_point_ = home_.Join("Zumro");
  std::string shots_;
  testbed::SwiftBed* bed_ = nullptr;
  testbed::SwiftSession session_;
  testbed::Desktop desktop_;
};

TEST_F(AppBedTest, SignInMountsTheDriveAndTheTrayFollows) {
  SaveSignedOut();
  auto app = StartApp("app");
  testbed::Accessibility& a11y = desktop_.A11y();
  const A11yTarget email{.window = kSignInTitle, .role = "text", .name = "Email"};
  const A11yTarget password{.window = kSignInTitle, .role = "password text", .name = "Password"};
  const A11yTarget sign_in{.window = kSignInTitle, .role = "push button", .name = "Sign In"};
  ASSERT_TRUE(a11y.WaitFor(email, {.states = {"focused"}}));
  auto folder = a11y.WaitFor({.window = kSignInTitle, .role = "text", .name = "Folder"});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->text, mount_point_);
  Shoot(kSignInTitle, "sign-in.png");

  // Closing the window only hides it; a second start shows the first's
  // page again and exits 0.
  CloseWindow(kSignInTitle);
  ASSERT_TRUE(Hidden(kSignInTitle));
  EXPECT_TRUE(app->Running());
  auto second = Program({});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 0);
  ASSERT_TRUE(a11y.WaitFor(email));

  ASSERT_TRUE(a11y.SetText(email, testbed::kAlice.email));
  ASSERT_TRUE(a11y.SetText(password, "not-the-password"));
  ASSERT_TRUE(a11y.Press(sign_in));
  ASSERT_TRUE(a11y.WaitFor({.window = kSignInTitle, .role = "label", .name = kBadCredentials}))
      << ResultText(a11y.Dump(kSignInTitle));
  Shoot(kSignInTitle, "sign-in-error.png");

  ASSERT_TRUE(a11y.WaitFor(sign_in, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.SetText(password, testbed::kAlice.password));
  ASSERT_TRUE(a11y.Press(sign_in));
  ASSERT_TRUE(Notified("Your Zumro drive is ready at " + mount_point_));
  EXPECT_EQ(ReadFileOrEmpty(mount_point_ + "/Welcome.txt"), kWelcome);
  EXPECT_TRUE(Hidden(kSignInTitle));

  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  const testbed::TrayMenuEntry menu = WaitMenuWith(open);
  EXPECT_THAT(menu.Shown(), ElementsAre("Zumro is up to date", open, "Refresh File List", "-",
                                        testbed::kAlice.email, "Zumro Dashboard", "Settings…",
                                        "Badges…", "S3 Keys…", "Log Out…", "-", "Quit Zumro Drive"))
      << testbed::Describe(menu);
  ASSERT_TRUE(desktop_.Tray().Click(open));
  EXPECT_TRUE(Eventually(
      [&] {
        auto opened = desktop_.XdgOpened();
        return std::find(opened.begin(), opened.end(), mount_point_) != opened.end();
      },
      30s));

  // Log out with nothing waiting: the confirmation, then the notification
  // and the Sign In page.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  const A11yTarget log_out{.window = "Log out of Zumro?", .role = "push button", .name = "Log Out"};
  ASSERT_TRUE(a11y.WaitFor(log_out));
  Shoot("Log out of Zumro?", "log-out.png");
  ASSERT_TRUE(a11y.Press(log_out));
  ASSERT_TRUE(Notified("You have logged out of Zumro Drive."));
  ASSERT_TRUE(a11y.WaitFor(email));
  WaitMenuWith("Sign In…");

  auto quit = Program({"quit", "--force"});
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->code, 0);
  auto exit = app->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
}

TEST_F(AppBedTest, QuitWithUploadsWaitingAsksAndNothingIsLost) {
  ASSERT_EQ(
      ResultText(cli::testing::StoreBedLogin(
          dirs_, testbed::kAlice, [&](config::Settings& s) { s.mount_point = mount_point_; })),
      "ok");
  auto app = StartApp("first");
  const std::string open = "Open Zumro Drive (" + mount_point_ + ")";
  WaitMenuWith(open);
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string data = Bytes(40'000, 3);
  {
    auto resume = WriteWaiting("later.bin", data);
    ASSERT_TRUE(desktop_.Tray().Click("Quit Zumro Drive"));
    const std::string question = "Files are still uploading";
    auto buttons = [&] {
      std::vector<std::string> out;
      auto all = a11y.All({.window = question, .role = "push button"});
      if (all) {
        for (const auto& b : *all) out.push_back(b.name);
      }
      return out;
    };
    ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
    EXPECT_THAT(buttons(),
                ElementsAre("Upload now, then quit", "Quit now, upload later", "Cancel"));
    Shoot(question, "pending-uploads.png");

    // The command line's quit is refused while they wait; forced, it ends the app.
    auto refused = Program({"quit"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 3);
    EXPECT_TRUE(app->Running());

    ASSERT_TRUE(
        a11y.Press({.window = question, .role = "push button", .name = "Quit now, upload later"}));
    auto exit = app->WaitExit(90s);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String() << "\n" << app->Stderr();
  }
  EXPECT_EQ(ObjectStatus("later.bin"), 404);

  // The next start sends it.
  app = StartApp("second");
  ASSERT_TRUE(Eventually([&] { return ObjectStatus("later.bin") == 200; }, 120s));

  // Upload first: the progress dialog, then the app ends once the queue is empty.
  {
    auto resume = WriteWaiting("first.bin", Bytes(30'000, 5));
    ASSERT_TRUE(desktop_.Tray().Click("Quit Zumro Drive"));
    const A11yTarget upload{.window = "Files are still uploading",
                            .role = "push button",
                            .name = "Upload now, then quit"};
    ASSERT_TRUE(a11y.WaitFor(upload));
    ASSERT_TRUE(a11y.Press(upload));
    ASSERT_TRUE(
        a11y.WaitFor({.window = "Uploading to Zumro", .role = "push button", .name = "Cancel"}));
    Shoot("Uploading to Zumro", "upload-progress.png");
    EXPECT_TRUE(app->Running());
  }
  auto exit = app->WaitExit(120s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_EQ(ObjectStatus("first.bin"), 200);
}

TEST_F(AppBedTest, LogOutWithUploadsWaitingNeedsTheSecondConfirmation) {
  ASSERT_EQ(
      ResultText(cli::testing::StoreBedLogin(
          dirs_, testbed::kAlice, [&](config::Settings& s) { s.mount_point = mount_point_; })),
      "ok");
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string question = "Files are still uploading";
  const std::string sure = "Discard unsaved files?";
  auto resume = WriteWaiting("draft.bin", Bytes(20'000, 7));

  // Declining the second question keeps everything.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
  std::vector<std::string> buttons;
  for (const auto& b : a11y.All({.window = question, .role = "push button"})
                           .value_or(std::vector<testbed::A11yWidget>{})) {
    buttons.push_back(b.name);
  }
  EXPECT_THAT(buttons,
              ElementsAre("Upload now, then log out", "Discard them and log out…", "Cancel"));
  ASSERT_TRUE(
      a11y.Press({.window = question, .role = "push button", .name = "Discard them and log out…"}));
  auto no = a11y.WaitFor({.window = sure, .role = "push button", .name = "No"});
  ASSERT_TRUE(no) << ResultText(a11y.Dump(sure));
  ASSERT_TRUE(a11y.WaitFor({.window = sure,
                            .role = "label",
                            .name = "1 file(s) will be permanently lost. This cannot be undone."}))
      << ResultText(a11y.Dump(sure));
  ASSERT_TRUE(a11y.Press({.window = sure, .role = "push button", .name = "No"}));
  EXPECT_TRUE(Hidden("Zumro Drive"));
  EXPECT_TRUE(app->Running());
  WaitMenuWith("Log Out…");

  // Discarding them logs out.
  ASSERT_TRUE(desktop_.Tray().Click("Log Out…"));
  ASSERT_TRUE(a11y.WaitFor({.window = question, .role = "push button", .name = "Cancel"}));
  ASSERT_TRUE(
      a11y.Press({.window = question, .role = "push button", .name = "Discard them and log out…"}));
  ASSERT_TRUE(a11y.WaitFor({.window = sure, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(a11y.Press({.window = sure, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(Notified("You have logged out of Zumro Drive."));
  ASSERT_TRUE(a11y.WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"}));
  WaitMenuWith("Sign In…");
  resume.reset();
  ASSERT_TRUE(Program({"quit"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

TEST_F(AppBedTest, RefusedSavedPasswordAsksToSignInAgain) {
  ASSERT_EQ(
      ResultText(cli::testing::StoreBedLogin(
          dirs_, testbed::kAlice, [&](config::Settings& s) { s.mount_point = mount_point_; })),
      "ok");
  auto app = StartApp("app");
  WaitMenuWith("Open Zumro Drive (" + mount_point_ + ")");
  // The password is changed elsewhere; rclone goes, and the remount's
  // sign-in is refused.
  ASSERT_TRUE(bed_->SetIdentity({{"status", 401}}));
  std::string pid;
  ASSERT_TRUE(
      Eventually([&] { return !(pid = ReadFileOrEmpty(dirs_.RclonePIDFile())).empty(); }, 30s));
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  const std::string sentence = "Zumro did not accept your saved password. Please sign in again.";
  ASSERT_TRUE(Notified(sentence));
  ASSERT_TRUE(desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "label", .name = sentence}))
      << ResultText(desktop_.A11y().Dump(kSignInTitle));
  auto email = desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"});
  ASSERT_TRUE(email);
  EXPECT_EQ(email->text, testbed::kAlice.email);
  WaitMenuWith("Sign-in needed");
  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// The S3 keys page from the tray, signed in to the account service's
// stand-in: a new key, its one-time secret on the real clipboard with the
// secret hint, and the clipboard emptied after the (shortened) period.
TEST_F(AppBedTest, S3KeysNewKeyAndItsSecret) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  ASSERT_EQ(ResultText(cli::testing::StoreBedLogin(dirs_, testbed::kAlice,
                                                   [&](config::Settings& s) {
                                                     s.mount_point = mount_point_;
                                                     s.api_url = service.BaseURL();
                                                   })),
            "ok");
  auto app = StartApp("app", {"ROVEREVODO_DEV_SECRET_CLIPBOARD_MS=2000"});
  WaitMenuWith("S3 Keys\u2026");
  ASSERT_TRUE(desktop_.Tray().Click("S3 Keys\u2026"));
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string page = "Zumro Drive \u2014 S3 keys";
  ASSERT_TRUE(a11y.WaitFor({.window = page,
                            .role = "label",
                            .name = "You have no active S3 keys. Make one for each app that "
                                    "should reach your Zumro storage."}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "push button", .name = "New key\u2026"},
                           {.states = {"enabled"}}));
  Shoot(page, "s3-keys-empty.png");

  ASSERT_TRUE(a11y.Press({.window = page, .role = "push button", .name = "New key\u2026"}));
  const std::string dialog = "New S3 key";
  const A11yTarget name{.window = dialog, .role = "text", .name = "Name"};
  const A11yTarget password{.window = dialog, .role = "password text", .name = "Password"};
  const A11yTarget create{.window = dialog, .role = "push button", .name = "Create key"};
  ASSERT_TRUE(a11y.WaitFor(name, {.states = {"focused"}})) << ResultText(a11y.Dump(dialog));
  ASSERT_TRUE(a11y.SetText(name, "Backup NAS"));
  ASSERT_TRUE(a11y.SetText(password, "not-the-password"));
  ASSERT_TRUE(a11y.Press(create));
  ASSERT_TRUE(a11y.WaitFor({.window = dialog,
                            .role = "label",
                            .name = "That password isn't right. Enter the password you use to "
                                    "sign in to Zumro."}))
      << ResultText(a11y.Dump(dialog));
  auto emptied = a11y.WaitFor(password, {.states = {"focused"}});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->text, "");
  Shoot(dialog, "s3-new-key-wrong-password.png");
  ASSERT_TRUE(a11y.WaitFor(create, {.states = {"enabled"}}));
  ASSERT_TRUE(a11y.SetText(password, testbed::kAlice.password));
  ASSERT_TRUE(a11y.Press(create));

  const std::string secret = "Your new S3 key";
  const A11yTarget done{.window = secret, .role = "push button", .name = "Done"};
  ASSERT_TRUE(a11y.WaitFor(done)) << ResultText(a11y.Dump(secret));
  Shoot(secret, "s3-secret.png");
  // "Done" before a copy asks; "No" keeps the dialog.
  ASSERT_TRUE(a11y.Press(done));
  const std::string ask = "Close without copying the secret?";
  ASSERT_TRUE(a11y.WaitFor({.window = ask, .role = "push button", .name = "No"}));
  Shoot(ask, "s3-secret-close-uncopied.png");
  ASSERT_TRUE(a11y.Press({.window = ask, .role = "push button", .name = "No"}));
  auto answered = a11y.WaitGone({.window = ask});
  ASSERT_TRUE(answered) << answered.error().Text() << "\n" << ResultText(a11y.Dump(ask));

  // The secret's "Copy" is the second in the dialog, after the access key ID's.
  ASSERT_TRUE(a11y.Press({.window = secret, .role = "push button", .name = "Copy", .index = 1}));
  ASSERT_TRUE(a11y.WaitFor({.window = secret, .role = "push button", .name = "Copied"}));
  const auto clip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    auto ran = base::Run(base::Context::Background(), args,
                         {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
    return ran && ran->status.Success() ? ran->stdout_data : std::string();
  };
  const std::string copied = clip({});
  EXPECT_FALSE(copied.empty()) << "the secret access key";
  EXPECT_THAT(clip({"-t", "TARGETS"}), HasSubstr("x-kde-passwordManagerHint"));
  EXPECT_EQ(clip({"-t", "x-kde-passwordManagerHint"}), "secret");
  ASSERT_TRUE(a11y.Press(done));
  ASSERT_TRUE(a11y.WaitGone({.window = secret}));
  EXPECT_TRUE(Eventually([&] { return clip({}).empty(); }, 30s)) << "cleared after the period";
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "1 active key."}));
  Shoot(page, "s3-keys-one.png");

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// Revoking every key from the page: the question names the restricted
// key's delay, and the keys move to "Revoked and expired".
TEST_F(AppBedTest, S3KeysRevokeAll) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  apiv2::Session session(apiv2::SessionConfig{
      .client = apiv2::New(service.BaseURL()),
      .email = testbed::kAlice.email,
      .password = []() -> base::Result<base::Secret> {
        return base::Secret(testbed::kAlice.password);
      },
  });
  const base::Secret password(testbed::kAlice.password);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(apiv2::CreateS3Key(session, bg, "Backup NAS", std::nullopt, password));
  ASSERT_TRUE(apiv2::CreateRestrictedS3Key(session, bg, "Camera", std::nullopt, password,
                                           {.allow = {"write"}, .prefixes = {"photos/"}}));
  ASSERT_EQ(ResultText(cli::testing::StoreBedLogin(dirs_, testbed::kAlice,
                                                   [&](config::Settings& s) {
                                                     s.mount_point = mount_point_;
                                                     s.api_url = service.BaseURL();
                                                   })),
            "ok");
  auto app = StartApp("app");
  WaitMenuWith("S3 Keys\u2026");
  ASSERT_TRUE(desktop_.Tray().Click("S3 Keys\u2026"));
  testbed::Accessibility& a11y = desktop_.A11y();
  const std::string page = "Zumro Drive \u2014 S3 keys";
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "2 active keys."}))
      << ResultText(a11y.Dump(page));
  Shoot(page, "s3-keys-two.png");

  const A11yTarget revoke_all{
      .window = page, .role = "push button", .name = "Revoke all keys\u2026"};
  ASSERT_TRUE(a11y.Press(revoke_all));
  const std::string ask = "Revoke all 2 S3 keys?";
  ASSERT_TRUE(a11y.WaitFor({.window = ask,
                            .role = "label",
                            .name = "Every app using an S3 key stops reaching your Zumro storage "
                                    "within 5 minutes. This can't be undone; you can make new "
                                    "keys."}))
      << ResultText(a11y.Dump(ask));
  Shoot(ask, "s3-revoke-all.png");
  ASSERT_TRUE(a11y.Press({.window = ask, .role = "push button", .name = "Yes"}));
  ASSERT_TRUE(a11y.WaitFor({.window = page,
                            .role = "label",
                            .name = "You have no active S3 keys. Make one for each app that "
                                    "should reach your Zumro storage."}))
      << ResultText(a11y.Dump(page));
  ASSERT_TRUE(a11y.WaitFor({.window = page, .role = "label", .name = "Revoked and expired"}));
  ASSERT_TRUE(a11y.WaitFor(revoke_all, {.without = {"showing"}})) << "hidden with no key active";
  Shoot(page, "s3-keys-revoked.png");
  for (const auto& key : service.S3KeysOf(testbed::kAlice.email)) {
    EXPECT_EQ(key.value("status", ""), "revoked");
  }

  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// A 1920 × 1440 screen at the scale 1.25, the whole screen as the work
// area: the room for a centred window is 1055 units.
class AppScaledBedTest : public AppBedTest {
 protected:
  testbed::DesktopOptions Desktop() override { return {.screen = {.width = 1920, .height = 1440}}; }
};

TEST_F(AppScaledBedTest, RoomOnTheScreen) {
  SaveSignedOut();
  auto app = StartApp("app", {"QT_SCALE_FACTOR=1.25", "ROVEREVODO_LOG_LEVEL=debug"});
  ASSERT_TRUE(desktop_.A11y().WaitFor({.window = kSignInTitle, .role = "text", .name = "Email"}));
  EXPECT_TRUE(
      DaemonProcess::WaitLog(dirs_.AppLog(), "msg=\"window fitted\" room=1055 width=460", 1))
      << ReadFileOrEmpty(dirs_.AppLog());
  ASSERT_TRUE(Program({"quit"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

// A session whose panel shows no status-notifier items: the probe says so,
// and a signed-in start that is not at login shows a page instead of living
// in an unseen tray.
class AppTraylessBedTest : public AppBedTest {
 protected:
  testbed::DesktopOptions Desktop() override {
    return {.tray = testbed::DesktopOptions::Tray::kWatcherOnly};
  }
};

TEST_F(AppTraylessBedTest, ProbeAnswersTrayless) {
  ASSERT_EQ(
      ResultText(cli::testing::StoreBedLogin(
          dirs_, testbed::kAlice, [&](config::Settings& s) { s.mount_point = mount_point_; })),
      "ok");
  auto app = StartApp("app", {"ROVEREVODO_LOG_LEVEL=debug"});
  EXPECT_TRUE(
      DaemonProcess::WaitLog(dirs_.AppLog(), "msg=\"tray probe\" answered=true trayless=true", 1))
      << ReadFileOrEmpty(dirs_.AppLog());
  ASSERT_TRUE(Program({"quit", "--force"}));
  EXPECT_TRUE(app->WaitExit(60s));
}

}  // namespace
}  // namespace zumro::e2e
