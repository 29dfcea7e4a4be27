/*
 * Runs the uninstall flow against a scripted running instance reached through env_.connect and a
 * runtime opened on a temporary home, with the credential store, drive backend and autostart
 * replaced by fakes. SetUp fills an UninstallEnv; a test then sets how many dials are answered and
 * what is queued, runs the attended or the unattended form, and checks the returned status, the
 * text collected in out_ and what is left on disk. RIDIZAZ_HOME has to point at the temporary home
 * before a runtime opens, as the disk checks look only there. The hidden commands need no fixture,
 * since their flags and error texts are all that is checked.
 */
#include "cli/uninstall_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/errors.h"
#include "agent/fake_backend.h"
#include "autostart/manager.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "cli/main.h"
#include "creds/fake_store.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A running instance as uninstall sees it: it answers `answers` more
// dials, then is gone.
struct FakeInstance {
  // Zero refuses the next dial, a positive count drops by one per dial, and a negative count is
  // never lowered, so that instance never goes away.
  int answers = 0;
  std::vector<rclone::QueueItem> queue;
  // Engine calls in the order they came. Dials are not recorded, so waiting for the instance to go
  // leaves no trace here.
  std::vector<std::string> calls;
};

// Made anew on every dial, so the queue and the call log live in the FakeInstance it points to,
// which must outlive it.
class FakeEngine final : public UninstallEngine {
 public:
  explicit FakeEngine(FakeInstance* i) : i_(i) {}
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context&) override {
    i_->calls.push_back("pending");
    return i_->queue;
  }
  // Reports success without changing answers: the instance goes only as later dials use up the
  // count. That lets a test play a quit that is accepted but never takes effect.
  base::Status Quit(const base::Context&, bool force) override {
    i_->calls.push_back(force ? "quit force" : "quit");
    return {};
  }

 private:
  FakeInstance* i_;
};

class UninstallCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("RIDIZAZ_HOME", home_.Join("zumro").c_str(), 1), 0);
    stores_->automatic_kind = std::string(creds::kKindFile);
    env_.connect = [this]() -> base::Result<std::unique_ptr<UninstallEngine>> {
      // Tested before the decrement, so answers = 3 gives three connections and the fourth dial
      // fails.
      if (instance_.answers == 0) return base::Fail("dial unix: no such file or directory");
      if (instance_.answers > 0) --instance_.answers;
      return std::unique_ptr<UninstallEngine>(std::make_unique<FakeEngine>(&instance_));
    };
    env_.open_runtime = [this] {
      RuntimeOptions o;
      o.deps = [this](agent::Deps& d) {
        d.legacy_quota = nullptr;
        d.api_base_url.clear();
        d.open_store = stores_->Opener();
        d.drive_backend = backend_->Factory();
        // A manager of its own, separate from entry_ and unit_, so those two can only be turned
        // off by way of startup_managers.
        d.autostart = std::make_shared<autostart::Noop>();
      };
      return NewRuntimeWith(true, false, o);
    };
    env_.startup_managers = [this] {
      return std::vector<std::shared_ptr<autostart::Manager>>{entry_, unit_};
    };
    // The real deletion, so the tests can look for the roots on disk. confirm stays unset, which
    // means no question is asked unless a test installs one.
    env_.remove_data = RemoveDataAndClose;
    env_.out = &out_;
  }
  void TearDown() override { ::unsetenv("RIDIZAZ_HOME"); }

  std::string Root(const char* which) const { return home_.Join(std::string("zumro/") + which); }

  base::testing::TempDir home_;
  FakeInstance instance_;
  std::shared_ptr<creds::FakeStores> stores_ = std::make_shared<creds::FakeStores>();
  std::shared_ptr<agent::FakeBackend> backend_ = std::make_shared<agent::FakeBackend>();
  std::shared_ptr<autostart::Noop> entry_ = std::make_shared<autostart::Noop>();
  std::shared_ptr<autostart::Noop> unit_ = std::make_shared<autostart::Noop>();
  UninstallEnv env_;
  std::ostringstream out_;
};

