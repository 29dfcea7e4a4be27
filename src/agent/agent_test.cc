/*
 * Drives the agent through sign-in, settings, credential, import and mount operations, with fakes
 * for the clock, the stores, the drive backend and the account probe, but real files under a
 * temporary root. The fixture hands its fakes to each agent through Deps and keeps a hold on them,
 * so a test sets fixture fields, calls the agent, then reads back its status, the log and what the
 * fakes recorded. Making a second agent in one test stands for a restart: it shares the
 * directories and fakes but begins with fresh memory. The tests without a fixture pin exact text,
 * rounding, JSON and error wrapping.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/fake_backend.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "creds/fake_store.h"
#include "logging/memory_writer.h"
#include "rclone/client.h"
#include "version/version.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns the directories and fakes that the agents of one test share. The lambdas in TestDeps()
// capture this object and the clock is passed by address, so an agent must not outlive the
// fixture.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dirs_ = paths::Under(root_);
    log_writer_ = std::make_shared<logging::MemoryWriter>();
    log_ = logging::Logger(log_writer_, logging::Level::kDebug);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Deps with a probe that accepts `password_` for every address.
  Deps TestDeps() {
    // What is read when matters here. The probe looks up password_ and probe_error_ at each call,
    // and drive_backend looks up backend_ when it is called. The opener, by contrast, comes from
    // the stores_ of this moment, so a test that replaces stores_ must do so before making its
    // agent.
    Deps d;
    d.auth_url = "http://identity.test/v2.0";
    d.probe = [this](const base::Context&, const std::string& auth_url,
                     const zumro::Account& a) -> base::Result<zumro::Info> {
      // Recorded before either refusal below, so probed_ lists failed attempts too, and an empty
      // probed_ proves that the service was not asked.
      probed_.push_back(a.email + "|" + a.password.Reveal() + "|" + auth_url);
      // Takes precedence over the password check: with an error set, even the right password gets
      // that error.
      if (probe_error_) return base::Fail(*probe_error_);
      if (a.password.Reveal() != password_) return base::Fail(zumro::kErrBadCredentials);
      return zumro::Info{1, 2, 3};
    };
    d.autostart = autostart_;
    d.open_store = stores_->Opener();
    d.drive_backend = [this](const paths::Dirs&, const Deps&, const logging::Logger&) {
      // The agent receives a share of the same fake, which lets the test count calls and read the
      // arguments of Start afterwards.
      return std::shared_ptr<Backend>(backend_);
    };
    d.clock = &clock_;
    return d;
  }

  std::unique_ptr<Agent> Make() {
    auto a = Agent::New(dirs_, log_, TestDeps());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller gets null.
    EXPECT_TRUE(a) << a.error().Text();
    return a ? std::move(*a) : nullptr;
  }

  void WriteSettings(const std::string& json) {
    // A new root has no config directory until something makes one, and the stream below would not
    // create it.
    ASSERT_TRUE(base::MkdirAll(dirs_.config, 0700));
    // The text goes in as given, which is how a test plants damaged JSON. The temporary stream
    // closes at the end of the statement, so the bytes are written before an agent loads them.
    std::ofstream(dirs_.SettingsFile()) << json;
  }

  std::string LogText() const { return log_writer_->Text(); }

  std::string root_;
  paths::Dirs dirs_;
  std::shared_ptr<logging::MemoryWriter> log_writer_;
  logging::Logger log_;
  base::FakeClock clock_;
  std::shared_ptr<autostart::Noop> autostart_ = std::make_shared<autostart::Noop>();
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // The password the service accepts, which need not be the one in the stores. Changing it after
  // sign-in plays a password changed elsewhere.
  std::string password_ = "right";
  std::optional<base::Error> probe_error_;
  // One "email|password|auth_url" entry for each probe, oldest first.
  std::vector<std::string> probed_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AgentTest, NewAgentWithoutAndWithASavedAccount) {
  auto a = Make();
  Status s = a->Status();
  EXPECT_EQ(s.state, kSignedOut);
  EXPECT_EQ(s.version, version::Version());
  EXPECT_EQ(s.backend, "fake");
  // Exact equality works because the fake clock stands still until a test advances it.
  EXPECT_EQ(s.since, clock_.Now());
  EXPECT_EQ(a->Settings(), config::Defaults());
  EXPECT_THAT(a->Modes(), ElementsAre("drive"));
  EXPECT_TRUE(fs::is_directory(dirs_.logs));

  WriteSettings(R"({"email":"ann@x.example"})");
  // The new agent is built before the assignment destroys the old one, so for a moment two agents
  // exist over the same directories.
  a = Make();
  EXPECT_EQ(a->Status().state, kStopped);
  EXPECT_EQ(a->Status().email, "ann@x.example");
  // Loading a saved account leaves the state at kStopped and does not touch the backend.
  EXPECT_EQ(backend_->Calls("Start"), 0);  // nothing mounts before Run or Mount
}

TEST_F(AgentTest, BrokenSettingsFileGivesDefaultsAWarningAndANote) {
  // A parse failure must not make New fail: the agent still comes up, with defaults, so that it
  // can report the problem.
  WriteSettings("{not json");
  auto a = Make();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Settings(), config::Defaults());
  EXPECT_THAT(LogText(), HasSubstr("settings unreadable, using defaults"));
  // The status says why the drive looks signed out, and which file it is.
  EXPECT_EQ(a->Status().state, kSignedOut);
  EXPECT_THAT(a->Status().message,
              HasSubstr("The settings file " + dirs_.SettingsFile() + " is damaged"));
  EXPECT_THAT(a->Status().message, HasSubstr("`roverevodo login`"));

  // A sound file says nothing.
  WriteSettings(R"({"email":"ann@x.example"})");
  EXPECT_EQ(Make()->Status().message, "");
}

TEST_F(AgentTest, NewFailsWhenTheRootsCannotBeMade) {
  // A regular file stands where a parent directory is needed. This fails for every user, root
  // included, which a test built on permissions would not.
  std::ofstream(root_ + "/file") << "x";
  auto a = Agent::New(paths::Under(root_ + "/file/home"), log_, TestDeps());
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Text(), HasSubstr("not a directory"));
}

TEST_F(AgentTest, ListenersSeeWholeSnapshotsInOrderAndSinceMovesWithTheState) {
  auto a = Make();
  ASSERT_TRUE(a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""));
  std::vector<Status> seen_first, seen_second;
  a->OnChange([&](const Status& s) { seen_first.push_back(s); });
  a->OnChange([&](const Status& s) {
    seen_second.push_back(s);
    // Checked inside the callback, since the sizes match afterwards in either order. Were this
    // listener called first, it would see 0 against 1.
    EXPECT_EQ(seen_first.size(), seen_second.size());  // registration order
  });
  const base::Time stopped_since = a->Status().since;

  // Without this step the old and the new time would be equal, and the check that since stays put
  // would prove nothing.
  clock_.Advance(1min);
  // An address that differs only in case counts as the same account, so it is not refused as a
  // second sign-in, and the new spelling is adopted.
  ASSERT_TRUE(a->SaveLogin(ctx_, "ANN@x.example", base::Secret("right"), ""));
  ASSERT_EQ(seen_first.size(), 1u);  // added after the first change: sees only the second
  EXPECT_EQ(seen_first[0].state, kStopped);
  EXPECT_EQ(seen_first[0].email, "ANN@x.example");
  EXPECT_EQ(seen_first[0].since, stopped_since);  // same state: Since stays
  EXPECT_EQ(seen_second, seen_first);
}

TEST_F(AgentTest, ListenerMustNotStartAnOperation) {
  auto a = Make();
  a->OnChange(
      [&](const Status&) { (void)a->SaveLogin(ctx_, "b@x.example", base::Secret("right"), ""); });
#ifndef NDEBUG
  // The statement runs in a child process, so the abort leaves this one alive. It is compiled only
  // without NDEBUG, where the agent is expected to stop on this misuse.
  EXPECT_DEATH((void)a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""),
               "listener must not start an engine operation");
#endif
}

TEST_F(AgentTest, UpdateSettingsSavesAdoptsAndFollowsStartAtLogin) {
  auto a = Make();
  ASSERT_TRUE(a->UpdateSettings([](config::Settings& s) { s.email = "ann@x.example"; }));
  // Start at login needs both an address and auto_start. No one set auto_start here, so its
  // default is on.
  EXPECT_TRUE(autostart_->on);
  // Loaded afresh from disk, which shows that the change was saved and not just kept in memory.
  EXPECT_EQ(config::Load(dirs_.SettingsFile()).settings.email, "ann@x.example");

  // Clearing the address turns start at login off though auto_start stays on.
  ASSERT_TRUE(a->UpdateSettings([](config::Settings& s) { s.email.clear(); }));
  EXPECT_TRUE(a->Settings().auto_start);
  EXPECT_FALSE(autostart_->on);

  // The other half of the rule: an address is present, but auto_start is off.
  ASSERT_TRUE(a->UpdateSettings([](config::Settings& s) {
    s.email = "ann@x.example";
    s.auto_start = false;
  }));
  EXPECT_FALSE(autostart_->on);
}

TEST_F(AgentTest, UpdateSettingsThatCannotBeSavedChangesNothing) {
  auto a = Make();
  // Done after Make(), so the settings have already loaded and the save is the step that fails.
  // The checks below show that a failed save leaves both the settings in memory and the autostart
  // registration as they were.
  fs::create_directory(dirs_.SettingsFile());  // a folder where the file goes
  auto st = a->UpdateSettings([](config::Settings& s) { s.email = "ann@x.example"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(a->Settings().email, "");
  EXPECT_FALSE(autostart_->on);
}

TEST_F(AgentTest, SaveLoginTrimsTheAddressAndKeepsThePassword) {
  auto a = Make();
  // Spaces around a password may belong to it, so it must reach the probe and the store unchanged,
  // while the address loses its blanks and its tab.
  password_ = " right ";
  ASSERT_TRUE(a->SaveLogin(ctx_, "  ann@x.example\t", base::Secret(" right "), "/srv/drive"));
  EXPECT_EQ(probed_.back(), "ann@x.example| right |http://identity.test/v2.0");
  EXPECT_EQ(stores_->Values(creds::kKindKeyring).at("ann@x.example"), " right ");
  config::Settings s = a->Settings();
  EXPECT_EQ(s.email, "ann@x.example");
  // The store that took the password is written to the settings, so later reads know where to
  // look.
  EXPECT_EQ(s.credential_store, "keyring");
  EXPECT_EQ(s.mount_point, "/srv/drive");
  EXPECT_EQ(a->Status().state, kStopped);
  EXPECT_TRUE(autostart_->on);

  // An empty mount point keeps the saved one.
  ASSERT_TRUE(a->SaveLogin(ctx_, "ann@x.example", base::Secret(" right "), ""));
  EXPECT_EQ(a->Settings().mount_point, "/srv/drive");
}

// A computer with no service manager to register with (an ssh server, a
// container): turning start at login on or off fails.
struct NoServiceManager final : autostart::Manager {
  base::Status Disable() override { return base::Fail("systemctl daemon-reload: no bus"); }
  base::Status Enable() override { return base::Fail("systemctl daemon-reload: no bus"); }
  base::Result<bool> Enabled() override { return false; }
};

TEST_F(AgentTest, SignInAndOutSucceedWithoutAServiceManager) {
  Deps deps = TestDeps();
  // Replaces the Noop manager, which accepts every change, so this test builds its agent by hand
  // instead of through Make().
  deps.autostart = std::make_shared<NoServiceManager>();
  auto made = Agent::New(dirs_, log_, std::move(deps));
  ASSERT_TRUE(made);
  Agent& a = **made;
  ASSERT_TRUE(a.SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""));
  EXPECT_EQ(a.Settings().email, "ann@x.example");
  // Within a sign-in the failed registration becomes a log line; the sign-in itself still
  // succeeds.
  EXPECT_THAT(LogText(), HasSubstr("msg=\"start at login not updated\""));
  ASSERT_TRUE(a.Logout(ctx_, /*discard=*/true));
  EXPECT_EQ(a.Settings().email, "");
  EXPECT_EQ(a.Status().state, kSignedOut);
  // Asked for by the user, the same failure is the answer.
  EXPECT_FALSE(a.UpdateSettings([](config::Settings& s) { s.auto_start = true; }));
}

