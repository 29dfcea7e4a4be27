// Agent::Uninstall over the scripted backend, fake credential stores and
// start-at-login managers, and RemoveLocalData on real folders.
#include "agent/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/fake_backend.h"
#include "autostart/fake_manager.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "creds/fake_store.h"
#include "creds/store.h"
#include "explorermenu/explorermenu.h"
#include "logging/memory_writer.h"
#include "testbed/account_service.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kEmail[] = "ann@x.example";
constexpr char kDisconnected[] = "Disconnected the drive";
constexpr char kAutostartOff[] = "Removed start at login";
// Uninstall builds this sentence from explorermenu::kLabel. Here it is written out, so a changed
// label shows up as a failing test.
constexpr char kMenuGone[] = "Removed \"Copy Zumro link\" from the file manager";
// Repeats the address in kEmail; the two have to change together.
constexpr char kPasswordGone[] = "Removed the saved password for ann@x.example";

rclone::QueueItem Item(std::string name, int64_t size) {
  return rclone::QueueItem{.name = std::move(name), .size = size};
}

// The fakes are held by shared pointers and handed to the engine when Make calls TestDeps. A test
// that swaps one for a fresh fake must do so before Make or Mounted; an engine that already runs
// keeps the old one. Failures are scripted on the fakes, and their counters and values are read
// after Uninstall returns.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_->start_result = Backend::StartResult{"/mnt/zumro", ""};
    // The file manager's entry is there, as a signed-in daemon leaves it.
    ASSERT_TRUE(explorermenu::Register("/usr/bin/roverevodo", {"/mnt/zumro"}));
    auto files = explorermenu::Files();
    ASSERT_TRUE(files);
    menu_ = *files;
    ASSERT_TRUE(fs::exists(menu_.script));
  }

  Deps TestDeps() {
    Deps d;
    d.auth_url = "http://identity.test/v2.0";
    d.probe = [](const base::Context&, const std::string&,
                 const zumro::Account& a) -> base::Result<zumro::Info> {
      // The sign-in check is answered here without a network: the password "right" is accepted and
      // every other one is refused as bad credentials.
      if (a.password.Reveal() != "right") return base::Fail(zumro::kErrBadCredentials);
      return zumro::Info{1, 2, 3};
    };
    d.autostart = own_autostart_;
    d.open_store = stores_->Opener();
    d.drive_backend = backend_->Factory();
    // The engine gets a plain pointer, so clock_ has to outlive it. The order of the members sees
    // to that.
    d.clock = &clock_;
    return d;
  }

  Agent& Make() {
    auto a = Agent::New(dirs_, logging::Logger(log_writer_, logging::Level::kDebug), TestDeps());
    EXPECT_TRUE(a) << a.error().Text();
    agent_ = std::move(*a);
    // Repeats of the state last seen are dropped, so states_ holds transitions: "stopping",
    // "stopping", "stopped" is kept as two entries, however often the engine reports.
    agent_->OnChange([this](const Status& s) {
      if (states_.empty() || states_.back() != s.state) states_.push_back(s.state);
    });
    return *agent_;
  }
  // Signed in as kEmail with the refresh token saved beside the password,
  // the account service at a closed port, the drive mounted.
  Agent& Mounted() {
    Agent& a = Make();
    EXPECT_TRUE(a.SaveLogin(ctx_, kEmail, base::Secret("right"), ""));
    // Gives Uninstall a session to end and a second key to delete; with the password alone neither
    // step would be exercised.
    stores_->Put(creds::kKindKeyring, creds::RefreshTokenKey(kEmail), "refresh-1");
    EXPECT_TRUE(a.UpdateSettings([](config::Settings& s) { s.api_url = "http://127.0.0.1:1"; }));
    EXPECT_TRUE(a.Mount(ctx_));
    // Forgets the states passed through on the way to mounted, so that a test sees only those its
    // own Uninstall causes.
    states_.clear();
    return a;
  }
  void SetPending(base::Result<std::vector<rclone::QueueItem>> pending) {
    // The engine may be calling the backend from another thread, so the scripted answer is
    // replaced under the fake's lock.
    auto lock = backend_->Lock();
    backend_->pending_result = std::move(pending);
  }
  std::map<std::string, std::string> Keyring() const {
    return stores_->Values(creds::kKindKeyring);
  }
  // Uninstall on a thread of its own, the clock moved past the pause of the
  // upload check.
  UninstallResult Uninstall(Agent& a, const UninstallOptions& options) {
    // The upload check can pause on the fake clock, which moves only when someone advances it.
    // Called on the test's own thread, Uninstall would wait for ever. The references in the lambda
    // stay valid because get() below waits for the thread.
    auto done = std::async(std::launch::async, [&] { return a.Uninstall(ctx_, options); });
    while (done.wait_for(1ms) != std::future_status::ready) {
      // Time moves only while somebody waits on it, one second at each look, so the clock does not
      // run on during steps that do not pause.
      if (clock_.Waiters() > 0) clock_.Advance(1s);
    }
    return done.get();
  }
  UninstallOptions Options(bool remove_data) const {
    // The engine's own manager is not listed: it comes from Deps. The three fakes are thus
    // distinct, and one Uninstall disables each of them once.
    return {.remove_data = remove_data, .discard_pending = false, .autostart = {unit_, entry_}};
  }

  // In the constructor because SetUp already registers the menu entry, which must land under tmp_.
  UninstallTest() { env_.Set("XDG_DATA_HOME", tmp_.Join("data")); }

  TempDir tmp_{"agent-uninstall-"};
  base::testing::ScopedEnv env_;
  paths::Dirs dirs_ = paths::Under(tmp_.Join("home"));
  explorermenu::Paths menu_;
  std::shared_ptr<logging::MemoryWriter> log_writer_ = std::make_shared<logging::MemoryWriter>();
  base::FakeClock clock_;
  std::shared_ptr<autostart::FakeManager> own_autostart_ =
      std::make_shared<autostart::FakeManager>();
  std::shared_ptr<autostart::FakeManager> unit_ = std::make_shared<autostart::FakeManager>();
  std::shared_ptr<autostart::FakeManager> entry_ = std::make_shared<autostart::FakeManager>();
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::vector<std::string> states_;
  base::Context ctx_ = base::Context::Background();
  // Last, so that it is destroyed first, while the clock, the fakes and the folders it works with
  // still exist.
  std::unique_ptr<Agent> agent_;
};