// answers is 0 by default, so the very first dial fails and there is nothing to stop; hence the
// missing "Stopped" line.
TEST_F(UninstallCmdTest, NothingRunningKeepsTheDataAndSaysWhere) {
  // Both are switched on first, so the check below cannot pass merely because of the state they
  // started in.
  entry_->on = unit_->on = true;
  auto st = RunUninstall(base::Context::Background(), false, false, env_);
  ASSERT_TRUE(st) << st.error().Text();
  const std::string out = out_.str();
  EXPECT_THAT(out, Not(HasSubstr("Stopped Zumro Drive")));
  EXPECT_THAT(out,
              HasSubstr("Kept settings and cache in " + Root("config") + " and " + Root("cache") +
                        " (run `roverevodo uninstall --remove-data` to delete them)\n"));
  EXPECT_THAT(out, ::testing::EndsWith("Zumro Drive is uninstalled for this user. Your files in "
                                       "Zumro were not changed.\n"));
  EXPECT_FALSE(entry_->on || unit_->on);
  EXPECT_TRUE(fs::exists(Root("config")));
}

TEST_F(UninstallCmdTest, ARunningInstanceIsAskedAboutItsQueueThenStopped) {
  // Queued uploads: refused, nothing asked of it but its queue.
  instance_ = {.answers = -1, .queue = {{.name = "a.txt", .size = 10}, {.name = "b", .size = 20}}};
  auto st = RunUninstall(base::Context::Background(), false, false, env_);
  ASSERT_FALSE(st);
  const auto* p = base::As<UninstallPending>(st.error());
  ASSERT_NE(p, nullptr);
  // Two queued items of 10 and 20 bytes, so 2 files and 30 bytes travel in the error.
  EXPECT_EQ(p->pending.files, 2);
  EXPECT_EQ(p->pending.bytes, 30);
  std::ostringstream err;
  // Waiting uploads have an exit status of their own, 3, apart from the 2 an unknown flag gives.
  EXPECT_EQ(ExitStatus("uninstall", st, err), 3);
  // No quit in the list: the refusal comes before the instance is touched, so its uploads go on.
  EXPECT_EQ(instance_.calls, std::vector<std::string>{"pending"});
  EXPECT_EQ(out_.str(), "");

  // Discarding: quit with force, and on once it no longer answers.
  instance_ = {.answers = 3, .queue = {{.name = "a.txt", .size = 10}}};
  st = RunUninstall(base::Context::Background(), false, true, env_);
  ASSERT_TRUE(st) << st.error().Text();
  // "pending" is absent as well: when uploads are to be discarded the queue is not even read.
  EXPECT_EQ(instance_.calls, std::vector<std::string>{"quit force"});
  EXPECT_THAT(out_.str(), ::testing::StartsWith("Stopped Zumro Drive\n"));

  // One that never goes.
  instance_ = {.answers = -1};
  out_.str("");
  // The default is 60 s, and an instance with answers = -1 would use up all of it.
  env_.stop_wait = 300ms;
  st = RunUninstall(base::Context::Background(), false, false, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Zumro Drive did not stop; quit it from its menu and try again");
  // The "Stopped" line belongs to an instance that is really gone, so a timeout must print
  // nothing.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UninstallCmdTest, TheQuestionAndItsAnswers) {
  std::vector<std::string> asked;
  bool answer = false;
  env_.confirm = [&](std::string_view q) {
    asked.emplace_back(q);
    return answer;
  };
  // remove_data alone picks the wording: true gives the question naming settings, cache and logs,
  // false the shorter one. Both refusals end as "cancelled".
  auto st = RunUninstall(base::Context::Background(), true, false, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cancelled");
  st = RunUninstall(base::Context::Background(), false, false, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Remove Zumro Drive and its settings, cache and logs from this computer? "
                       "Your files in Zumro are not affected.",
                       "Remove Zumro Drive from this computer? Your files in Zumro are not "
                       "affected."}));
  // Holds whether or not a runtime was opened before the refusal: either the config folder is
  // still there or the home was never created.
  EXPECT_TRUE(fs::exists(Root("config")) || !fs::exists(home_.Join("zumro")));

  // After the blanks are trimmed the match is exact, so "Y" passes while "Yes" and "YES" do not,
  // and "yess" shows that a prefix is not enough.
  for (const auto& [text, yes] : std::vector<std::pair<std::string, bool>>{{"y", true},
                                                                           {"Y", true},
                                                                           {"yes", true},
                                                                           {" yes ", true},
                                                                           {"Yes", false},
                                                                           {"YES", false},
                                                                           {"", false},
                                                                           {"n", false},
                                                                           {"yess", false}}) {
    EXPECT_EQ(UninstallConfirmed(text), yes) << "\"" << text << "\"";
  }
}