TEST_F(AgentTest, SaveLoginRefusals) {
  auto a = Make();
  // The address "  " is empty once trimmed and is refused like "". The first entry names std::pair
  // and so fixes the type of the others.
  for (auto [email, pw] : {std::pair{"", "right"}, {"  ", "right"}, {"ann@x.example", ""}}) {
    auto st = a->SaveLogin(ctx_, email, base::Secret(pw), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "enter your Zumro email and password");
  }
  // Blank input is refused before the service is contacted.
  EXPECT_TRUE(probed_.empty());

  auto st = a->SaveLogin(ctx_, "ann@x.example", base::Secret("wrong"), "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), zumro::kErrBadCredentials));
  // The probe comes before the store, so a refused password is not saved.
  EXPECT_TRUE(stores_->Values(creds::kKindKeyring).empty());

  ASSERT_TRUE(a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""));
  // A second account: the service's refusal comes first, then the saved one.
  st = a->SaveLogin(ctx_, "bob@x.example", base::Secret("wrong"), "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), zumro::kErrBadCredentials));
  st = a->SaveLogin(ctx_, "bob@x.example", base::Secret("right"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "already signed in as ann@x.example; log out first");
  // The service accepted bob, yet nothing was stored: the check for another account sits between
  // the probe and the store.
  EXPECT_EQ(stores_->Values(creds::kKindKeyring).count("bob@x.example"), 0u);
}

TEST_F(AgentTest, RefusingKeyringFallsBackToTheFileOnlyWhenChosenAutomatically) {
  stores_->keyring_fails = true;
  auto a = Make();
  ASSERT_TRUE(a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""));
  EXPECT_EQ(stores_->Values(creds::kKindFile).at("ann@x.example"), "right");
  // The fallback is remembered as "file", so a restart reads the password from where it really is.
  EXPECT_EQ(a->Settings().credential_store, "file");
  EXPECT_THAT(LogText(), HasSubstr("OS keyring refused the password; using the owner-only file"));
  EXPECT_THAT(LogText(), HasSubstr("no OS keyring available; password stored in owner-only file"));
  EXPECT_THAT(LogText(), HasSubstr(dirs_.CredentialsFile()));
  // The password is the word "right", so no log message on this path may contain that word for any
  // other reason.
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("right")));

  // Naming the keyring in the settings rules out the fallback, so the store's error reaches the
  // caller. This also replaces the whole file, including ann's address.
  WriteSettings(R"({"credential_store":"keyring"})");
  a = Make();
  auto st = a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "save password: fake keyring store failed");
}

