/*
 * Drives the Health tracker through the life of an update and checks the decisions it returns, the
 * state it stores and the installers it keeps. BeginUpdate puts a version on probation, Started
 * counts earlier runs that never stopped and may decide a revert, RevertFailed and Unnotified
 * follow that up, and Healthy ends the probation. Most tests write a state file, call one method
 * and read the file back, so what is checked is what a later process would find. The fixture's
 * fake clock fixes all ages; the last test runs a real helper process and kills it.
 */
#include "update/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/crypto.h"
#include "base/fake_clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/timefmt.h"
#include "update/damaged_file.h"

namespace zumro::update {
namespace {

namespace fs = std::filesystem;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reason text for three crashes, spelled out because it is stored in the revert record and printed
// by the helper process. Longer reasons in the tests are this text with a suffix.
constexpr char kLoop3[] =
    "Zumro Drive 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed";

// Lower-case hexadecimal SHA-256, the form in which the tracker records digests of the files it
// keeps.
std::string DigestOf(std::string_view data) { return base::HexLower(base::Sha256(data)); }

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
  // The set is sorted, so ElementsAre can list names in a fixed order whatever order the folder
  // gives them. With the error code, a folder that cannot be opened gives an empty set instead of
  // an exception.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

// Each test gets its own temporary folder with a kept 3.2.3 installer, a downloaded 3.2.4 package
// and a tracker over both. The configuration folder is not created here, because the tracker must
// be able to make it itself.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Making rollback_ also makes its parent updates_, where the download is written two lines
    // further on.
    ASSERT_TRUE(base::MkdirAll(rollback_, 0700));
    previous_ = MakeInstaller("3.2.3", rollback_ + "/3.2.3-roverevodo-3.2.3.deb", "old package");
    download_ = MakeInstaller("3.2.4", updates_ + "/roverevodo-3.2.4.deb", "new package");
  }

  // An installer whose file holds content.
  Installer MakeInstaller(const std::string& version, const std::string& path,
                          std::string_view content) {
    WriteFileOrDie(path, content);
    // The digest is computed from the content just written, so the record is valid until a test
    // changes it or the file.
    return Installer{.version = version, .path = path, .sha256 = DigestOf(content), .kind = "deb"};
  }

  // A negative duration gives a time after now; one case of StartedDecisions uses that for a crash
  // in the future.
  base::Time Ago(base::Duration d) const { return clock_.Now().Add(-d); }

  // 3.2.4 on probation after 3.2.3, with the kept 3.2.3 installer.
  PendingVerification Pending() const {
    // The update began 20 minutes ago, longer than the 15-minute window. The cases below still
    // decide reverts, so the window is measured from now back over the crash times, not from
    // since.
    return PendingVerification{.version = "3.2.4",
                               .from = "3.2.3",
                               .installer = download_,
                               .previous = previous_,
                               .since = Ago(minutes(20)),
                               .reverting = false};
  }

  // Writes the file without going through the tracker, so that a test can begin from a state the
  // tracker would take several calls to reach, or would never write.
  void Store(const HealthState& s) {
    ASSERT_TRUE(base::MkdirAll(config_, 0700));
    WriteFileOrDie(path_, EncodeHealth(s).value());
  }
  HealthState Stored() const {
    base::Result<HealthState> s = LoadHealth(path_);
    EXPECT_TRUE(s) << s.error().Text();
    // Falls back to the empty state after reporting the failure, so the caller's checks go on
    // instead of reading a missing value.
    return s.value_or(HealthState{});
  }