TEST_F(UninstallCmdTest, RemovingTheDataDeletesTheRoots) {
  auto st = RunUninstall(base::Context::Background(), true, false, env_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_THAT(out_.str(), HasSubstr("Removed settings, cache and logs\n"));
  EXPECT_FALSE(fs::exists(Root("config")));
  EXPECT_FALSE(fs::exists(Root("cache")));
  EXPECT_FALSE(fs::exists(Root("logs")));

  // A removal that fails: its error, and no closing sentence.
  out_.str("");
  // Closes the runtime itself, because the remove_data hook takes over that duty from its caller.
  env_.remove_data = [](Runtime& rt) -> base::Status {
    rt.Close();
    return base::Fail("remove /x: a mounted folder; left in place");
  };
  st = RunUninstall(base::Context::Background(), true, false, env_);
  ASSERT_FALSE(st);
  // The text after "remove local data: " is the hook's own error, passed on unchanged.
  EXPECT_EQ(st.error().Text(), "remove local data: remove /x: a mounted folder; left in place");
  EXPECT_THAT(out_.str(), Not(HasSubstr("is uninstalled")));
}

TEST_F(UninstallCmdTest, TheUnattendedFormKeepsWaitingUploads) {
  // No instance answers here, so the waiting upload is found through the drive backend of the
  // runtime this process opens.
  backend_->pending_result = std::vector<rclone::QueueItem>{{.name = "a.txt", .size = 5}};
  ::setenv("USERNAME", "ann", 1);
  // remove_data is true, yet one waiting file outweighs it: the run succeeds, keeps the data and
  // says so, and the cache folder must survive.
  auto st = UninstallUnattended(base::Context::Background(), true, env_);
  ::unsetenv("USERNAME");
  ASSERT_TRUE(st) << st.error().Text();
  const std::string out = out_.str();
  // The unattended form opens with a timestamped line naming the user, taken here from USERNAME.
  EXPECT_THAT(out, ::testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[^ ]+: removing Zumro "
                                            "Drive for ann\n"));
  EXPECT_THAT(out, HasSubstr("1 file(s) (5 B) have not finished uploading to Zumro: keeping them "
                             "on this computer (they upload if Zumro Drive is installed again)\n"));
  EXPECT_THAT(out, HasSubstr("Kept settings and cache in"));
  EXPECT_TRUE(fs::exists(Root("cache")));
}

TEST(HiddenUninstallCommands, FlagsThenTheirWord) {
  struct Case {
    std::vector<std::string> args;
    base::Status (*cmd)(std::span<const std::string>);
    std::string error;
  };
  // Contradictory flags are reported ahead of the platform message, and flags that parse well
  // still end in that message.
  const std::vector<Case> cases = {
      {{"--keep-data", "--remove-data"},
       CmdUninstallAllUsers,
       "choose either --keep-data or --remove-data"},
      {{"--wait", "10s"}, CmdUninstallAllUsers, "only needed on Windows"},
      {{}, CmdUninstallSweep, "only needed on Windows"},
      {{"--log", "/tmp/x"}, CmdUninstallSweep, "only needed on Windows"},
      {{"--keep-data", "--remove-data"},
       CmdUninstall,
       "choose either --keep-data or --remove-data"},
  };
  for (const Case& c : cases) {
    auto st = c.cmd(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  auto bad = CmdUninstallSweep(std::vector<std::string>{"--nope"});
  ASSERT_FALSE(bad);
  std::ostringstream err;
  EXPECT_EQ(ExitStatus("uninstall-sweep", bad, err), 2);
}

}  // namespace
}  // namespace zumro::cli