TEST_F(AgentTest, AccountComesFromTheCacheOrTheStore) {
  auto a = Make();
  auto acc = a->Account();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(base::Is(acc.error(), kErrNotSignedIn));

  WriteSettings(R"({"email":"ann@x.example","credential_store":"file"})");
  a = Make();
  acc = a->Account();
  // An address alone is not a sign-in: a missing password gives the same error as a missing
  // account.
  ASSERT_FALSE(acc);  // no stored password
  EXPECT_TRUE(base::Is(acc.error(), kErrNotSignedIn));

  // The same agent finds the password added now, so the earlier miss was not cached.
  stores_->Put(creds::kKindFile, "ann@x.example", "pw");
  acc = a->Account();
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_EQ(acc->password.Reveal(), "pw");
  // With the store failing, the next success can only come from memory.
  stores_->file_fails = true;
  EXPECT_TRUE(a->Account());  // cached

  a = Make();
  acc = a->Account();
  ASSERT_FALSE(acc);
  // A store that fails is reported as such, unlike a store that simply has no password.
  EXPECT_EQ(acc.error().Text(), "read saved password: fake file store failed");
}

TEST_F(AgentTest, LegacyLoginIsImportedOnceAndTheFileWiped) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: none
    const char* file;
    bool imported;
    // Expected setting afterwards, whether it came from the old file or was there before.
    const char* mount_point;
  };
  // The forms the import must take: quotes, blanks around "=", CRLF line ends, and a bare letter,
  // so that "drive=z" gives "Z:". "server:" ends in a colon but is no single letter, so the mount
  // point stays empty while the login is still imported.
  const Case cases[] = {
      {"login with a drive letter", nullptr, "user = \"old@x.example\"\r\nkey=pw\r\ndrive=z\r\n",
       true, "Z:"},
      {"login with a folder", nullptr, "user=old@x.example\nkey=pw\ndrive=/home/u/Zumro\n", true,
       "/home/u/Zumro"},
      {"drive ending in a colon", nullptr, "user=old@x.example\nkey=pw\ndrive=server:\n", true, ""},
      {"no key", nullptr, "user=old@x.example\n", false, ""},
      {"an existing sign-in wins", R"({"email":"ann@x.example","mount_point":"/m"})",
       "user=old@x.example\nkey=pw\n", false, "/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the settings and files of the previous case; the new stores do the same for
    // passwords.
    fs::remove_all(root_);
    stores_ = std::make_shared<creds::FakeStores>();
    if (c.settings != nullptr) WriteSettings(c.settings);
    ASSERT_TRUE(base::MkdirAll(dirs_.config, 0700));
    std::ofstream(dirs_.LegacyImport()) << c.file;
    // A second name for the file shows what became of its bytes.
    const std::string witness = root_ + "/witness";
    fs::create_hard_link(dirs_.LegacyImport(), witness);

    auto a = Make();
    EXPECT_FALSE(fs::exists(dirs_.LegacyImport()));
    // The bytes were overwritten in place with zeros, at the same length, before the name was
    // removed. This holds for the cases that import nothing as well.
    EXPECT_EQ(*base::ReadFile(witness), std::string(std::strlen(c.file), '\0'));
    EXPECT_EQ(a->Settings().mount_point, c.mount_point);
    if (c.imported) {
      EXPECT_EQ(a->Status().state, kStopped);
      EXPECT_EQ(a->Settings().email, "old@x.example");
      EXPECT_EQ(a->Settings().credential_store, "keyring");
      EXPECT_EQ(stores_->Values(creds::kKindKeyring).at("old@x.example"), "pw");
      EXPECT_THAT(LogText(), HasSubstr("imported login from Zumro Go 2.x"));
    } else {
      EXPECT_TRUE(stores_->Values(creds::kKindKeyring).empty());
      EXPECT_NE(a->Settings().email, "old@x.example");
    }
    // A second agent finds nothing to import.
    stores_ = std::make_shared<creds::FakeStores>();
    a = Make();
    EXPECT_TRUE(stores_->Values(creds::kKindKeyring).empty());
  }
}