TEST_F(UninstallTest, EveryStepDoneGivesItsLineAndLeavesTheSettingsAlone) {
  Agent& a = Mounted();
  unit_->on = entry_->on = true;
  // Taken after the mount and compared at the end: Uninstall reads the settings file but must
  // leave every byte of it, even with remove_data.
  const std::string settings = ReadFileOrEmpty(dirs_.SettingsFile());
  ASSERT_EQ(a.Settings().email, kEmail);

  auto [lines, st] = Uninstall(a, Options(true));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone, kPasswordGone));
  EXPECT_THAT(states_, ElementsAre("stopping", "stopped"));
  EXPECT_EQ(a.Status().state, kStopped);
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  EXPECT_EQ(backend_->Calls("Forget"), 0);  // the cache stays until the host removes it
  EXPECT_FALSE(own_autostart_->on || unit_->on || entry_->on);
  EXPECT_FALSE(fs::exists(menu_.script));
  EXPECT_FALSE(fs::exists(menu_.roots_file));
  EXPECT_THAT(Keyring(), IsEmpty());  // the password and the refresh token
  // Nothing answers at the service's address. That is logged only: the status above is good, and
  // the refresh token is deleted all the same.
  EXPECT_THAT(log_writer_->Text(),
              HasSubstr("could not end the Zumro API session; it will expire on its own"));
  EXPECT_EQ(ReadFileOrEmpty(dirs_.SettingsFile()), settings);
  EXPECT_EQ(a.Settings().email, kEmail);
  // The cached account went with the password.
  auto account = a.Account();
  // The saved settings still name the account, so this answer depends on Uninstall dropping the
  // engine's cached account_.
  ASSERT_FALSE(account);
  EXPECT_TRUE(base::Is(account.error(), kErrNotSignedIn));
}

