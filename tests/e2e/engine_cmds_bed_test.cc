// The engine commands of the built program end to end: each command a
// process of its own, against the built daemon mounting the signed-in
// account's storage of the shared Swift bed through FUSE (the rclone
// compatibility layer as its rclone), or without any instance running.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/status.h"
#include "agent/testing.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/time.h"
#include "base/timefmt.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "testbed/account_service.h"
#include "testbed/session_bus.h"
#include "testbed/swift_bed.h"
#include "testbed/xvfb.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::Bytes;
using agent::testing::Resume;
using agent::testing::WriteThrough;
using base::testing::Eventually;
using base::testing::Md5Hex;
using base::testing::ReadFileOrEmpty;
using e2e::BedEnv;
using e2e::BedHomeTest;
using e2e::DaemonProcess;
using e2e::HomeDirs;
using e2e::HomeSocket;
using e2e::kBinary;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One command's run: how it ended and what it wrote.
struct CliRun {
  base::ExitStatus status;
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const CliRun& r) {
  return os << r.status.String() << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// The account's storage, empty.
class EngineCmdsBedTest : public BedHomeTest {
 protected:
  EngineCmdsBedTest() : BedHomeTest("cli-cmds-bed-", testbed::FreshContainer::kCreated) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BedHomeTest::SetUp());
    env_ = BedEnv(home_.path(), *bed_);
    // Signed out; no start at login for this account.
    ASSERT_TRUE(dirs_.Ensure());
    config::Settings settings = config::Defaults();
    settings.auto_start = false;
    ASSERT_TRUE(config::Save(dirs_.SettingsFile(), settings));
  }

  void TearDown() override {
    if (daemon_ && daemon_->Running()) {
      (void)daemon_->Signal(SIGTERM);
      (void)daemon_->WaitExit(90s);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "--- daemon\n%s", daemon_ ? daemon_->Stderr().c_str() : "");
    }
    BedHomeTest::TearDown();
  }

  void StartDaemon() {
    daemon_ = std::make_unique<DaemonProcess>(kBinary, std::vector<std::string>{"daemon"}, env_,
                                              home_.path(), "daemon");
    ASSERT_TRUE(daemon_->WaitListening(socket_)) << daemon_->Stderr();
  }

  // Runs the program with args and input on its standard input.
  CliRun Cli(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string base = home_.Join("run-" + std::to_string(++runs_));
    base::testing::WriteFileOrDie(base + ".in", input);
    const int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    base::SpawnOptions opts;
    opts.argv = {kBinary};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = env_;
    opts.stdin_io = base::Stdio::Fd(in);
    opts.stdout_io = base::Stdio::Fd(out);
    opts.stderr_io = base::Stdio::Fd(err);
    auto p = base::Spawn(opts);
    ::close(in);
    ::close(out);
    ::close(err);
    CliRun run;
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return run;
    std::optional<base::ExitStatus> ended;
    Eventually(
        [&] {
          auto st = p->TryWait();
          if (st && *st) ended = **st;
          return ended.has_value();
        },
        150s);
    if (!ended) {
      ADD_FAILURE() << "still running: " << ::testing::PrintToString(args);
      (void)p->Signal(SIGKILL);
      if (auto st = p->Wait()) ended = *st;
    }
    run.status = ended.value_or(base::ExitStatus{});
    run.out = ReadFileOrEmpty(base + ".out");
    run.err = ReadFileOrEmpty(base + ".err");
    return run;
  }

  std::string FileNote() const {
    return "Note: no usable OS keyring (none installed, or locked as in an ssh session); the "
           "password is saved in " +
           dirs_.CredentialsFile() + ", readable only by you.\n";
  }

  int ObjectStatus(const std::string& name) {
    auto r = Object(name, "HEAD");
    return r ? r->status : 0;
  }

  std::vector<std::string> env_;
  std::unique_ptr<DaemonProcess> daemon_;
  int runs_ = 0;
};