  // The order of these members matters: the paths are built from dir_, and health_ from the paths
  // and clock_. dir_ comes first and is therefore destroyed last.
  TempDir dir_{"zumro-health-"};
  const std::string config_ = dir_.Join("config");
  const std::string path_ = config_ + "/update-health.json";
  const std::string updates_ = dir_.Join("updates");
  const std::string rollback_ = updates_ + "/rollback";
  // A fixed time in whole seconds. The clock moves only when a test calls Advance, so times the
  // tracker stores can be compared with Now() exactly.
  base::FakeClock clock_{base::Time::FromUnix(1'750'000'000, 0)};
  Health health_{path_, rollback_, clock_};
  Installer previous_;
  Installer download_;
};

TEST_F(HealthTest, NewHealthPaths) {
  // The trailing slash of the first folder must not be doubled in the path, and the folder of kept
  // installers lies below the updates folder.
  std::shared_ptr<Health> h = NewHealth("/c/cfg/", "/c/cache/updates");
  EXPECT_EQ(h->Path(), "/c/cfg/update-health.json");
  EXPECT_EQ(h->Dir(), "/c/cache/updates/rollback");
}

// With no state file there is no earlier run, so nothing counts as a crash. The expected text is
// the whole file: no list and no pending record may appear.
TEST_F(HealthTest, FirstStartWritesOnlyTheRun) {
  auto [decision, st] = health_.Started("3.2.3");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(decision, StartDecision{});
  EXPECT_EQ(ReadFileOrEmpty(path_), "{\n  \"running\": true,\n  \"started_at\": \"" +
                                        base::FormatRFC3339(clock_.Now()) +
                                        "\",\n  \"version\": \"3.2.3\"\n}");
  // The tracker creates both the folder and the file here, and both must be for the owner alone.
  EXPECT_EQ(PermissionsOf(path_), 0600u);
  EXPECT_EQ(PermissionsOf(config_), 0700u);
}

TEST_F(HealthTest, StartedDecisions) {
  // The defaults describe the most common outcome: 3.2.4 starts again, stays on probation and
  // nothing is decided. A case names just what differs.
  struct Case {
    std::string name{};
    std::function<HealthState()> before{};
    std::string version = "3.2.4";
    std::string reason{};
    bool revert = false;
    size_t crashes = 0;
    bool pending = true;
    std::optional<Installer> current{};
  };
  // A run of 3.2.4 started a minute ago that never stopped, after crashes.
  auto loop = [this](std::vector<base::Duration> crashed_ago) {
    HealthState s;
    s.pending = Pending();
    s.running = true;
    s.started_at = Ago(minutes(1));
    s.version = "3.2.4";
    for (base::Duration d : crashed_ago) s.crashes.push_back(Ago(d));
    return s;
  };
  const Case cases[] = {
      {.name = "third crash in the window decides a revert",
       .before =
           [&] {
             // Crashes 3 and 2 minutes old, plus the unfinished run 1 minute old, make three
             // within the window.
             return loop({minutes(3), minutes(2)});
           },
       .reason = kLoop3,
       .revert = true,
       .crashes = 3},
      {.name = "a crash 16 minutes old is dropped",
       .before =
           [&] {
             // 16 minutes is outside the window, so the crashes of 2 and 1 minutes ago remain:
             // two, one short of a revert. The old one must also be gone from the stored list.
             return loop({minutes(16), minutes(2)});
           },
       .crashes = 2},
      {.name = "a crash exactly 15 minutes old counts",
       .before =
           [&] {
             // The limit is inclusive: 15, 2 and 1 minutes give three.
             return loop({minutes(15), minutes(2)});
           },
       .reason = kLoop3,
       .revert = true,
       .crashes = 3},
      {.name = "a crash later than now stays",
       .before =
           [&] {
             // A clock set back can leave a crash dated a minute ahead of now. It has a negative
             // age and counts as recent, so the total is three.
             return loop({-minutes(1), minutes(2)});
           },
       .reason = kLoop3,
       .revert = true,
       .crashes = 3},
      {.name = "a clean stop is no crash",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // With running false the last run ended properly, so the two listed crashes stay two.
             s.running = false;
             return s;
           },
       .crashes = 2},
      {.name = "a run of another version is no crash of this one",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // The unfinished run belongs to 3.2.3, so it says nothing about 3.2.4, the version on
             // probation.
             s.version = "3.2.3";
             return s;
           },
       .crashes = 2},
      {.name = "a zero start time is no crash",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // Without a start time the crash could not be placed in the window, so the unfinished
             // run is not counted.
             s.started_at = {};
             return s;
           },
       .crashes = 2},
      {.name = "a revert is decided once",
       .before =
           [&] {
             HealthState s = loop({minutes(5), minutes(4), minutes(3), minutes(2)});
             // Four listed crashes and the unfinished run give five, well past the limit, but a
             // revert is already under way. The crash is still recorded, while no reason or second
             // revert is returned.
             s.pending->reverting = true;
             return s;
           },
       .crashes = 5},
      {.name = "no previous installer",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // The loop is recognised, but there is nothing to restore. The caller gets a reason
             // without an installer, and neither the block list nor the revert records change.
             s.pending->previous.reset();
             return s;
           },
       .reason = std::string(kLoop3) +
                 "; the previous installer is not available, so it cannot be restored "
                 "automatically",
       .crashes = 3},
      {.name = "kept installer deleted",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // The record is intact but its file does not exist, so the installer must be looked
             // at before a revert is decided.
             s.pending->previous->path = rollback_ + "/gone.deb";
             return s;
           },
       .reason = std::string(kLoop3) + "; the kept installer for 3.2.3 is missing or damaged",
       .crashes = 3},
      {.name = "kept installer damaged",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // The file exists but its bytes do not match the recorded digest; it is treated in
             // the same way as a missing one.
             s.pending->previous->sha256 = DigestOf("something else");
             return s;
           },
       .reason = std::string(kLoop3) + "; the kept installer for 3.2.3 is missing or damaged",
       .crashes = 3},
      {.name = "another version starts: probation ends, crashes go",
       .before =
           [&] {
             // 3.2.5 is neither the version on probation nor the one it replaced. The probation of
             // 3.2.4 ends and its crashes are cleared, including the unfinished run.
             return loop({minutes(3), minutes(2)});
           },
       .version = "3.2.5",
       .pending = false},
      {.name = "the replaced version starts without a revert: current stays",
       .before =
           [&] {
             // 3.2.3 came back without a revert having been decided, for example by a manual
             // install. The probation ends, but the kept installer is not promoted to current.
             return loop({minutes(3), minutes(2)});
           },
       .version = "3.2.3",
       .pending = false},
      {.name = "the restored version starts after a revert: its installer is current",
       .before =
           [&] {
             HealthState s = loop({minutes(3), minutes(2)});
             // The same start after a decided revert means that the restore worked, so previous
             // moves to current and is at hand for the next update.
             s.pending->reverting = true;
             return s;
           },
       .version = "3.2.3",
       .pending = false,
       .current = previous_},
      {.name = "no update on probation: crashes go",
       .before =
           [&] {
             HealthState s = loop({minutes(5), minutes(4), minutes(3), minutes(2)});
             // Crashes are counted for an update on probation; without one, the four listed and
             // the unfinished run all go.
             s.pending.reset();
             return s;
           },
       .pending = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept for the comparison at the end: where no revert is decided, the block list, the revert
    // records and the reverting flag must be as they were.
    const HealthState before = c.before();
    Store(before);
    auto [decision, st] = health_.Started(c.version);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.revert.has_value(), c.revert);
    if (c.revert) {
      EXPECT_EQ(*decision.revert, previous_);
    }

    const HealthState after = Stored();
    // Whatever was decided, the new run has to be recorded, or the next start could not tell
    // whether this one crashed.
    EXPECT_TRUE(after.running);
    EXPECT_EQ(after.started_at, clock_.Now());
    EXPECT_EQ(after.version, c.version);
    EXPECT_EQ(after.crashes.size(), c.crashes);
    EXPECT_EQ(after.pending.has_value(), c.pending);
    EXPECT_EQ(after.current, c.current);
    // Deciding a revert changes three things in the same write: the pending update is marked, its
    // version is blocked, and one record with the reason is added. They must be on disk before the
    // caller acts on the decision, since the process may not survive the install.
    if (c.revert) {
      EXPECT_TRUE(after.pending->reverting);
      EXPECT_THAT(after.blocked, ElementsAre("3.2.4"));
      ASSERT_EQ(after.reverts.size(), 1u);
      EXPECT_EQ(after.reverts[0].from, "3.2.4");
      EXPECT_EQ(after.reverts[0].to, "3.2.3");
      EXPECT_EQ(after.reverts[0].at, clock_.Now());
      EXPECT_EQ(after.reverts[0].reason, c.reason);
    } else {
      EXPECT_EQ(after.blocked, before.blocked);
      EXPECT_EQ(after.reverts, before.reverts);
      if (after.pending) {
        EXPECT_EQ(after.pending->reverting, before.pending->reverting);
      }
    }
  }
}