TEST(HumanTest, BytesAndCounts) {
  struct BytesCase {
    int64_t n;
    const char* want;
  };
  // Units step by 1000, and the unit is chosen after rounding: 999950 would print as "1000.0 KB",
  // so it becomes "1.0 MB", while 999949 stays "999.9 KB". 2250 is exactly 2.25 KB, a tie that
  // goes to the even digit, 2.2.
  const BytesCase bytes[] = {
      {0, "0 B"},           {-5, "-5 B"},          {999, "999 B"},
      {1000, "1.0 KB"},     {1049, "1.0 KB"},      {1050, "1.1 KB"},
      {999949, "999.9 KB"}, {999950, "1.0 MB"},    {1500000, "1.5 MB"},
      {2250, "2.2 KB"},     {INT64_MAX, "9.2 EB"}, {999'950'000'000'000'000, "1.0 EB"},
  };
  for (const auto& c : bytes) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;

  struct CountCase {
    int64_t n;
    const char* want;
  };
  // Groups of three are counted without the sign, so -123 gets no comma. INT64_MIN has no positive
  // counterpart in int64_t, so simply negating it would overflow.
  const CountCase counts[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-123, "-123"},
      {-1234, "-1,234"},
      {1234567, "1,234,567"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : counts) EXPECT_EQ(HumanCount(c.n), c.want) << c.n;
}

TEST(StatusTest, JsonLeavesEmptyFieldsOut) {
  Status s;
  s.state = std::string(kStopped);
  s.version = "3.2.3";
  // Empty texts and unset flags are left out, but these counters appear even at zero. Comparing
  // the whole string also fixes the order of the keys.
  EXPECT_EQ(*base::EncodeJson(s.ToJson()),
            R"({"state":"stopped","uploads_queued":0,"uploads_in_progress":0,"pending_bytes":0,)"
            R"("errored_files":0,"version":"3.2.3","since":"0001-01-01T00:00:00Z",)"
            R"("deletes_queued":0,"deletes_done":0})");

  s.email = "a@x";
  s.transfers = 2;
  s.cache_out_of_space = true;
  s.storage_full = true;
  s.storage_level = "full";
  // The half second shows that the fraction survives the trip through JSON.
  s.since = base::Time::FromUnix(1700000000, 500000000);
  auto back = Status::FromJson(s.ToJson());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(Up(kMounted) && Up(kReconnecting) && !Up(kRetrying));
}

TEST(ErrorsTest, PendingUploadsAndConfigErrors) {
  base::Error e = base::Wrap(PendingUploadsError(3, 1500000), "unmount");
  // Wrapping adds a prefix to the text, yet the typed error and its numbers can still be reached
  // through it.
  EXPECT_EQ(e.Text(), "unmount: 3 file(s) (1.5 MB) have not finished uploading to Zumro");
  ASSERT_NE(base::As<PendingUploads>(e), nullptr);
  EXPECT_EQ(base::As<PendingUploads>(e)->bytes, 1500000);

  base::Error cause("rclone not found");
  base::Error c = MakeConfigError(cause);
  EXPECT_EQ(c.Text(), "rclone not found");
  EXPECT_TRUE(IsConfigError(base::Wrap(c, "mount drive")));
  EXPECT_TRUE(base::Is(c, cause));
  // The mark belongs to the wrapper that MakeConfigError returns; the cause keeps its own identity
  // and stays unmarked.
  EXPECT_FALSE(IsConfigError(cause));
}

}  // namespace
}  // namespace zumro::agent