TEST_F(UninstallTest, FailedStepsAreCollectedAndTheOthersStillRun) {
  struct Case {
    const char* name;
    // Run after the drive is mounted, so that the failure hits Uninstall and not the preparation.
    std::function<void()> spoil;
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // the joined text's lines, each a prefix
  };
  const Case cases[] = {
      {"the drive does not stop",
       [this] {
         auto lock = backend_->Lock();
         // Only the sentence about the drive is lost. The state still ends as stopped, which is
         // checked for every case below.
         backend_->stop_result = base::Fail("rclone did not quit");
       },
       {kAutostartOff, kMenuGone, kPasswordGone},
       {"stop drive: rclone did not quit"}},
      {"one start-at-login manager fails",
       [this] { unit_->disable_result = base::Fail("systemctl disable: boom"); },
       {kDisconnected, kMenuGone, kPasswordGone},
       {"remove start at login: systemctl disable: boom"}},
      {"two managers fail",
       [this] {
         // The errors come in the order the managers are asked: the engine's own first, then those
         // from the options, here unit_ and entry_.
         own_autostart_->disable_result = base::Fail("own");
         entry_->disable_result = base::Fail("entry");
       },
       {kDisconnected, kMenuGone, kPasswordGone},
       {"remove start at login: own", "remove start at login: entry"}},
      {"the menu entry cannot be removed",
       [this] {
         // A folder with something in it takes the script's place. A plain remove fails on that
         // for root as well, which taking away write permission would not achieve. The expected
         // text stops at "remove /" because the temporary path differs from run to run.
         ASSERT_EQ(::unlink(menu_.script.c_str()), 0);
         ASSERT_TRUE(base::MkdirAll(menu_.script + "/in-the-way", 0755));
       },
       {kDisconnected, kAutostartOff, kPasswordGone},
       {"remove the file manager menu entry: remove /"}},
      {"the keyring refuses to delete",
       [this] { stores_->delete_error = "the keyring is locked"; },
       {kDisconnected, kAutostartOff, kMenuGone},
       {"remove saved password: the keyring is locked",
        "remove saved API session: the keyring is locked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each case.
    agent_.reset();
    // New fakes also bring the call counters back to zero. All of them must be in place before
    // Mounted below, which builds the engine from them.
    backend_ = std::make_shared<FakeBackend>();
    backend_->start_result = Backend::StartResult{"/mnt/zumro", ""};
    stores_ = std::make_shared<creds::FakeStores>();
    own_autostart_ = std::make_shared<autostart::FakeManager>();
    unit_ = std::make_shared<autostart::FakeManager>();
    entry_ = std::make_shared<autostart::FakeManager>();
    // Takes the saved login of the previous case away, so that each case signs in anew.
    fs::remove_all(dirs_.config);
    std::error_code ec;
    // The menu case leaves a folder where the script belongs, and Register has to find the place
    // free. The overload with an error code does not throw when there is nothing to remove.
    fs::remove_all(menu_.script, ec);
    ASSERT_TRUE(explorermenu::Register("/usr/bin/roverevodo", {"/mnt/zumro"}));
    Agent& a = Mounted();
    unit_->on = entry_->on = true;
    c.spoil();

    auto [lines, st] = Uninstall(a, Options(true));
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    ASSERT_FALSE(st);
    const std::string text = st.error().Text();
    std::vector<std::string> got;
    // Splits the joined errors at the line breaks. For "ab\ncd" (size 5) it takes 0 to 2, then 3
    // to 5, and ends with at = 6. Because at may equal the size, a trailing line break gives an
    // empty last entry, and the count below would notice it.
    for (size_t at = 0, nl; at <= text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      got.push_back(text.substr(at, nl - at));
    }
    ASSERT_EQ(got.size(), c.errors.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_THAT(got[i], ::testing::StartsWith(c.errors[i]));
    }
    // Whatever failed, the rest was done.
    EXPECT_EQ(a.Status().state, kStopped);
    // Exactly one attempt each, failed or not: a failure neither ends the loop over the managers
    // nor leads to another try.
    EXPECT_EQ(own_autostart_->disables, 1);
    EXPECT_EQ(unit_->disables, 1);
    EXPECT_EQ(entry_->disables, 1);
    // Holds in the menu case too: the file with the roots goes although the script's place could
    // not be cleared.
    EXPECT_FALSE(fs::exists(menu_.roots_file));
  }
}

TEST_F(UninstallTest, WaitingUploadsRefuseItAloneAndChangeNothing) {
  struct Case {
    const char* name;
    base::Result<std::vector<rclone::QueueItem>> pending;
    std::string error;
  };
  const Case cases[] = {
      {"two files wait", std::vector{Item("a.txt", 10), Item("b.txt", 20)},
       "2 file(s) (30 B) have not finished uploading to Zumro"},
      {"the queue cannot be read", base::Fail("rclone vfs/stats: no answer"),
       "rclone vfs/stats: no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent& a = Mounted();
    SetPending(c.pending);
    auto [lines, st] = Uninstall(a, Options(true));
    EXPECT_THAT(lines, IsEmpty());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // Only a queue that was read and found non-empty gives the PendingUploads type, by which a
    // caller can tell waiting files from a queue that did not answer. Both refuse the uninstall.
    EXPECT_EQ(base::As<PendingUploads>(st.error()) != nullptr, c.pending.has_value());
    EXPECT_EQ(backend_->Calls("Stop"), 0);
    EXPECT_EQ(a.Status().state, kMounted);
    EXPECT_EQ(own_autostart_->disables + unit_->disables + entry_->disables, 0);
    EXPECT_TRUE(fs::exists(menu_.script));
    EXPECT_EQ(Keyring().count(kEmail), 1u);
    // Only the engine and its backend are renewed. Stores and managers carry over to the next
    // case, since a refused uninstall must not have touched them.
    agent_.reset();
    backend_ = std::make_shared<FakeBackend>();
    backend_->start_result = Backend::StartResult{"/mnt/zumro", ""};
  }
}

TEST_F(UninstallTest, DiscardPendingStopsTheDriveAndKeepsTheUploadsInTheCache) {
  Agent& a = Mounted();
  SetPending(std::vector{Item("a.txt", 10)});
  UninstallOptions options = Options(false);
  options.discard_pending = true;
  auto [lines, st] = Uninstall(a, options);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone));
  // The queue is not even asked: discard_pending skips the check, so a backend that cannot answer
  // would not hold up the uninstall either.
  EXPECT_EQ(backend_->Calls("Pending"), 0);
  EXPECT_EQ(backend_->Calls("Stop"), 1);
  EXPECT_EQ(backend_->Calls("Forget"), 0);
  // Without remove_data the login stays.
  EXPECT_EQ(Keyring().count(kEmail), 1u);
  EXPECT_EQ(Keyring().count(creds::RefreshTokenKey(kEmail)), 1u);
}

TEST_F(UninstallTest, NobodySignedInHasNoCredentialStep) {
  // Make, not Mounted: there is no login and no drive. Stopping a drive that is not running counts
  // as success, so its sentence is still given.
  Agent& a = Make();
  auto [lines, st] = Uninstall(a, Options(true));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone));
  // With no email in the settings the store is not opened at all, let alone asked to delete
  // something.
  EXPECT_THAT(stores_->Opened(), IsEmpty());
  EXPECT_EQ(a.Status().state, kStopped);
}