// The whole path without a prepared state. There is no current installer at first, so BeginUpdate
// has to keep the fallback file, which holds the same bytes as the 3.2.3 package and so has its
// digest.
TEST_F(HealthTest, CrashLoopOfFourStartsThenFailedRevertAndNotice) {
  const std::string fallback = dir_.Join("roverevodo-3.2.3-x64-setup.exe");
  WriteFileOrDie(fallback, "old package");
  ASSERT_TRUE(health_.BeginUpdate(
      "3.2.3", "3.2.4", download_.path,
      Artifact{
          .url = "roverevodo-3.2.4.deb", .sha256 = download_.sha256, .size = 11, .kind = "deb"},
      fallback));
  // Each start after the first finds the run before it never stopped.
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    clock_.Advance(minutes(1));
    auto [decision, st] = health_.Started("3.2.4");
    ASSERT_TRUE(st) << st.error().Text();
    if (start < 4) {
      EXPECT_EQ(decision, StartDecision{});
      EXPECT_EQ(Stored().crashes.size(), static_cast<size_t>(start - 1));
    } else {
      EXPECT_EQ(decision.reason, kLoop3);
      ASSERT_TRUE(decision.revert.has_value());
      EXPECT_EQ(decision.revert->version, "3.2.3");
      // The path is that of the kept copy, named by the version, a hyphen and the original file
      // name, not that of the fallback.
      EXPECT_EQ(decision.revert->path, rollback_ + "/3.2.3-roverevodo-3.2.3-x64-setup.exe");
      EXPECT_EQ(decision.revert->sha256, previous_.sha256);
    }
  }
  // The caller reports that the restore did not work. The decision stands: the version stays
  // blocked, and the error is added to the existing record.
  health_.RevertFailed(base::Error("automatic install is not supported for this platform"));

  // More crashes of the blocked version decide nothing new.
  for (int start = 5; start <= 6; ++start) {
    clock_.Advance(seconds(30));
    auto [decision, st] = health_.Started("3.2.4");
    ASSERT_TRUE(st);
    // reverting is still set after the failure, so the loop is not decided again at every later
    // start.
    EXPECT_EQ(decision, StartDecision{});
  }
  const HealthState s = Stored();
  EXPECT_THAT(s.blocked, ElementsAre("3.2.4"));
  ASSERT_EQ(s.reverts.size(), 1u);
  EXPECT_EQ(s.reverts[0].error, "automatic install is not supported for this platform");
  // The three crashes at the decision, then the runs of start 4 and start 5, found unfinished by
  // starts 5 and 6. The run of start 6 is still open and not counted.
  EXPECT_EQ(s.crashes.size(), 5u);

  // Told once.
  std::vector<Revert> first = health_.Unnotified();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].notified);
  EXPECT_EQ(first[0].from, "3.2.4");
  EXPECT_THAT(first[0].Message(), StartsWith("Zumro Drive 3.2.4 kept stopping unexpectedly and "
                                             "could not be restored to 3.2.3 automatically"));
  EXPECT_THAT(health_.Unnotified(), IsEmpty());
  EXPECT_TRUE(Stored().reverts[0].notified);
}