namespace zumro::agent {
namespace {

class MountTest : public AgentTest {
 protected:
  // An agent with a saved login for ann@x.example.
  std::unique_ptr<Agent> SignedIn() {
    auto a = Make();
    EXPECT_TRUE(a->SaveLogin(ctx_, "ann@x.example", base::Secret("right"), ""));
    return a;
  }
};

TEST_F(MountTest, MountStartsTheBackendAndPublishesEachStep) {
  backend_->start_result =
      Backend::StartResult{"/mnt/zumro", "Resuming 2 upload(s) from your last session"};
  backend_->name = "rclone v1.67.0";
  auto a = SignedIn();
  std::vector<std::string> states;
  // Added after the sign-in, so the snapshot published by that step is not in the list.
  a->OnChange([&](const Status& s) { states.push_back(s.state); });

  ASSERT_TRUE(a->Mount(ctx_));
  // kStarting appears twice because listeners also hear of changes that leave the state as it is.
  EXPECT_THAT(states, ElementsAre(kStarting, kStarting, kMounted));
  Status s = a->Status();
  EXPECT_EQ(s.mount_point, "/mnt/zumro");
  EXPECT_EQ(s.message, "Resuming 2 upload(s) from your last session");
  EXPECT_EQ(s.backend, "rclone v1.67.0");
  // The probe's usage (1 of 2 bytes) is in the status, with its level.
  EXPECT_EQ(s.used_bytes, 1);
  EXPECT_EQ(s.quota_bytes, 2);
  // 1 of 2 bytes is 50%, below the first warning level.
  EXPECT_EQ(s.storage_level, "ok");
  EXPECT_EQ(backend_->started_account.email, "ann@x.example");
  EXPECT_EQ(backend_->started_info, (zumro::Info{1, 2, 3}));
  EXPECT_EQ(backend_->started_settings.cache_max_size, "10G");
}

TEST_F(MountTest, FailuresPickTheStateAndTheMessage) {
  struct Case {
    const char* name;
    // Runs after the sign-in, which needs a working probe. The lambdas reach backend_ through
    // this, so they change the backend of the current case.
    std::function<void()> arrange;
    std::string_view state;
    const char* message;
  };
  // A refused password leads to kNeedsLogin, a config error to kStopped, and the other two
  // failures to kRetrying. The message drops the outer context: "contact Zumro: dial tcp:
  // connection refused" shows only what follows the first colon and space.
  const Case cases[] = {
      {"refused password", [this] { password_ = "changed"; }, kNeedsLogin,
       "Zumro did not accept that email and password"},
      {"service out of reach",
       [this] {
         probe_error_ = base::Wrap(base::Error("dial tcp: connection refused"), "contact Zumro");
       },
       kRetrying, "dial tcp: connection refused"},
      {"unusable mount folder",
       [this] {
         backend_->start_result =
             base::Fail(MakeConfigError(base::Error("mount folder /m is not empty")));
       },
       kStopped, "mount folder /m is not empty"},
      {"rclone refused the mount",
       [this] {
         backend_->start_result =
             base::Fail(base::Wrap(rclone::MakeError("mount/mount", 500, "fuse missing"), "mount"));
       },
       kRetrying, "Zumro drive error: fuse missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    password_ = "right";
    probe_error_.reset();
    backend_ = std::make_shared<FakeBackend>();
    auto a = SignedIn();
    c.arrange();
    auto st = a->Mount(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(a->Status().state, c.state);
    EXPECT_EQ(a->Status().message, c.message);
    EXPECT_THAT(LogText(), HasSubstr("mount failed"));
  }
}

TEST_F(MountTest, RefusedPasswordForgetsTheCachedAccount) {
  auto a = SignedIn();
  password_ = "changed";
  ASSERT_FALSE(a->Mount(ctx_));
  // Put straight into the store, without telling the agent, so a cached "right" would make the
  // next mount fail again.
  stores_->Put(creds::kKindKeyring, "ann@x.example", "changed");
  ASSERT_TRUE(a->Mount(ctx_));  // read again from the store, not the cache
  EXPECT_EQ(a->Status().state, kMounted);
}

TEST_F(MountTest, MountWithoutALoginIsSignedOutWithoutStarting) {
  auto a = Make();
  std::vector<std::string> states;
  a->OnChange([&](const Status& s) { states.push_back(s.state); });
  auto st = a->Mount(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNotSignedIn));
  // The state was kSignedOut already, but the refusal is still published, and kStarting does not
  // appear.
  EXPECT_THAT(states, ElementsAre(kSignedOut));
  EXPECT_EQ(backend_->Calls("Start"), 0);
}

TEST_F(MountTest, LoginMountsOnlyAfterASavedLogin) {
  auto a = Make();
  ASSERT_FALSE(a->Login(ctx_, "ann@x.example", base::Secret("wrong"), ""));
  EXPECT_EQ(backend_->Calls("Start"), 0);
  ASSERT_TRUE(a->Login(ctx_, "ann@x.example", base::Secret("right"), "/srv/z"));
  EXPECT_EQ(backend_->Calls("Start"), 1);
  EXPECT_EQ(backend_->started_settings.mount_point, "/srv/z");
  EXPECT_EQ(a->Status().state, kMounted);
}

TEST_F(MountTest, ADamagedPinsFileIsKeptAsideAndTheStatusSaysSo) {
  auto a = SignedIn();
  // JSON cut off in the middle of the list, as an interrupted write would leave it.
  std::ofstream(dirs_.PinsFile()) << "{\"email\": \"ann@x.example\", \"pins\": [";
  // The mount reads the list for the cache budget, and finds it damaged.
  ASSERT_TRUE(a->Mount(ctx_));
  const std::string message = a->Status().message;
  EXPECT_THAT(message, HasSubstr("The list of pinned files was damaged and is kept aside as " +
                                 dirs_.PinsFile() + ".damaged-"));
  EXPECT_THAT(message, HasSubstr("`roverevodo pin`"));
  // The damaged list was moved, not copied, so its old name is free for a new one.
  EXPECT_FALSE(fs::exists(dirs_.PinsFile()));

  // The next pin starts a new list, and the notice has done its work.
  backend_->keeper_enabled = true;
  backend_->lookup_results["Docs"] = true;
  auto pinned = a->Pin(ctx_, "Docs");
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_EQ(a->Status().message, "");
  ASSERT_EQ(a->Pinned().size(), 1u);
}

TEST_F(MountTest, SetUsageNeedsAQuota) {
  auto a = Make();
  int published = 0;
  a->OnChange([&](const Status&) { ++published; });
  // With a quota of 0 no share can be worked out, so the call changes nothing that listeners would
  // hear of.
  a->SetUsage(10, 0);
  EXPECT_EQ(published, 0);
  a->SetUsage(850, 1000);
  EXPECT_EQ(published, 1);
  // 850 of 1000 is 85%, past the 80% mark and short of 95%.
  EXPECT_EQ(a->Status().storage_level, "warn_80");
}

TEST(ApplyUsageTest, StorageFullClearsOnlyWithTwoPercentFree) {
  struct Case {
    int64_t used, quota;
    bool full_after;
    const char* level;
  };
  // The flag starts set. At 979 of 1000, 21 are free (2.1%) and it clears; at 980 exactly 2% is
  // free and it stays. A quota of 0 gives no ground to clear it. The INT64_MAX rows catch
  // arithmetic that multiplies before dividing and overflows.
  const Case cases[] = {
      {979, 1000, false, "warn_95"}, {980, 1000, true, "full"},
      {500, 0, true, "full"},        {INT64_MAX - 1, INT64_MAX, true, "full"},
      {0, INT64_MAX, false, "ok"},
  };
  for (const Case& c : cases) {
    Status s;
    s.storage_full = true;
    ApplyUsage(s, c.used, c.quota);
    EXPECT_EQ(s.storage_full, c.full_after) << c.used << "/" << c.quota;
    EXPECT_EQ(s.storage_level, c.level) << c.used << "/" << c.quota;
    EXPECT_EQ(s.used_bytes, c.used);
  }
  Status plain;
  // The same missing quota with the flag clear: no level is set, where the flagged status above
  // reads "full".
  ApplyUsage(plain, 5, 0);
  EXPECT_EQ(plain.storage_level, "");
}

}  // namespace
}  // namespace zumro::agent