TEST_F(UninstallTest, ADamagedSettingsFileWithRemoveDataIsAnError) {
  Agent& a = Mounted();
  // Damaged after the start: the engine still knows the account, the file
  // names none.
  WriteFileOrDie(dirs_.SettingsFile(), "{\"email\": \"ann@x.exa");
  auto [lines, st] = Uninstall(a, Options(true));
  EXPECT_THAT(lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone));
  ASSERT_FALSE(st);
  // The drive, the start at login and the menu entry are dealt with first; only the credential
  // step fails, as there is no telling whose password to delete.
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("remove saved password: parse settings "));
  EXPECT_EQ(ReadFileOrEmpty(dirs_.SettingsFile()), "{\"email\": \"ann@x.exa");

  // Without remove_data nothing is read for it, and nothing fails.
  auto [kept_lines, kept] = Uninstall(a, Options(false));
  // The damaged file's load error counts only together with remove_data. This is also a second run
  // on the same engine: what is already stopped, disabled and unregistered gives the same three
  // sentences.
  EXPECT_TRUE(kept) << kept.error().Text();
  EXPECT_THAT(kept_lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone));
}

// The real file store, and the account-service stand-in whose device
// session the uninstall ends.
TEST_F(UninstallTest, RemoveDataEndsTheDeviceSessionAndEmptiesTheFileStore) {
  testbed::AccountService service;
  ASSERT_TRUE(service.Listen());
  service.AddAccount(kEmail, "api-pw");
  const testbed::AccountService::Issued issued = service.IssueTokens(kEmail);
  // The starting point: one session is open, so the zero after Uninstall is a change.
  ASSERT_EQ(service.ActiveSessions(kEmail), 1u);

  Deps deps = TestDeps();
  deps.open_store = nullptr;  // creds::Open
  deps.credential_store = std::string(creds::kKindFile);
  auto made = Agent::New(dirs_, logging::Logger(log_writer_, logging::Level::kDebug), deps);
  ASSERT_TRUE(made);
  // Held by made instead of agent_. As service is declared earlier, it outlives this engine.
  Agent& a = **made;
  ASSERT_TRUE(a.SaveLogin(ctx_, kEmail, base::Secret("right"), ""));
  ASSERT_TRUE(a.UpdateSettings([&](config::Settings& s) { s.api_url = service.BaseURL(); }));
  auto store = creds::Open(creds::kKindFile, dirs_.CredentialsFile());
  // Written through a store of the test's own. Uninstall opens another one, so the credentials
  // file is all they share, and the token has to be found there.
  ASSERT_TRUE(store->Set(creds::RefreshTokenKey(kEmail), base::Secret(issued.refresh_token)));

  auto [lines, st] = Uninstall(a, Options(true));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(lines, ElementsAre(kDisconnected, kAutostartOff, kMenuGone, kPasswordGone));
  EXPECT_EQ(service.ActiveSessions(kEmail), 0u);
  // The logout needs the refresh token, so Uninstall ends the session before it deletes the key.
  // In the other order the session would stay open.
  EXPECT_EQ(service.Count("POST", "/auth/logout"), 1u);
  for (const std::string& key : {std::string(kEmail), creds::RefreshTokenKey(kEmail)}) {
    auto got = store->Get(key);
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(base::Is(got.error(), creds::kErrNoSavedPassword));
  }
  // Looks at the raw text as well: a token still lying in the file would not show through Get.
  EXPECT_THAT(ReadFileOrEmpty(dirs_.CredentialsFile()),
              ::testing::Not(HasSubstr(issued.refresh_token)));
}