TEST_F(EngineCmdsBedTest, SignInUploadPinAndSignOutThroughTheDaemon) {
  StartDaemon();
  const std::string password = testbed::kAlice.password + "\n";

  CliRun login =
      Cli({"login", "--email", testbed::kAlice.email, "--mount", mount_point_, "--password-stdin"},
          password);
  ASSERT_TRUE(login.status.Success()) << login;
  EXPECT_EQ(login.out, "Signed in as " + testbed::kAlice.email + "; Zumro is mounted at " +
                           mount_point_ + "\n");
  EXPECT_EQ(login.err, FileNote());

  CliRun json = Cli({"status", "--json"});
  ASSERT_TRUE(json.status.Success()) << json;
  auto parsed = base::ParseJson(json.out);
  ASSERT_TRUE(parsed) << json;
  auto status = agent::Status::FromJson(*parsed);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, agent::kMounted);
  EXPECT_EQ(status->mount_point, mount_point_);
  EXPECT_EQ(status->email, testbed::kAlice.email);
  CliRun table = Cli({"status"});
  EXPECT_THAT(table.out, StartsWith("State:       mounted\nAccount:     " + testbed::kAlice.email +
                                    "\nMounted at:  " + mount_point_ + "\n"));

  // Two files that reach the storage, in a folder pinned below.
  ASSERT_TRUE(fs::create_directory(mount_point_ + "/album"));
  const std::string photo = Bytes(30'000, 1);
  ASSERT_TRUE(WriteThrough(mount_point_ + "/album/one.jpg", photo));
  ASSERT_TRUE(WriteThrough(mount_point_ + "/album/two.jpg", Bytes(20'000, 2)));
  CliRun flushed = Cli({"uploads", "--now", "--wait"});
  ASSERT_TRUE(flushed.status.Success()) << flushed;
  EXPECT_THAT(flushed.out, StartsWith("Started "));
  EXPECT_THAT(flushed.out, ::testing::EndsWith("All files are uploaded to Zumro.\n"));
  auto head = bed_->SwiftRequest(session_, "HEAD", container_ + "/album/one.jpg");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("etag"), Md5Hex(photo));
  EXPECT_EQ(ObjectStatus("album/two.jpg"), 200);

  // While the storage does not answer, the uploads wait, and so do unmount
  // and logout.
  {
    const pid_t proxy = bed_->Pids().at("proxy");
    ASSERT_EQ(::kill(proxy, SIGSTOP), 0);
    Resume resume{proxy};
    ASSERT_TRUE(WriteThrough(mount_point_ + "/late-1.txt", Bytes(1500, 3)));
    ASSERT_TRUE(WriteThrough(mount_point_ + "/late-2.txt", Bytes(2500, 4)));
    CliRun uploads;
    ASSERT_TRUE(Eventually(
        [&] {
          uploads = Cli({"uploads"});
          return uploads.status.Success() && base::testing::Count(uploads.out, "\n") == 2 &&
                 uploads.out.find("late-1.txt") != std::string::npos &&
                 uploads.out.find("late-2.txt") != std::string::npos;
        },
        30s))
        << uploads;
    EXPECT_THAT(uploads.out, ::testing::MatchesRegex(
                                 "((queued   |uploading)     [0-9.]+ KB  late-[12]\\.txt\n){2}"));

    CliRun unmount = Cli({"unmount"});
    EXPECT_EQ(unmount.status.code, 3) << unmount;
    EXPECT_EQ(unmount.err,
              "2 file(s) (4.0 KB) have not finished uploading to Zumro.\n"
              "Run `roverevodo uploads --now --wait` to finish them, or use --force to stop "
              "anyway (they upload next time Zumro Drive starts).\n");
    CliRun logout = Cli({"logout"});
    EXPECT_EQ(logout.status.code, 3) << logout;
    EXPECT_THAT(logout.err, HasSubstr("have not finished uploading to Zumro.\nRun `roverevodo "
                                      "uploads --now --wait` to finish them, then log out."));
    // The drive stays up (reconnecting while the storage is away).
    CliRun still = Cli({"status", "--json"});
    EXPECT_THAT(still.out, ::testing::ContainsRegex("\"state\": \"(mounted|reconnecting)\""))
        << still;
  }
  CliRun waited = Cli({"uploads", "--wait"});
  ASSERT_TRUE(waited.status.Success()) << waited;
  EXPECT_EQ(waited.out, "All files are uploaded to Zumro.\n");
  EXPECT_EQ(ObjectStatus("late-1.txt"), 200);
  EXPECT_EQ(ObjectStatus("late-2.txt"), 200);

  // The folder is kept on this computer.
  CliRun pin = Cli({"pin", mount_point_ + "/album"});
  ASSERT_TRUE(pin.status.Success()) << pin;
  EXPECT_EQ(pin.out,
            "Keeping album on this computer. It downloads in the background: see `roverevodo "
            "pinned`.\n");
  CliRun pinned;
  ASSERT_TRUE(Eventually(
      [&] {
        pinned = Cli({"pinned"});
        return pinned.out.find("on this computer") != std::string::npos;
      },
      60s))
      << pinned;
  EXPECT_EQ(pinned.out,
            "STATE             FILES  SIZE     PATH\n"
            "on this computer  2/2    50.0 KB  album/\n");
  CliRun pinned_json = Cli({"pinned", "--json"});
  EXPECT_THAT(pinned_json.out, HasSubstr("\"state\": \"kept\"")) << pinned_json;
  CliRun again = Cli({"pin", "zumro:album/one.jpg"});
  EXPECT_EQ(again.out, "album/one.jpg is already kept on this computer (inside album).\n") << again;

  CliRun logout = Cli({"logout"});
  ASSERT_TRUE(logout.status.Success()) << logout;
  CliRun after = Cli({"status", "--json"});
  EXPECT_THAT(after.out, HasSubstr("\"state\": \"signed_out\"")) << after;
  CliRun quit = Cli({"quit"});
  ASSERT_TRUE(quit.status.Success()) << quit;
  auto exit = daemon_->WaitExit(90s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
}

TEST_F(EngineCmdsBedTest, WithoutAnInstance) {
  CliRun status = Cli({"status"});
  EXPECT_EQ(status.status.code, 1) << status;
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err,
            "roverevodo: Zumro Drive is not running; start the Zumro Drive app or run `roverevodo "
            "daemon`\n");
  CliRun uploads = Cli({"uploads"});
  EXPECT_EQ(uploads.status.code, 1) << uploads;
  EXPECT_EQ(uploads.err, "roverevodo: Zumro Drive is not running\n");

  // Login saves the account in this process and mounts nothing.
  CliRun refused = Cli({"login", "--password-stdin"}, testbed::kAlice.email + "\nwrong\n");
  EXPECT_EQ(refused.status.code, 1) << refused;
  EXPECT_EQ(refused.err, "Zumro email: roverevodo: Zumro did not accept that email and password\n");
  CliRun login = Cli({"login"}, testbed::kAlice.email + "\n" + testbed::kAlice.password + "\n");
  ASSERT_TRUE(login.status.Success()) << login;
  EXPECT_EQ(login.out, "Signed in as " + testbed::kAlice.email +
                           ". Start Zumro Drive (or `roverevodo daemon`) to mount the drive.\n");
  EXPECT_EQ(login.err, "Zumro email: " + FileNote());
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, testbed::kAlice.email);

  // The daemon started now mounts it at once.
  StartDaemon();
  ASSERT_TRUE(Eventually(
      [&] {
        return Cli({"status", "--json"}).out.find("\"state\": \"mounted\"") != std::string::npos;
      },
      60s));
  CliRun quit = Cli({"quit"});
  EXPECT_TRUE(quit.status.Success()) << quit;
  EXPECT_TRUE(daemon_->WaitExit(90s));
}

// Whether a FUSE mount sits at path.
bool MountedAt(const std::string& path) {
  return ReadFileOrEmpty("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

// Every file below root, relative to it.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// Uninstall with the drive mounted by the daemon and an upload waiting.
class UninstallBedTest : public EngineCmdsBedTest {
 protected:
  // The daemon with the drive mounted and start at login set up both ways;
  // one file uploaded (which also has the folder listed, as lookups would
  // hang once the storage stops answering), then the storage stopped and a
  // second file waiting in the daemon's queue. TearDown resumes the storage.
  void MountWithAnUploadWaiting() {
    StartDaemon();
    CliRun login = Cli(
        {"login", "--email", testbed::kAlice.email, "--mount", mount_point_, "--password-stdin"},
        testbed::kAlice.password + "\n");
    ASSERT_TRUE(login.status.Success()) << login;
    fs::create_directories(fs::path(unit_).parent_path());
    fs::create_directories(fs::path(entry_).parent_path());
    base::testing::WriteFileOrDie(unit_, "[Unit]\n");
    base::testing::WriteFileOrDie(entry_, "[Desktop Entry]\n");

    ASSERT_TRUE(WriteThrough(mount_point_ + "/uploaded.txt", Bytes(3000, 6)));
    CliRun flushed = Cli({"uploads", "--now", "--wait"});
    ASSERT_TRUE(flushed.status.Success()) << flushed;

    ASSERT_EQ(::kill(bed_->Pids().at("proxy"), SIGSTOP), 0);
    ASSERT_TRUE(WriteThrough(mount_point_ + "/waiting.txt", Bytes(4000, 5)));
    CliRun uploads;
    ASSERT_TRUE(Eventually(
        [&] {
          uploads = Cli({"uploads"});
          return uploads.out.find("waiting.txt") != std::string::npos;
        },
        30s))
        << uploads;
  }

  void ResumeTheStorage() { ::kill(bed_->Pids().at("proxy"), SIGCONT); }

  // After an uninstall that kept the data: the daemon gone with its mount,
  // start at login off both ways, the settings kept and the waiting upload
  // still in the cache, never sent.
  void ExpectUninstalledWithTheUploadKept() {
    auto exit = daemon_->WaitExit(90s);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(MountedAt(mount_point_));
    EXPECT_FALSE(fs::exists(unit_));
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_TRUE(fs::exists(dirs_.SettingsFile()));
    EXPECT_THAT(FilesBelow(dirs_.VFSCache()), ::testing::Contains(HasSubstr("waiting.txt")));
    EXPECT_EQ(ObjectStatus("waiting.txt"), 404);
    EXPECT_EQ(ObjectStatus("uploaded.txt"), 200);
  }

  const std::string unit_ = home_.Join("xdg/systemd/user/roverevodo.service");
  const std::string entry_ = home_.Join("xdg/autostart/roverevodo.desktop");
};

TEST_F(UninstallBedTest, StopsTheDaemonAndKeepsOrRemovesTheData) {
  ASSERT_NO_FATAL_FAILURE(MountWithAnUploadWaiting());

  // Refused with its advice, the daemon left running.
  CliRun refused = Cli({"uninstall", "--yes"});
  EXPECT_EQ(refused.status.code, 3) << refused;
  EXPECT_THAT(refused.err, HasSubstr("have not finished uploading to Zumro.\nRun `roverevodo "
                                     "uploads --now --wait` to finish them, then uninstall "
                                     "again."));
  EXPECT_TRUE(daemon_->Running());
  EXPECT_TRUE(fs::exists(unit_));

  // Discarding them goes on; the upload stays in the cache.
  CliRun discarded = Cli({"uninstall", "--discard-pending"}, "");
  ASSERT_TRUE(discarded.status.Success()) << discarded;
  EXPECT_THAT(discarded.out, StartsWith("Stopped Zumro Drive\n"));
  EXPECT_THAT(discarded.out,
              HasSubstr("Kept settings and cache in " + dirs_.config + " and " + dirs_.cache +
                        " (run `roverevodo uninstall --remove-data` to delete them)\n"));
  EXPECT_THAT(discarded.out,
              ::testing::EndsWith("Zumro Drive is uninstalled for this user. Your files in "
                                  "Zumro were not changed.\n"));
  ResumeTheStorage();
  ASSERT_NO_FATAL_FAILURE(ExpectUninstalledWithTheUploadKept());

  // Without an instance, the data removed: the three roots go.
  CliRun removed = Cli({"uninstall", "--yes", "--remove-data", "--discard-pending"});
  ASSERT_TRUE(removed.status.Success()) << removed;
  EXPECT_THAT(removed.out, HasSubstr("Removed settings, cache and logs\n"));
  EXPECT_FALSE(fs::exists(dirs_.config));
  EXPECT_FALSE(fs::exists(dirs_.cache));
  EXPECT_FALSE(fs::exists(dirs_.logs));
}

// The installer's unattended form never stops for the waiting upload: it
// says so, with the time in the local zone and the user it runs for, and
// uninstalls keeping the upload on this computer.
TEST_F(UninstallBedTest, TheUnattendedFormKeepsTheWaitingUpload) {
  ASSERT_NO_FATAL_FAILURE(MountWithAnUploadWaiting());

  env_.push_back("USERNAME=ann");
  env_.push_back("TZ=XYZ-05:30");  // POSIX form: 5 h 30 east of UTC
  const base::Time before = base::Now();
  CliRun run = Cli({"uninstall-user"});
  const base::Time after = base::Now();
  ASSERT_TRUE(run.status.Success()) << run;
  const size_t said = run.out.find(": removing Zumro Drive for ann\n");
  ASSERT_NE(said, std::string::npos) << run;
  auto at = base::ParseRFC3339(run.out.substr(0, said));
  ASSERT_TRUE(at) << run;
  EXPECT_EQ(at->OffsetSeconds(), 5 * 3600 + 30 * 60) << run;
  EXPECT_LE(before, *at);
  EXPECT_LE(*at, after);
  const std::string rest = run.out.substr(run.out.find('\n') + 1);
  EXPECT_THAT(rest, StartsWith("1 file(s) (4.0 KB) have not finished uploading to Zumro: keeping "
                               "them on this computer (they upload if Zumro Drive is installed "
                               "again)\nStopped Zumro Drive\n"));
  EXPECT_THAT(rest,
              HasSubstr("Kept settings and cache in " + dirs_.config + " and " + dirs_.cache));
  EXPECT_THAT(rest, ::testing::EndsWith("Zumro Drive is uninstalled for this user. Your files in "
                                        "Zumro were not changed.\n"));
  EXPECT_EQ(run.err, "");
  ResumeTheStorage();
  ASSERT_NO_FATAL_FAILURE(ExpectUninstalledWithTheUploadKept());
  EXPECT_TRUE(fs::exists(dirs_.logs));
}

// The file manager's "Copy Zumro link" on a file in the mounted drive: the
// command as the entry starts it, its output closed, with the real daemon
// answering for the drive's folder and refusing to show the message, so that
// the desktop's own notification says it.
TEST_F(EngineCmdsBedTest, CopyZumroLinkOfAFileInTheMountedDrive) {
  for (const char* p : {"/usr/bin/xclip", "/usr/bin/notify-send", "/usr/bin/Xvfb"}) {
    if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
  }
  testbed::AccountService accounts;
  ASSERT_TRUE(accounts.Listen());
  accounts.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  accounts.AddFile(testbed::kAlice.email, accounts.RootID(testbed::kAlice.email), "report.txt", 5);

  StartDaemon();
  CliRun login =
      Cli({"login", "--email", testbed::kAlice.email, "--mount", mount_point_, "--password-stdin"},
          testbed::kAlice.password + "\n");
  ASSERT_TRUE(login.status.Success()) << login;
  ASSERT_TRUE(WriteThrough(mount_point_ + "/report.txt", "hello"));

  testbed::Xvfb x;
  ASSERT_TRUE(x.Start());
  testbed::SessionBus bus;
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(bus.StartNotifications());
  // The desktop's programs the command may use, and no dialog that would
  // wait for a person.
  const std::string tools = home_.Join("tools");
  fs::create_directories(tools);
  for (const char* p : {"xclip", "notify-send", "cat"}) {
    fs::create_symlink(std::string("/usr/bin/") + p, tools + "/" + p);
  }
  std::vector<std::string> env = env_;
  for (std::string e :
       {"PATH=" + tools, "DISPLAY=" + x.Display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.Address(),
        std::string("NO_AT_BRIDGE=1"), "RIDIZAZ_API_URL=" + accounts.BaseURL()}) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
    env.push_back(std::move(e));
  }
  auto ran = base::Run(base::Context::Background(),
                       {"/bin/sh", "-c", "exec \"$0\" share --copy --notify \"$1\" >&-", kBinary,
                        mount_point_ + "/report.txt"},
                       env);
  ASSERT_TRUE(ran) << ran.error().Text();
  ASSERT_EQ(ran->status.code, 0) << ran->stderr_data;

  const base::Json shares = accounts.SharesOf(testbed::kAlice.email);
  ASSERT_EQ(shares.size(), 1u);
  const std::string link = shares[0]["url"];
  std::string copied;
  for (int i = 0; i < 50 && copied != link; ++i) {
    auto out =
        base::Run(base::Context::Background(), {"/usr/bin/xclip", "-selection", "clipboard", "-o"},
                  {"DISPLAY=" + x.Display(), "PATH=/usr/bin:/bin"});
    if (out) copied = out->stdout_data;
    if (copied != link) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(copied, link);
  auto calls = bus.NotificationCalls();
  ASSERT_TRUE(calls) << calls.error().Text();
  std::vector<base::Json> notes;
  for (const auto& c : *calls) {
    if (c["method"] == "Notify") notes.push_back(c["args"]);
  }
  ASSERT_EQ(notes.size(), 1u) << calls->dump();
  EXPECT_EQ(notes[0][4], "Link to report.txt copied.");
  EXPECT_EQ(notes[0][6]["urgency"], 1);
}

}  // namespace
}  // namespace zumro::cli