TEST_F(HealthTest, RevertFailedMarksTheNewestRevertToThePrevious) {
  HealthState s;
  s.pending = Pending();
  // Two reverts to 3.2.3 and then one to 3.2.4. The pending update has 3.2.3 as its previous
  // version, so the last record does not belong to it although it is the newest.
  for (const char* from : {"3.2.4", "3.2.4", "3.2.5"}) {
    Revert r;
    r.from = from;
    r.to = std::string_view(from) == "3.2.5" ? "3.2.4" : "3.2.3";
    s.reverts.push_back(r);
  }
  Store(s);
  // An empty error text would read as "not failed" in the record, so the call must change nothing.
  health_.RevertFailed(base::Error(""));
  EXPECT_EQ(Stored().reverts, s.reverts);

  health_.RevertFailed(base::Error("no installer"));
  HealthState after = Stored();
  EXPECT_EQ(after.reverts[0].error, "");
  // Searching from the end, the record at index 2 is passed over because it restores 3.2.4, and
  // index 1 is the first that restores 3.2.3. Index 0 is an older revert and stays as it was.
  EXPECT_EQ(after.reverts[1].error, "no installer");
  EXPECT_EQ(after.reverts[2].error, "");

  // Without a previous installer there is nothing to mark.
  s.pending->previous.reset();
  Store(s);
  health_.RevertFailed(base::Error("no installer"));
  EXPECT_EQ(Stored().reverts, s.reverts);
}

// Confirming an update moves its package into the rollback folder's care and makes it current.
// What belongs to the run and the block list has to survive, and files that no longer serve a
// revert are removed.
TEST_F(HealthTest, HealthyKeepsThePackageAndPrunes) {
  HealthState s;
  s.pending = Pending();
  s.running = true;
  s.started_at = Ago(minutes(30));
  s.version = "3.2.4";
  s.crashes = {Ago(minutes(25))};
  s.blocked = {"3.1.0"};
  s.current = previous_;
  Store(s);
  // One leftover of an interrupted copy and one installer of an older version; with the 3.2.3
  // package the folder holds three files.
  WriteFileOrDie(rollback_ + "/.keep-0123abcd", "half a copy");
  WriteFileOrDie(rollback_ + "/3.1.0-roverevodo-3.1.0.deb", "older");

  // Another version is not on probation: nothing changes.
  ASSERT_TRUE(health_.Healthy("3.2.3"));
  EXPECT_EQ(Stored(), s);
  EXPECT_EQ(Names(rollback_).size(), 3u);

  ASSERT_TRUE(health_.Healthy("3.2.4"));
  const HealthState after = Stored();
  // Named by version and file name, so packages with the same file name but different versions do
  // not collide.
  const std::string kept = rollback_ + "/3.2.4-roverevodo-3.2.4.deb";
  ASSERT_TRUE(after.current.has_value());
  EXPECT_EQ(
      *after.current,
      (Installer{.version = "3.2.4", .path = kept, .sha256 = download_.sha256, .kind = "deb"}));
  EXPECT_FALSE(after.pending.has_value());
  EXPECT_THAT(after.crashes, IsEmpty());
  // Healthy is called while the version runs, so the run must stay open; otherwise a later crash
  // would look like a clean stop.
  EXPECT_EQ(after.running, s.running);
  EXPECT_EQ(after.version, s.version);
  EXPECT_EQ(after.blocked, s.blocked);
  // The 3.2.3 installer goes too: current now names 3.2.4, and one kept installer is enough to go
  // back to.
  EXPECT_THAT(Names(rollback_), ElementsAre("3.2.4-roverevodo-3.2.4.deb"));
  EXPECT_EQ(ReadFileOrEmpty(kept), "new package");
  EXPECT_EQ(PermissionsOf(kept), 0600u);
  // The package is copied, not moved, so the download is still in its place.
  EXPECT_EQ(ReadFileOrEmpty(download_.path), "new package");
}