// --- RemoveLocalData -----------------------------------------------------------

TEST(RemoveLocalDataTest, RemovesTheThreeRootsAndAnythingInThem) {
  TempDir tmp("remove-local-");
  const paths::Dirs d = paths::Under(tmp.Join("home"));
  ASSERT_TRUE(d.Ensure());
  // Several levels deep, because a folder can be removed only once everything below it has gone.
  ASSERT_TRUE(base::MkdirAll(d.cache + "/vfs/zumro/deep/er", 0700));
  WriteFileOrDie(d.cache + "/vfs/zumro/deep/er/file.bin", "data");
  WriteFileOrDie(d.config + "/settings.json", "{}");
  WriteFileOrDie(d.logs + "/roverevodo.log", "log");

  ASSERT_TRUE(RemoveLocalData(d.config, d.cache, d.logs));
  EXPECT_FALSE(fs::exists(d.config));
  EXPECT_FALSE(fs::exists(d.cache));
  EXPECT_FALSE(fs::exists(d.logs));
  EXPECT_TRUE(fs::exists(tmp.Join("home")));  // only the roots go

  // Gone already, or not given: nothing to do and no error.
  EXPECT_TRUE(RemoveLocalData(d.config, d.cache, d.logs));
  EXPECT_TRUE(RemoveLocalData("", "", ""));
}

TEST(RemoveLocalDataTest, LinksGoAndWhatTheyNameStays) {
  TempDir tmp("remove-local-");
  const std::string outside = tmp.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside + "/sub", 0700));
  WriteFileOrDie(outside + "/sub/keep.txt", "keep");
  WriteFileOrDie(tmp.Join("outside.txt"), "keep");
  const paths::Dirs d = paths::Under(tmp.Join("home"));
  ASSERT_TRUE(d.Ensure());
  fs::create_directory_symlink(outside, d.config + "/linked-folder");
  fs::create_symlink(tmp.Join("outside.txt"), d.cache + "/linked-file");
  // A root that is itself a link.
  fs::remove(d.logs);
  fs::create_directory_symlink(outside, d.logs);

  ASSERT_TRUE(RemoveLocalData(d.config, d.cache, d.logs));
  // symlink_status looks at the name itself. A plain exists follows links and would also call a
  // dangling link gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.config)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.cache)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.logs)));
  EXPECT_EQ(ReadFileOrEmpty(outside + "/sub/keep.txt"), "keep");
  EXPECT_EQ(ReadFileOrEmpty(tmp.Join("outside.txt")), "keep");
}

