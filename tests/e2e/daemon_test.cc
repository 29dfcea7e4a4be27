/*
 * Runs the built program's daemon as a child process in a throw-away home with no account signed
 * in, and checks how it starts, refuses, stops and reacts to updates. Each test starts a daemon,
 * which is ready once its socket listens, then drives it by signals or by requests on that socket,
 * and judges it by exit status, standard error, log and health record. A test's runs share one
 * home, so the log grows from run to run and a line is awaited by its expected total count. The
 * packaged tests do the same with a copy of the program under /usr that is replaced while it runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_backend.h"
#include "autostart/manager.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/testing.h"
#include "cli/commands.h"
#include "cli/runtime.h"
#include "cli/signals.h"
#include "creds/fake_store.h"
#include "e2e/testing.h"
#include "ipc/client.h"
#include "update/auto_installer.h"
#include "update/health.h"
#include "update/health_file.h"
#include "update/package.h"
#include "version/endpoints.h"
#include "version/version.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Count;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using e2e::DaemonProcess;
using e2e::HomeDirs;
using e2e::HomeEnv;
using e2e::HomeSocket;
using e2e::kBinary;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Looked for on standard error after a stop, and expected to be absent after a refused quit.
constexpr char kStopping[] = "stopping; any unfinished uploads resume on next start";
// Start-up's marker: the tests wait for its nth occurrence in the log after the nth start in the
// same home.
constexpr char kNotSignedIn[] =
    "not signed in; run `roverevodo login` to connect your Zumro account";
// Expected where nothing would restart the daemon; with systemd's INVOCATION_ID set, the daemon
// announces a restart instead.
constexpr char kUpgradeWarning[] =
    "a new Zumro Drive was installed by the package manager; restart the daemon to use it "
    "(systemctl --user restart roverevodo)";

// The daemon of the built program in a home of the test's own, not signed
// in.
class DaemonCommandTest : public ::testing::Test {
 protected:
  // The tests send HTTP requests from this process too, so the library is set up before the first
  // client.
  void SetUp() override { ASSERT_TRUE(base::HttpGlobalInit()); }

  // Returns once the daemon listens, so that a client can connect at once. The packaged tests pass
  // their own copy as binary.
  std::unique_ptr<DaemonProcess> Start(const std::string& name,
                                       const std::vector<std::string>& extra_env = {},
                                       const std::string& binary = kBinary) {
    auto d = std::make_unique<DaemonProcess>(binary, std::vector<std::string>{"daemon"},
                                             HomeEnv(home_.path(), extra_env), home_.path(), name);
    // EXPECT, because a gtest ASSERT cannot return from a function with a result. The process is
    // returned even on failure, so callers check Running() first.
    EXPECT_TRUE(d->WaitListening(socket_)) << d->Stderr();
    return d;
  }

  // Read afresh at each call, and shared by the test's daemons, so counts taken from it add up
  // over the runs.
  std::string Log() const { return ReadFileOrEmpty(dirs_.AppLog()); }
  std::string HealthFile() const {
    return dirs_.config + "/" + std::string(update::kHealthFileName);
  }

  const base::Context ctx_ = base::Context::Background();
  // Must stay ahead of dirs_ and socket_, which are initialized from its path in declaration
  // order.
  TempDir home_{"cli-daemon-"};
  paths::Dirs dirs_ = HomeDirs(home_.path());
  std::string socket_ = HomeSocket(home_.path());
};

TEST_F(DaemonCommandTest, ASecondDaemonIsRefused) {
  auto first = Start("first");
  ASSERT_TRUE(first->Running());
  // The deadline turns a second daemon that wrongly keeps serving into a failure instead of a
  // hang.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 30s);
  auto second = base::Run(ctx, {kBinary, "daemon"}, HomeEnv(home_.path()));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status.code, 1) << second->status.String();
  // Only the end is compared, since log lines go to standard error as well.
  EXPECT_THAT(second->stderr_data, EndsWith("roverevodo: Zumro Drive is already running\n"));
  EXPECT_EQ(second->stdout_data, "");
  // The first goes on serving.
  auto status = ipc::Client(socket_).Status(ctx_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, agent::kSignedOut);
  ASSERT_TRUE(first->Signal(SIGTERM));
  auto exit = first->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

TEST_F(DaemonCommandTest, SignalsAndAQuitRequestStopItCleanly) {
  enum class Stop { kTerm, kInt, kQuit };
  for (Stop how : {Stop::kTerm, Stop::kInt, Stop::kQuit}) {
    const std::string name = "run" + std::to_string(static_cast<int>(how));
    auto d = Start(name);
    ASSERT_TRUE(d->Running()) << name;
    // The log outlives each run, so the awaited count is the enum value plus one: kTerm (0) waits
    // for the first line, kInt for the second, kQuit for the third.
    ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kNotSignedIn, static_cast<int>(how) + 1));
    ipc::Client client(socket_);
    if (how == Stop::kQuit) {
      // The daemon has no window and shows no notifications.
      EXPECT_TRUE(client.Show(ctx_));
      auto notified = client.Notify(ctx_, "hello");
      ASSERT_FALSE(notified);
      EXPECT_EQ(notified.error().Text(), "this Zumro Drive shows no notifications");
      // No upload waits in this home, so a quit without force is accepted.
      EXPECT_TRUE(client.Quit(ctx_, false));
    } else {
      ASSERT_TRUE(d->Signal(how == Stop::kTerm ? SIGTERM : SIGINT));
    }
    auto exit = d->WaitExit(60s);
    ASSERT_TRUE(exit) << name;
    EXPECT_TRUE(exit->Success()) << name << ": " << exit->String() << "\n" << d->Stderr();
    EXPECT_EQ(d->Stdout(), "") << name;
    // The log goes to standard error as well.
    EXPECT_THAT(d->Stderr(), HasSubstr(kNotSignedIn)) << name;
    EXPECT_THAT(d->Stderr(), HasSubstr(kStopping)) << name;
    // The program puts this prefix before the error it fails with, so a clean stop must not print
    // it.
    EXPECT_THAT(d->Stderr(), Not(HasSubstr("roverevodo:"))) << name;
    EXPECT_FALSE(fs::exists(socket_)) << name;
    // A clean stop of this version is on record.
    auto health = update::LoadHealth(HealthFile());
    ASSERT_TRUE(health) << health.error().Text();
    EXPECT_EQ(health->version, version::Version());
    EXPECT_FALSE(health->running) << name;
  }
}

TEST_F(DaemonCommandTest, QuitWithoutForceIsRefusedWhileUploadsWait) {
  // An upload that an earlier run left in the cache.
  const std::string meta = dirs_.VFSCache() + "/vfsMeta/zumro/ann@x.example";
  ASSERT_TRUE(base::MkdirAll(meta, 0700));
  // This one entry is what the refusal below must count: one file and 1500 bytes, shown as "1.5
  // KB". It is found although no account is signed in.
  base::testing::WriteFileOrDie(meta + "/report.pdf", R"({"Size":1500,"Dirty":true})");
  auto d = Start("daemon");
  ASSERT_TRUE(d->Running());
  ipc::Client client(socket_);
  auto refused = client.Quit(ctx_, false);
  ASSERT_FALSE(refused);
  const auto* pending = base::As<agent::PendingUploads>(refused.error());
  ASSERT_NE(pending, nullptr) << refused.error().Text();
  EXPECT_EQ(pending->files, 1);
  EXPECT_EQ(pending->bytes, 1500);
  EXPECT_EQ(refused.error().Text(), "1 file(s) (1.5 KB) have not finished uploading to Zumro");
  // On the socket: 409 with the counts.
  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://localhost/v1/quit";
  // The connection goes to this socket; the URL's host does not choose the peer.
  req.unix_socket = socket_;
  req.body = R"({"Force":false})";
  auto raw = base::HttpClient().Do(ctx_, req);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->status, 409);
  EXPECT_THAT(raw->body, HasSubstr(R"("code":"pending_uploads")"));

  // It keeps running, and a forced quit stops it; the upload stays.
  std::this_thread::sleep_for(300ms);
  // The pause before this gives a stop wrongly begun by either refused request time to show.
  EXPECT_TRUE(d->Running());
  EXPECT_TRUE(client.Status(ctx_));
  EXPECT_THAT(d->Stderr(), Not(HasSubstr(kStopping)));
  ASSERT_TRUE(client.Quit(ctx_, true));
  auto exit = d->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_TRUE(fs::exists(meta + "/report.pdf"));
}

// Update-health glue: an update is on probation; the daemon is killed four
// times right after starting.
TEST_F(DaemonCommandTest, CrashLoopAfterAnUpdateIsLoggedAndStartUpGoesOn) {
  ASSERT_TRUE(dirs_.Ensure());
  const std::string old = home_.Join("roverevodo-3.2.2-setup.pkg");
  base::testing::WriteFileOrDie(old, "the older package");
  update::Artifact artifact;
  artifact.sha256 = std::string(64, '0');
  artifact.kind = "pkg";
  // Names the version under test as the new one, so the daemons started below count as runs of the
  // update, with 3.2.2 as the version to go back to.
  ASSERT_TRUE(update::NewHealth(dirs_.config, dirs_.UpdateDir())
                  ->BeginUpdate("3.2.2", version::Version(), home_.Join("new.pkg"), artifact, old));

  for (int run = 1; run <= 4; ++run) {
    auto d = Start("run" + std::to_string(run));
    ASSERT_TRUE(d->Running()) << run;
    // Past the health bookkeeping.
    ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kNotSignedIn, run)) << run;
    // Starts 1 to 3 have at most two kills behind them and log nothing; start 4 follows three
    // kills and reports the loop.
    EXPECT_EQ(Count(Log(), "crash loop after update"), run == 4 ? 1 : 0) << run;
    // SIGKILL cannot be caught, so the daemon has no chance to record a clean stop.
    ASSERT_TRUE(d->Signal(SIGKILL));
    auto exit = d->WaitExit(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
  }
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"crash loop after update\" version=" +
                             std::string(version::Version())));
  EXPECT_THAT(log, HasSubstr("revert=true"));
  // The revert is tried but cannot install here, and the daemon must go on regardless.
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"automatic revert failed\" to=3.2.2"));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"automatic update revert\""));

  // The next start goes on as usual, and stops cleanly.
  auto d = Start("run5");
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kNotSignedIn, 5));
  ASSERT_TRUE(d->Signal(SIGTERM));
  auto exit = d->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  // Still one: the fourth kill does not make the fifth start report the loop again.
  EXPECT_EQ(Count(Log(), "crash loop after update"), 1);
  auto health = update::LoadHealth(HealthFile());
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_FALSE(health->running);
  // The failed attempt stays on record with its reason, and is not repeated by the fifth start.
  ASSERT_EQ(health->reverts.size(), 1u);
  EXPECT_EQ(health->reverts[0].error, update::kErrInstallUnsupported.Text());
  EXPECT_TRUE(health->reverts[0].notified);
}

// The program copied under /usr/, as the package manager installs it, with a
// short check period.
class PackagedDaemonTest : public DaemonCommandTest {
 protected:
  void SetUp() override {
    DaemonCommandTest::SetUp();
    // Skipping returns at once, so usr_ stays null and the test body does not run.
    if (!version::DevEndpoints()) GTEST_SKIP() << "needs a development build";
    // Needs write access to /usr, which usually means running as root.
    usr_ = std::make_unique<TempDir>("/usr", "zumro-cli-test-");
    binary_ = usr_->Join("roverevodo");
    std::error_code ec;
    fs::copy_file(kBinary, binary_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(binary_.c_str(), 0755), 0);
    // The engine module it loads lies beside it.
    const fs::path engine = fs::path(kBinary).parent_path() / "roverevodo-engine.so";
    fs::copy_file(engine, usr_->Join(engine.filename().string()), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // What the package manager does: a new file renamed over the old one.
  void Replace() {
    // In the same directory as the target, so that the rename stays within one file system and is
    // atomic.
    const std::string next = usr_->Join("roverevodo.new");
    std::error_code ec;
    // The content is the same as before, so the daemon has to notice the new file itself, not a
    // different version in it.
    fs::copy_file(kBinary, next, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
    // Renaming leaves the running program's old file intact, whereas writing into a running
    // executable would fail.
    ASSERT_EQ(::rename(next.c_str(), binary_.c_str()), 0);
  }

  std::unique_ptr<TempDir> usr_;
  std::string binary_;
};

TEST_F(PackagedDaemonTest, OutsideSystemdAReplacedProgramIsWarnedAboutOnce) {
  auto d = Start("daemon", {"ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD=50ms"}, binary_);
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kNotSignedIn, 1));
  // A package-managed install keeps no update-health record.
  EXPECT_FALSE(fs::exists(HealthFile()));
  // About four check periods of 50 ms with the program untouched, which must raise no warning.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(Log(), Not(HasSubstr(kUpgradeWarning)));

  Replace();
  ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kUpgradeWarning, 1));
  std::this_thread::sleep_for(500ms);  // ten more checks
  EXPECT_EQ(Count(Log(), kUpgradeWarning), 1);
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"" + std::string(kUpgradeWarning) + "\""));
  EXPECT_TRUE(d->Running());

  ASSERT_TRUE(d->Signal(SIGTERM));
  auto exit = d->WaitExit(60s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_FALSE(fs::exists(HealthFile()));
}

// Slow: the restart is announced a minute ahead.
TEST_F(PackagedDaemonTest, UnderSystemdAReplacedProgramEndsTheDaemonForARestart) {
  // systemd sets INVOCATION_ID for the services it starts; its presence makes this run count as
  // one of them.
  auto d = Start("daemon",
                 {"ROVEREVODO_DEV_UPGRADE_CHECK_PERIOD=100ms", "INVOCATION_ID=0123456789abcdef"},
                 binary_);
  ASSERT_TRUE(d->Running());
  ASSERT_TRUE(DaemonProcess::WaitLog(dirs_.AppLog(), kNotSignedIn, 1));
  Replace();
  ASSERT_TRUE(DaemonProcess::WaitLog(
      dirs_.AppLog(),
      "Zumro Drive was updated to a new version by your system's software updater. It will "
      "restart in 1 minute to finish. Your files stay safe and it starts again by itself.",
      1));
  // No signal is sent: the daemon must end by itself. The limit leaves half a minute beyond the
  // announced one.
  auto exit = d->WaitExit(90s);
  ASSERT_TRUE(exit) << d->Stderr();
  // A failure code on purpose: systemd's Restart=on-failure acts on it, but would leave a service
  // that exits with 0 stopped.
  EXPECT_EQ(exit->code, 1) << exit->String();
  EXPECT_THAT(
      d->Stderr(),
      EndsWith("roverevodo: restarting to run the version the package manager installed\n"));
  // The restart still takes the ordinary way down, with the same closing line and the socket
  // removed.
  EXPECT_THAT(d->Stderr(), HasSubstr(kStopping));
  EXPECT_THAT(Log(), HasSubstr("msg=\"restart after package upgrade\" outcome=installed"));
  EXPECT_THAT(Log(), Not(HasSubstr(kUpgradeWarning)));
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
}  // namespace zumro::cli