TEST_F(HealthTest, HealthyWithAPackageThatCannotBeKept) {
  HealthState s;
  s.pending = Pending();
  // The digest no longer fits the downloaded bytes, so the package must not become the installer a
  // later revert relies on.
  s.pending->installer->sha256 = DigestOf("what the manifest promised");
  s.current = previous_;
  Store(s);
  WriteFileOrDie(rollback_ + "/3.1.0-roverevodo-3.1.0.deb", "older");

  // A package that cannot be kept does not make the version unhealthy: the call succeeds and
  // probation ends, but current remains the 3.2.3 installer. Pruning still runs and spares just
  // that file.
  ASSERT_TRUE(health_.Healthy("3.2.4"));
  const HealthState after = Stored();
  EXPECT_EQ(after.current, previous_);
  EXPECT_FALSE(after.pending.has_value());
  EXPECT_THAT(Names(rollback_), ElementsAre("3.2.3-roverevodo-3.2.3.deb"));
}

// A state file written by someone else: the downloaded package's record
// names a version or file that would lead out of the rollback folder, or a
// digest its file does not have. Nothing is written outside the folder, what
// lies at the kept name stays, and the current installer stays current.
TEST_F(HealthTest, HealthyWithAHostileInstallerRecord) {
  // Lies beside the updates folder. From the rollback folder, "../../victim/x" leads into it, so a
  // name joined without a check would leave a file here.
  const std::string victim = dir_.Join("victim");
  fs::create_directories(victim);
  const std::string good_copy = rollback_ + "/3.2.4-roverevodo-3.2.4.deb";
  struct Case {
    const char* name;
    // Changes the otherwise valid installer record in one place, so each case fails for its own
    // reason.
    std::function<void(Installer&)> edit;
    std::string error;  // of keeping the package; Healthy itself succeeds
  } cases[] = {
      {"version leading out", [](Installer& i) { i.version = "../../victim/x"; }, ""},
      {"version with a slash", [](Installer& i) { i.version = "3.2.4/../../../victim"; }, ""},
      {"version not semver", [](Installer& i) { i.version = "v3.2.4"; }, ""},
      {"empty version", [](Installer& i) { i.version = ""; }, ""},
      {"file name \"..\"", [&](Installer& i) { i.path = updates_ + "/.."; }, ""},
      {"file name \"/\"", [](Installer& i) { i.path = "/"; }, ""},
      {"digest of another file",
       [](Installer& i) { i.sha256 = DigestOf("what the manifest promised"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the pruning at the end of the one before has removed it.
    WriteFileOrDie(good_copy, "the copy kept earlier");
    HealthState s;
    s.pending = Pending();
    c.edit(*s.pending->installer);
    s.current = previous_;
    Store(s);

    ASSERT_TRUE(health_.Healthy("3.2.4"));
    const HealthState after = Stored();
    EXPECT_EQ(after.current, previous_);
    EXPECT_FALSE(after.pending.has_value());
    EXPECT_THAT(Names(victim), IsEmpty());
    // The folder above is checked as well, as some of the paths would end there and not in victim.
    EXPECT_THAT(Names(dir_.path()), ElementsAre("config", "updates", "victim"));
    // current still names the 3.2.3 file, so this is the one file pruning leaves; the 3.2.4 copy
    // is named by no record.
    EXPECT_THAT(Names(rollback_), ElementsAre("3.2.3-roverevodo-3.2.3.deb"));
    EXPECT_EQ(ReadFileOrEmpty(previous_.path), "old package");
  }
}

// The digest has to be checked before the copy takes its final name. If the new bytes replaced the
// file first, the current record would point to content that no longer matches its digest.
TEST_F(HealthTest, AMismatchedCopyLeavesWhatWasThere) {
  // The current installer lies at the name the package would be kept under;
  // the package's bytes differ from its record's digest.
  const std::string kept = rollback_ + "/3.2.4-roverevodo-3.2.4.deb";
  WriteFileOrDie(kept, "the copy kept earlier");
  HealthState s;
  s.current = Installer{
      .version = "3.2.4", .path = kept, .sha256 = DigestOf("the copy kept earlier"), .kind = "deb"};
  s.pending = Pending();
  s.pending->installer->sha256 = DigestOf("what the manifest promised");
  Store(s);
  ASSERT_TRUE(health_.Healthy("3.2.4"));
  // The bytes are compared, not just the name, since a replaced file would have the same name.
  EXPECT_EQ(ReadFileOrEmpty(kept), "the copy kept earlier");
  EXPECT_EQ(Stored().current, s.current);
  EXPECT_THAT(Names(rollback_), ElementsAre("3.2.4-roverevodo-3.2.4.deb"));
}

// Files that are not regular where the state file names an installer: the
// checks neither block nor take them.
TEST_F(HealthTest, InstallersThatAreNotRegularFiles) {
  const std::string fifo = dir_.Join("fifo");
  // Opening a FIFO for reading waits until something opens it for writing, which nothing does
  // here. A check that opened it in the ordinary way would hang the start.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.Join("link");
  // The link leads to the genuine 3.2.3 package, whose digest would match. It is refused for being
  // a link, not for its content.
  fs::create_symlink(previous_.path, link);
  // /dev/zero never reaches an end, so hashing it would not finish.
  for (const std::string& path : {fifo, link, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // A crash loop whose previous installer is one of them cannot restore.
    HealthState s;
    s.pending = Pending();
    s.pending->previous->path = path;
    s.running = true;
    s.version = "3.2.4";
    s.started_at = Ago(minutes(3));
    // Crashes 5 and 4 minutes old and the unfinished run of 3 minutes ago make three, so the
    // decision reaches the check of the installer.
    s.crashes = {Ago(minutes(5)), Ago(minutes(4))};
    Store(s);
    auto [decision, st] = health_.Started("3.2.4");
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(decision.reason,
              std::string(kLoop3) + "; the kept installer for 3.2.3 is missing or damaged");
    EXPECT_FALSE(decision.revert.has_value());

    // Nor is one of them kept as the previous installer of an update.
    HealthState t;
    t.current = previous_;
    t.current->path = path;
    Store(t);
    // The same path is both the current installer and the fallback, so neither choice is left. The
    // update still begins, without a previous installer and so without an automatic way back.
    ASSERT_TRUE(
        health_.BeginUpdate("3.2.3", "3.2.4", download_.path, Artifact{.kind = "deb"}, path));
    EXPECT_FALSE(Stored().pending->previous.has_value());
  }
}

// The order of choice is the current installer if it has the version being replaced and its file
// matches its digest, then the fallback, then none. Whichever is chosen is copied into the
// rollback folder.
TEST_F(HealthTest, BeginUpdateChoosesThePreviousInstaller) {
  const std::string fallback = dir_.Join("setup/roverevodo-3.2.3-x64-setup.exe");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("setup"), 0700));
  WriteFileOrDie(fallback, "fallback package");
  // The digest is neither of full length nor that of the download. It has to be recorded as given,
  // because the package is not checked until it is to be kept.
  const Artifact artifact{.url = "u", .sha256 = "ABCDEF", .size = 11, .kind = "exe"};
  // For a fallback there is no record to copy from: the version is the one being replaced, the
  // digest is computed from the file, and the kind comes from the new version's artifact.
  const Installer kept_fallback{.version = "3.2.3",
                                .path = rollback_ + "/3.2.3-roverevodo-3.2.3-x64-setup.exe",
                                .sha256 = DigestOf("fallback package"),
                                .kind = "exe"};
  Installer damaged = previous_;
  damaged.sha256 = DigestOf("not it");
  Installer other = previous_;
  other.version = "3.2.2";
  // Kept again under the name of a kept installer, as every keep names it.
  Installer kept_current = previous_;
  // The file name already begins with "3.2.3-", and keeping it puts the version in front once
  // more. The kind stays "deb", although the artifact of this update is "exe".
  kept_current.path = rollback_ + "/3.2.3-3.2.3-roverevodo-3.2.3.deb";

  struct Case {
    std::string name;
    std::optional<Installer> current;
    std::string fallback;
    std::optional<Installer> previous;
  };
  const Case cases[] = {
      {"current of the from version", previous_, fallback, kept_current},
      {"current of another version, no fallback", other, "", std::nullopt},
      {"current of another version, a fallback", other, fallback, kept_fallback},
      {"current damaged, a fallback", damaged, fallback, kept_fallback},
      {"no current, a fallback that cannot be read", std::nullopt, dir_.Join("missing"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthState s;
    s.current = c.current;
    s.crashes = {Ago(minutes(1))};
    Store(s);
    // Moves the clock after the state was stored, so since must be taken at the call and differs
    // from one case to the next.
    clock_.Advance(seconds(1));
    ASSERT_TRUE(health_.BeginUpdate("3.2.3", "3.2.4", download_.path, artifact, c.fallback));
    const HealthState after = Stored();
    ASSERT_TRUE(after.pending.has_value());
    EXPECT_EQ(*after.pending, (PendingVerification{.version = "3.2.4",
                                                   .from = "3.2.3",
                                                   .installer = Installer{.version = "3.2.4",
                                                                          .path = download_.path,
                                                                          .sha256 = "ABCDEF",
                                                                          .kind = "exe"},
                                                   .previous = c.previous,
                                                   .since = clock_.Now(),
                                                   .reverting = false}));
    // The offset is checked on its own: the time must be held in UTC, as the file format asks.
    EXPECT_EQ(after.pending->since.OffsetSeconds(), 0);
    // Crashes counted before the update belong to the old version and must not shorten the new
    // one's probation.
    EXPECT_THAT(after.crashes, IsEmpty());
    // current keeps its own record and path. It is replaced when the new version proves healthy,
    // not when the update begins.
    EXPECT_EQ(after.current, c.current);
    if (c.previous) {
      EXPECT_FALSE(ReadFileOrEmpty(c.previous->path).empty());
    }
  }
  // The fallback itself stays where it was.
  EXPECT_EQ(ReadFileOrEmpty(fallback), "fallback package");
}

// Here a usable fallback exists but cannot be stored. Beginning anyway would lose the way back, so
// the call fails, in contrast to the case where no previous installer is found at all.
TEST_F(HealthTest, BeginUpdateFailsWhenThePreviousCannotBeKept) {
  HealthState s;
  s.running = true;
  s.crashes = {Ago(minutes(1))};
  Store(s);
  // Taken as bytes, so that even a rewrite with equal content but other formatting would show.
  const std::string before = ReadFileOrEmpty(path_);
  const std::string fallback = dir_.Join("roverevodo-3.2.3-x64-setup.exe");
  WriteFileOrDie(fallback, "fallback package");
  // A file where the folder of kept installers belongs.
  fs::remove_all(rollback_);
  WriteFileOrDie(rollback_, "in the way");

  base::Status st =
      health_.BeginUpdate("3.2.3", "3.2.4", download_.path,
                          Artifact{.url = "u", .sha256 = "", .size = 0, .kind = ""}, fallback);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), StartsWith("keep previous installer: mkdir "));
  // The keeping comes before the state is written, so after the failure no update is on probation
  // and the old crash list is still there.
  EXPECT_EQ(ReadFileOrEmpty(path_), before);
}

// The text is cut off before its closing brace. State answers with the empty state, and the next
// change writes a complete file again.
TEST_F(HealthTest, DamagedFileIsReplacedByAFreshState) {
  ASSERT_TRUE(base::MkdirAll(config_, 0700));
  WriteFileOrDie(path_, "{\"blocked\": [\"3.2.4\"");
  EXPECT_EQ(health_.State(), HealthState{});
  health_.Stopped();
  EXPECT_EQ(ReadFileOrEmpty(path_),
            "{\n  \"running\": false,\n  \"started_at\": \"0001-01-01T00:00:00Z\"\n}");
}

// A damaged file holds the block list: it is moved beside itself, never
// over an earlier one, before a fresh state is written. A file that cannot be
// read at all is left as it is, and nothing is written.
TEST_F(HealthTest, ADamagedFileIsKeptBesideItself) {
  ASSERT_TRUE(base::MkdirAll(config_, 0700));
  const std::string first = "{\"blocked\": [\"3.2.4\"";
  WriteFileOrDie(path_, first);
  // A damaged file does not keep the program from starting: the call succeeds and goes on from the
  // empty state.
  auto [decision, st] = health_.Started("3.2.3");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(path_ + ".damaged"), first);
  EXPECT_EQ(Stored().version, "3.2.3");
  EXPECT_EQ(FirstDamaged(path_), path_ + ".damaged");

  // Valid JSON of the wrong shape counts as damaged too. The first name is taken by now, so this
  // one gets the suffix ".1".
  const std::string second = "[\"not\", \"a state\"]";
  WriteFileOrDie(path_, second);
  health_.Stopped();
  EXPECT_EQ(ReadFileOrEmpty(path_ + ".damaged"), first);
  EXPECT_EQ(ReadFileOrEmpty(path_ + ".damaged.1"), second);
  EXPECT_FALSE(Stored().running);

  // A folder where the file belongs cannot be read: nothing is written.
  fs::remove(path_);
  fs::create_directories(path_);
  auto [d2, st2] = health_.Started("3.2.3");
  ASSERT_FALSE(st2);
  EXPECT_EQ(base::ErrnoOf(st2.error()), EISDIR) << st2.error().Text();
  EXPECT_TRUE(fs::is_directory(path_));
  // The folder was not moved aside as a third damaged file: a failed read says nothing about the
  // content, so the tracker leaves the path alone and returns the error.
  EXPECT_THAT(Names(config_), ElementsAre("update-health.json", "update-health.json.damaged",
                                          "update-health.json.damaged.1"));
}

// Stopped reads the whole state, changes running and writes everything back. Fields this program
// does not set must therefore pass through, while a key it does not know is lost.
TEST_F(HealthTest, ReportedSurvivesAChange) {
  ASSERT_TRUE(base::MkdirAll(config_, 0700));
  WriteFileOrDie(path_, R"({"running": true, "started_at": "2025-06-01T10:00:00Z",
    "version": "3.2.4", "unknown": 1,
    "reverts": [{"from": "3.2.4", "to": "3.2.3", "at": "2025-06-01T09:00:00Z",
                 "reason": "r", "reported": true}]})");
  health_.Stopped();
  const std::string text = ReadFileOrEmpty(path_);
  EXPECT_THAT(text, HasSubstr("\"reported\": true"));
  EXPECT_THAT(text, HasSubstr("\"running\": false"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("unknown")));
  // notified is false, and a false flag leaves no key.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("notified")));
}