// A tmpfs mounted inside the cache root, in a mount namespace of a child's
// own, reached through the child's /proc/<pid>/root: the walk leaves it and
// what is in it, says so, and removes everything else, links included.
TEST(RemoveLocalDataTest, AMountedFolderInsideARootIsLeftInPlace) {
  TempDir tmp("remove-local-");
  const std::string outside = tmp.Join("outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0700));
  WriteFileOrDie(outside + "/keep.txt", "keep");
  const paths::Dirs d = paths::Under(tmp.Join("home"));
  ASSERT_TRUE(d.Ensure());
  // Two levels below the cache root, so that there is a folder between the root and the mount,
  // which has to stay as well.
  const std::string mounted = d.cache + "/vfs/zumro";
  ASSERT_TRUE(base::MkdirAll(mounted, 0700));
  ASSERT_TRUE(base::MkdirAll(d.cache + "/updates", 0700));
  WriteFileOrDie(d.cache + "/updates/old.deb", "x");
  fs::create_directory_symlink(outside, d.config + "/link");
  WriteFileOrDie(d.config + "/settings.json", "{}");

  // The child mounts the tmpfs, writes into it, says "ready" and waits for
  // its input to end.
  auto child = base::Spawn({
      .argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
               "mount -t tmpfs tmpfs \"$1\" && echo stored > \"$1/file.txt\" && echo ready && "
               "exec cat",
               "sh", mounted},
      .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .stdin_io = base::Stdio::Pipe(),
      .stdout_io = base::Stdio::Pipe(),
      .stderr_io = base::Stdio::Pipe(),
  });
  ASSERT_TRUE(child) << child.error().Text();
  std::string said;
  char buf[64];
  // One read may bring only part of the line, so reading goes on until a line break arrives or the
  // output ends, as it does when the mount is refused.
  for (ssize_t n; said.find('\n') == std::string::npos &&
                  (n = ::read(child->StdoutPipe(), buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(n));
  }
  if (said != "ready\n") {
    char err[4096];
    const ssize_t n = ::read(child->StderrPipe(), err, sizeof err);
    // Closed before the wait: a child that did get as far as cat would otherwise never end.
    child->CloseStdin();
    (void)child->Wait();
    GTEST_SKIP() << "no mount namespace here: " << std::string(err, n > 0 ? n : 0);
  }
  // A path through /proc/<pid>/root is resolved in that process's mount namespace. unshare, sh and
  // cat replace one another by exec, so the pid stays that of the process which sees the tmpfs.
  const std::string in_child = "/proc/" + std::to_string(child->Pid()) + "/root";
  const paths::Dirs seen{in_child + d.config, in_child + d.cache, in_child + d.logs};

  auto st = RemoveLocalData(seen.config, seen.cache, seen.logs);
  ASSERT_FALSE(st);
  // One error only: "vfs" and the cache root stay because they are not empty, and that is not
  // reported again for each of them.
  EXPECT_EQ(st.error().Text(), "remove " + seen.cache + ": " + in_child + mounted +
                                   " is a mounted folder; left in place");
  // Read through the child, since the tmpfs cannot be seen in the test's own namespace.
  EXPECT_EQ(ReadFileOrEmpty(in_child + mounted + "/file.txt"), "stored\n");
  // The folders above it stay, the rest of the root went.
  EXPECT_TRUE(fs::is_directory(in_child + d.cache + "/vfs"));
  EXPECT_FALSE(fs::exists(in_child + d.cache + "/updates"));
  EXPECT_FALSE(fs::exists(in_child + d.config));
  EXPECT_FALSE(fs::exists(in_child + d.logs));
  EXPECT_EQ(ReadFileOrEmpty(outside + "/keep.txt"), "keep");

  // The end of its input ends cat. With the last process of the namespace the tmpfs goes too, and
  // the folder under it is an ordinary one again.
  child->CloseStdin();
  auto exit = child->Wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success()) << exit->String();
  // Once the mount has gone with the child, the rest goes too.
  EXPECT_TRUE(RemoveLocalData(d.config, d.cache, d.logs));
  EXPECT_FALSE(fs::exists(d.cache));
}

}  // namespace
}  // namespace zumro::agent