TEST_F(HealthTest, WriteErrorsAreReturnedOrDropped) {
  // The configuration folder is a file: nothing can be read or written.
  fs::create_directories(dir_.Join("blocked"));
  // With a file in the place of a folder, every path below it gives ENOTDIR, even when the tests
  // run as root, which permission bits would not stop.
  WriteFileOrDie(dir_.Join("blocked/config"), "a file");
  Health h(dir_.Join("blocked/config/update-health.json"), rollback_, clock_);
  auto [decision, st] = h.Started("3.2.3");
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOTDIR) << st.error().Text();
  EXPECT_EQ(decision, StartDecision{});
  EXPECT_FALSE(h.Healthy("3.2.3"));
  // Stopped and RevertFailed return nothing, so their errors are dropped; the calls must simply
  // come back.
  h.Stopped();
  h.RevertFailed(base::Error("x"));
  EXPECT_THAT(h.Unnotified(), IsEmpty());
  EXPECT_EQ(h.State(), HealthState{});
}

// A process that does the start-of-run bookkeeping, killed before it can
// record a stop: the fourth start is a crash loop, whose revert fails on this
// platform and is recorded, and the process goes on starting.
TEST_F(HealthTest, CrashLoopOfARealProcess) {
  HealthState s;
  s.pending = Pending();
  // The helper has nothing but the folders it is given, so the pending update has to be on disk
  // before the first start.
  Store(s);
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    base::SpawnOptions opts;
    opts.argv = {ZUMRO_UPDATE_HELPER, "start", config_, updates_, "3.2.4"};
    opts.stdout_io = base::Stdio::Pipe();
    base::Result<base::Process> p = base::Spawn(opts);
    ASSERT_TRUE(p) << p.error().Text();
    std::string out;
    char buf[512];
    // Reading until the line appears makes sure the helper has finished its bookkeeping before it
    // is killed. One read may return part of a line, so the output is collected. At end of file
    // the loop ends, and the comparison below reports what is missing.
    while (out.find("started\n") == std::string::npos) {
      ssize_t n = ::read(p->StdoutPipe(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    // SIGKILL cannot be caught, so the helper gets no chance to record a stop, as in a real crash.
    ASSERT_TRUE(p->Signal(SIGKILL));
    base::Result<base::ExitStatus> exit = p->Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
    if (start < 4) {
      EXPECT_EQ(out, "started\n");
    } else {
      // The fourth start prints the reason and the failed revert before "started": the decision is
      // handled first, and its failure does not stop the program from running.
      EXPECT_EQ(out, std::string("reason ") + kLoop3 +
                         "\nrevert failed automatic install is not supported for this "
                         "platform\nstarted\n");
    }
  }
  const HealthState after = Stored();
  EXPECT_THAT(after.blocked, ElementsAre("3.2.4"));
  ASSERT_EQ(after.reverts.size(), 1u);
  EXPECT_EQ(after.reverts[0].from, "3.2.4");
  EXPECT_EQ(after.reverts[0].to, "3.2.3");
  EXPECT_EQ(after.reverts[0].reason, kLoop3);
  EXPECT_EQ(after.reverts[0].error, "automatic install is not supported for this platform");
  // The last helper was killed as well, so its run is still open in the file.
  EXPECT_TRUE(after.running);
  ASSERT_TRUE(after.pending.has_value());
  EXPECT_TRUE(after.pending->reverting);
}

}  // namespace
}  // namespace zumro::update
