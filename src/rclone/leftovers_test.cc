/*
 * Tests the removal of leftovers and the record of quota refusals against a fake remote-control
 * server, a real temporary folder as the mount point and a log kept in memory. FakeDrive arranges
 * a drive where every condition for deletion holds, so that a test spoils one of them and sees the
 * object kept. WatchedDrive adds a log file, a fake clock and a running watch. Its tests append
 * log lines, advance the clock, and wait until the watch's threads are asleep on the clock again
 * before they go on. That order matters: the checks run on real threads, and only those waits tell
 * the test that a step has finished.
 */
#include "rclone/leftovers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/testing.h"
#include "logging/memory_writer.h"
#include "rclone/fake_rc_server.h"

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::Json;
using base::testing::Eventually;
using base::testing::ResultText;
using base::testing::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both the cancellation time given to ReapLeftover directly and the start of the fake clock, so
// times in the tests read as offsets from it.
const base::Time kStart = base::Time::FromUnix(1'700'000'000, 0);
constexpr std::string_view kRemote = "zumro:bucket";

// The stamp in the line is fixed and unrelated to kStart. The tests expect event times from the
// fake clock's reading at the look, not from this stamp.
std::string InfoLine(std::string_view message) {
  return "2024/05/01 10:00:00 INFO  : " + std::string(message) + "\n";
}

// Whether some line of the log holds every one of parts.
bool Logged(const logging::MemoryWriter& out, std::initializer_list<std::string_view> parts) {
  // The parts may stand in any order but must share one line; parts spread over two lines do not
  // count.
  for (const std::string& line : out.Lines()) {
    bool all = true;
    for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A fake rclone that mounts kRemote on a folder of the test's, with an
// upload queue holding another file, and the object "docs/a.txt" stored
// before the cancellation.
struct FakeDrive {
  // The members are ready before this body runs, in the order they are declared: mount_ needs
  // dir_, and ctx_ refers into scope_, so keep that order. Without further changes Reap() deletes
  // docs/a.txt.
  FakeDrive() {
    EXPECT_TRUE(rc_.ListenUnix(dir_.Join("rc.sock")));
    EXPECT_EQ(::mkdir(mount_.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir((mount_ + "/docs").c_str(), 0700), 0);
    rc_.AnswerMounts({{.fs = std::string(kRemote), .mount_point = mount_}});
    // The queue is not empty on purpose: a check that only asked whether something waits, without
    // comparing names, would keep the leftover and fail RemovesALeftover.
    rc_.AnswerQueue({{.name = "docs/b.txt", .id = 1, .size = 5}});
    Store(stored_);
    rc_.Answer("operations/deletefile", Json::object());
  }

  // Replaces the earlier answer, so a test may call it again to change the stored object. A null
  // "item" instead of an entry means that nothing is stored.
  void Store(const Entry& e) { rc_.Answer("operations/stat", Json{{"item", ToJson(e)}}); }

  base::Result<bool> Reap(std::string_view path = "docs/a.txt", std::string_view remote = kRemote) {
    return ReapLeftover(ctx_, rc_.NewClient(), remote, mount_, log_, path, cancelled_);
  }

  TempDir dir_{"zumro-leftover-"};
  const std::string mount_ = dir_.Join("mnt");
  const base::Time cancelled_ = kStart;
  // One hour older than the cancellation, well under the limit of cancellation plus 5 s above
  // which an object is kept.
  const Entry stored_{.path = "docs/a.txt",
                      .name = "a.txt",
                      .size = 42,
                      .mime_type = "text/plain",
                      .mod_time = kStart.Add(-1h)};
  FakeRcServer rc_;
  std::shared_ptr<logging::MemoryWriter> out_ = std::make_shared<logging::MemoryWriter>();
  logging::Logger log_{out_, logging::Level::kDebug};
  // Ends calls that would otherwise hang after 20 s. WatchedDrive runs its watch under the same
  // context, so ending scope_ also ends the watch.
  std::pair<base::Context, base::CancelFunc> scope_ =
      base::WithTimeout(base::Context::Background(), 20s);
  const base::Context& ctx_ = scope_.first;
};

class LeftoverTest : public ::testing::Test, public FakeDrive {};

TEST_F(LeftoverTest, RemovesALeftover) {
  auto removed = Reap();
  ASSERT_TRUE(removed) << ResultText(removed);
  EXPECT_TRUE(*removed);
  ASSERT_EQ(rc_.Calls("operations/deletefile"), 1);
  EXPECT_EQ(rc_.Params("operations/deletefile").at(0),
            (Json{{"fs", kRemote}, {"remote", "docs/a.txt"}}));
  EXPECT_EQ(rc_.Params("operations/stat").at(0), (Json{{"fs", kRemote}, {"remote", "docs/a.txt"}}));
  // The queue is asked for with an empty remote, which must leave "fs" out of the call rather than
  // send it empty.
  EXPECT_FALSE(rc_.Params("vfs/queue").at(0).contains("fs"));
  EXPECT_TRUE(Logged(*out_, {"level=INFO",
                             "msg=\"removed a file from Zumro that was deleted or renamed during "
                             "its upload\"",
                             "path=docs/a.txt", "size=42"}))
      << out_->Text();
}

// Each case changes one thing of the drive; none may delete anything.
TEST(ReapLeftoverTest, KeepsWhatIsNoLeftover) {
  // The defaults describe the plain call, so a case names only what differs. The number of deletes
  // is compared in the cases with an error too.
  struct Case {
    std::string name;
    std::function<void(FakeDrive&)> arrange;
    std::string path = "docs/a.txt";
    std::string remote = std::string(kRemote);
    std::string err{};  // part of the error's text; empty: no error
    int deletes = 0;
  };
  // The bad paths are refused before any call is made: "docs/x/../a.txt" cleans to "docs/a.txt",
  // which differs from what was given. In the failing local lookup "f" is a regular file, so lstat
  // on "f/a.txt" gives ENOTDIR; only ENOENT counts as the file being absent.
  const Case cases[] = {
      {.name = "the drive was unmounted", .arrange = [](FakeDrive& d) { d.rc_.AnswerMounts({}); }},
      {.name = "the drive moved",
       .arrange =
           [](FakeDrive& d) {
             d.rc_.AnswerMounts({{.fs = std::string(kRemote), .mount_point = d.mount_ + "2"}});
           }},
      {.name = "a new version waits to upload",
       .arrange =
           [](FakeDrive& d) {
             // The matching item comes second, so the search has to go past the first one.
             d.rc_.AnswerQueue({{.name = "docs/b.txt"}, {.name = "docs/a.txt", .id = 2}});
           }},
      {.name = "the file is back",
       .arrange =
           [](FakeDrive& d) { base::testing::WriteFileOrDie(d.mount_ + "/docs/a.txt", "x"); }},
      {.name = "a link is back, pointing nowhere",
       .arrange =
           [](FakeDrive& d) {
             // lstat sees the link itself. A stat would follow it to the absent "gone", report
             // ENOENT, and the object would be deleted although the name is in use.
             ASSERT_EQ(::symlink("gone", (d.mount_ + "/docs/a.txt").c_str()), 0);
           }},
      {.name = "nothing is stored",
       .arrange =
           [](FakeDrive& d) {
             d.rc_.Answer("operations/stat", {{"item", nullptr}});
           }},
      {.name = "a folder is stored",
       .arrange =
           [](FakeDrive& d) {
             Entry e = d.stored_;
             e.is_dir = true;
             d.Store(e);
           }},
      {.name = "the stored object is newer than the cancellation",
       .arrange =
           [](FakeDrive& d) {
             Entry e = d.stored_;
             // The smallest step past the limit: 5001 ms after the cancellation is kept, while
             // exactly 5000 ms is still deleted (see AnObjectStoredAfterTheCancellationIsKept).
             e.mod_time = d.cancelled_.Add(kLeftoverClockSkew + 1ms);
             d.Store(e);
           }},
      {.name = "the object is gone when it is deleted",
       .arrange =
           [](FakeDrive& d) {
             // The delete is sent, hence one call, but a 404 means somebody else removed the
             // object: the result is false without an error, and no removal is logged.
             d.rc_.AnswerError("operations/deletefile", 404, "object not found");
           },
       .deletes = 1},
      {.name = "no remote", .arrange = [](FakeDrive&) {}, .remote = ""},
      {.name = "no path", .arrange = [](FakeDrive&) {}, .path = ""},
      {.name = "a path that is not clean", .arrange = [](FakeDrive&) {}, .path = "docs/x/../a.txt"},
      {.name = "an absolute path", .arrange = [](FakeDrive&) {}, .path = "/docs/a.txt"},
      {.name = "a path out of the drive", .arrange = [](FakeDrive&) {}, .path = "../a.txt"},
      {.name = "a local lookup that fails",
       .arrange = [](FakeDrive& d) { base::testing::WriteFileOrDie(d.mount_ + "/f", "x"); },
       .path = "f/a.txt",
       .err = "/mnt/f/a.txt: not a directory"},
      {.name = "mounts cannot be listed",
       .arrange = [](FakeDrive& d) { d.rc_.AnswerError("mount/listmounts", 500, "boom"); },
       .err = "rclone mount/listmounts: boom"},
      {.name = "the queue cannot be read",
       .arrange = [](FakeDrive& d) { d.rc_.AnswerError("vfs/queue", 500, "boom"); },
       .err = "rclone vfs/queue: boom"},
      {.name = "the object cannot be looked up",
       .arrange = [](FakeDrive& d) { d.rc_.AnswerError("operations/stat", 500, "boom"); },
       .err = "rclone operations/stat: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new drive for each case, so that files, answers, call counts and log lines of one case
    // cannot reach the next.
    FakeDrive d;
    c.arrange(d);
    auto removed = d.Reap(c.path, c.remote);
    if (c.err.empty()) {
      ASSERT_TRUE(removed) << ResultText(removed);
      EXPECT_FALSE(*removed);
    } else {
      ASSERT_FALSE(removed);
      EXPECT_THAT(removed.error().Text(), HasSubstr(c.err));
    }
    EXPECT_EQ(d.rc_.Calls("operations/deletefile"), c.deletes);
    EXPECT_FALSE(Logged(*d.out_, {"removed a file"})) << d.out_->Text();
  }
}

// An object of the same name that another device stored after the file was
// deleted here is not shown by a mount whose listing is older: only its time
// tells it from the leftover.
TEST_F(LeftoverTest, AnObjectStoredAfterTheCancellationIsKept) {
  Entry later = stored_;
  later.mod_time = cancelled_.Add(10min);
  Store(later);
  auto removed = Reap();
  ASSERT_TRUE(removed) << ResultText(removed);
  EXPECT_FALSE(*removed);
  // Must stay before the second Reap below, which does delete: the server's counts add up over the
  // test.
  EXPECT_EQ(rc_.Calls("operations/deletefile"), 0);
  EXPECT_TRUE(Logged(*out_, {"level=INFO", "kept a file on Zumro", "path=docs/a.txt"}))
      << out_->Text();

  // A few seconds' difference between the devices' clocks still count as the
  // cancelled upload's.
  Entry skewed = stored_;
  // Exactly at the limit. The object is kept only when its time is greater than cancellation plus
  // 5 s, so an equal time is deleted.
  skewed.mod_time = cancelled_.Add(kLeftoverClockSkew);
  Store(skewed);
  removed = Reap();
  ASSERT_TRUE(removed) << ResultText(removed);
  EXPECT_TRUE(*removed);
}

TEST_F(LeftoverTest, AFailedDeleteIsAnError) {
  // Only the status 404 is taken as "gone already"; a 500 has to come back to the caller.
  rc_.AnswerError("operations/deletefile", 500, "permission denied");
  auto removed = Reap();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Text(), "rclone operations/deletefile: permission denied");
}

// ---------------------------------------------------------------------------
// QuotaRefusals

TEST(QuotaRefusalsTest, KeepsTheNewestAndWarnsOnce) {
  auto out = std::make_shared<logging::MemoryWriter>();
  QuotaRefusals refusals(logging::Logger(out, logging::Level::kDebug));
  EXPECT_TRUE(refusals.RefusedAt().IsZero());

  const base::Time t1 = kStart, t2 = kStart.Add(1min);
  refusals.QuotaRefused("a.bin", t1);
  refusals.QuotaRefused("b.bin", t2);
  EXPECT_EQ(refusals.RefusedAt(), t2);
  // A clock set back does not move it back.
  refusals.QuotaRefused("c.bin", t1);
  EXPECT_EQ(refusals.RefusedAt(), t2);

  const auto lines = out->Lines();
  // Three refusals leave one line, and it names a.bin: the warning is given only while no refusal
  // time has been noted yet.
  ASSERT_EQ(lines.size(), 1u) << out->Text();
  EXPECT_THAT(lines[0], AllOf(HasSubstr("level=WARN"),
                              HasSubstr("msg=\"Zumro refused an upload: storage full; it stays on "
                                        "this computer and is retried\""),
                              HasSubstr("path=a.bin")));
}

// ---------------------------------------------------------------------------
// WatchLeftovers

// The watch over a log of the test's, on a fake clock.
struct WatchedDrive : FakeDrive {
  // The watch's threads are detached, so nothing else waits for them. This body runs before the
  // members are destroyed, and thus before the fake server, the folder and the clock that the
  // threads may still use go away.
  ~WatchedDrive() {
    watch_.Stop();
    EXPECT_TRUE(watch_.WaitEnded(10s));
  }

  void Start(std::string log_file) {
    // Written before the watch starts, so the watcher finds an existing file. This older line must
    // not lead to a check: the first test below counts a single mount listing in all.
    base::testing::WriteFileOrDie(log_file_, InfoLine("before: vfs cache: upload canceled"));
    watch_ = WatchLeftovers(scope_.first, rc_.NewClient(),
                            {.log_file = std::move(log_file),
                             .exited = exited_,
                             .target =
                                 [remote = std::string(kRemote), mount = mount_] {
                                   // The lambda holds copies of both strings, not the fixture,
                                   // because it is called on the checks' threads.
                                   return MountTarget{remote, mount};
                                 },
                             .refusals = refusals_,
                             .log = log_,
                             .clock = clock_});
  }
  void Start() {
    Start(log_file_);
    // The first look is done once the watcher waits for its next one.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
  }

  void Append(std::string_view text) {
    // The stream closes when the function returns, which flushes the text; it is in the file
    // before the caller advances the clock.
    std::ofstream out(log_file_, std::ios::binary | std::ios::app);
    out << text;
  }
  // Writes lines for the deletion of docs/a.txt during its upload, and lets
  // the watcher read them: the check then waits beside the watcher.
  void CancelUpload() {
    Append(InfoLine("docs/a.txt: vfs cache: upload canceled") +
           InfoLine("docs/a.txt: vfs cache: removed cache file as file deleted"));
    // The cancellation gets the time of this look, kStart + 500 ms, so the checks fall due at 3.5
    // s and 30.5 s after kStart.
    clock_->Advance(500ms);
    // Two sleepers mean the look is over and the cancellation's time is fixed. Advancing earlier
    // could let the watcher read a later time and shift both checks.
    ASSERT_TRUE(clock_->WaitForWaiters(2));
  }
  // Whether only the watcher waits on the clock, no check.
  bool NoCheckWaits() const { return clock_->Waiters() == 1; }

  const std::string log_file_ = dir_.Join("rclone.log");
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  std::shared_ptr<base::Event> exited_ = std::make_shared<base::Event>();
  std::shared_ptr<QuotaRefusals> refusals_ = std::make_shared<QuotaRefusals>(log_);
  LeftoverWatch watch_;
};

class WatchLeftoversTest : public ::testing::Test, public WatchedDrive {};

TEST_F(WatchLeftoversTest, RemovesALeftoverAtTheFirstCheckAndChecksNoMore) {
  Start();
  // A renamed file: the old name is the leftover.
  Append(InfoLine("docs/a.txt: vfs cache: upload canceled") +
         InfoLine(R"(docs/a.txt: vfs cache: renamed in cache to "docs/c.txt")"));
  clock_->Advance(500ms);
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  EXPECT_TRUE(Logged(*out_, {"level=DEBUG", "msg=\"upload cancelled by delete/rename\"",
                             "path=docs/a.txt", "new_path=docs/c.txt"}))
      << out_->Text();

  // Stops 1 ms short of the first check. Listing the mounts is the first call a check makes, so a
  // count of zero shows that none has begun.
  clock_->Advance(3s - 1ms);
  EXPECT_EQ(rc_.Calls("mount/listmounts"), 0);
  clock_->Advance(1ms);
  ASSERT_TRUE(rc_.WaitForCalls("operations/deletefile", 1, 10s));
  EXPECT_EQ(rc_.Params("operations/deletefile").at(0),
            (Json{{"fs", kRemote}, {"remote", "docs/a.txt"}}));
  // The line is logged only after the delete has been answered, so seeing the call on the server
  // is not enough.
  ASSERT_TRUE(Eventually([&] { return Logged(*out_, {"removed a file"}); }, 10s)) << out_->Text();
  // The check's thread ends there: it does not wait for a second check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(NoCheckWaits());

  // Goes past the moment of the second check, 30 s after the cancellation; a check still pending
  // would list the mounts again.
  clock_->Advance(1min);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  watch_.Stop();
  // Once the threads have returned, the counts below are final.
  ASSERT_TRUE(watch_.WaitEnded(10s));
  EXPECT_EQ(rc_.Calls("mount/listmounts"), 1);
  EXPECT_EQ(rc_.Calls("operations/deletefile"), 1);
  EXPECT_FALSE(Logged(*out_, {"level=WARN"})) << out_->Text();
}

TEST_F(WatchLeftoversTest, AFailedCheckIsLoggedAndTheSecondCheckTriesAgain) {
  // Atomic because the handler and the test body may use it from different threads.
  std::atomic<int> lists = 0;
  rc_.Handle("mount/listmounts", [&](const Json& p) {
    // Only the first listing fails; later ones show the drive mounted, so the second check can
    // delete.
    if (lists++ == 0) return FakeRcServer::ErrorRecord("mount/listmounts", 500, "unreachable", p);
    return FakeRcServer::Ok(
        {{"mountPoints", Json::array({ToJson(ActiveMount{std::string(kRemote), mount_})})}});
  });
  Start();
  CancelUpload();

  clock_->Advance(3s);
  ASSERT_TRUE(Eventually([&] {
    return Logged(*out_, {"level=WARN", "msg=\"checking a cancelled upload\"", "path=docs/a.txt",
                          "unreachable"});
  }, 10s)) << out_->Text();
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  EXPECT_EQ(rc_.Calls("operations/deletefile"), 0);

  // Both delays count from the cancellation, not from the previous check: 3 s + 27 s = 30 s.
  clock_->Advance(27s - 1ms);
  EXPECT_EQ(lists, 1);
  clock_->Advance(1ms);
  ASSERT_TRUE(rc_.WaitForCalls("operations/deletefile", 1, 10s));
}

TEST_F(WatchLeftoversTest, ChecksReadWhereTheDriveIsAtTheirTime) {
  // Nothing is deleted at 3 s: the file is back; at 30 s it is gone again.
  base::testing::WriteFileOrDie(mount_ + "/docs/a.txt", "x");
  Start();
  CancelUpload();
  clock_->Advance(3s);
  // Waiting for the queue call first matters: until then the two sleepers below could still be
  // those from before the advance. After it, two sleepers mean the check has also looked for the
  // local file and now waits for its second turn, so the unlink cannot overtake the first lookup.
  ASSERT_TRUE(rc_.WaitForCalls("vfs/queue", 1, 10s));
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  EXPECT_EQ(rc_.Calls("operations/deletefile"), 0);
  ASSERT_EQ(::unlink((mount_ + "/docs/a.txt").c_str()), 0);
  clock_->Advance(27s);
  ASSERT_TRUE(rc_.WaitForCalls("operations/deletefile", 1, 10s));
}

TEST_F(WatchLeftoversTest, NotesRefusals) {
  Start();
  Append("2024/05/01 10:00:00 ERROR : big.iso: Failed to copy: Too Large Object\n");
  clock_->Advance(500ms);
  // A refusal starts no check, so the watcher is the only sleeper; by the time it sleeps again it
  // has noted the refusal.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_EQ(refusals_->RefusedAt(), kStart.Add(500ms));
  EXPECT_TRUE(Logged(*out_, {"level=WARN", "Zumro refused an upload", "path=big.iso"}));
}

// However the watch ends, a check that waits ends with it, silently, and
// the watch lets go of the daemon.
TEST(WatchLeftoversEndTest, EndsWithTheDaemonTheContextOrTheOwner) {
  struct Case {
    std::string name;
    std::function<void(WatchedDrive&)> end;
  };
  // Dropping is a move assignment from an empty watch: it stops the old watch first, then takes
  // over the empty state.
  const Case cases[] = {
      {"the daemon exits", [](WatchedDrive& t) { t.exited_->Set(); }},
      {"the context ends", [](WatchedDrive& t) { t.scope_.second(); }},
      {"the owner stops it", [](WatchedDrive& t) { t.watch_.Stop(); }},
      {"the owner drops it", [](WatchedDrive& t) { t.watch_ = LeftoverWatch(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedDrive t;
    // An ASSERT inside Start or CancelUpload leaves only that function; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(t.Start());
    ASSERT_NO_FATAL_FAILURE(t.CancelUpload());
    // Shows that the exit waiter does hold the daemon's event. Without this, the count of 1
    // expected below would prove nothing.
    EXPECT_GT(t.exited_.use_count(), 1);
    c.end(t);
    EXPECT_TRUE(t.watch_.WaitEnded(10s));
    // A dropped watch cannot be waited for: its threads let go of the
    // daemon and the clock as they end.
    EXPECT_TRUE(Eventually([&] { return t.exited_.use_count() == 1 && t.clock_->Waiters() == 0; }, 10s));
    // Passes the times of both checks. The watch ended before the first was due, so the server
    // must not have seen a single call.
    t.clock_->Advance(1min);
    EXPECT_THAT(t.rc_.Methods(), IsEmpty());
    EXPECT_FALSE(Logged(*t.out_, {"level=WARN"})) << t.out_->Text();
  }
}

TEST_F(WatchLeftoversTest, ADaemonThatExitsDuringACheckEndsItSilently) {
  // The listing gets no answer, which keeps the check inside its call until its context ends.
  rc_.AnswerReply("mount/listmounts", testbed::Reply{.stall = true});
  Start();
  CancelUpload();
  clock_->Advance(3s);
  ASSERT_TRUE(rc_.WaitForCalls("mount/listmounts", 1, 10s));
  // The exit waiter wakes and cancels the context that the check's own context comes from. The
  // stalled call then fails, and the check returns before its warning because the watch's context
  // is done.
  exited_->Set();
  EXPECT_TRUE(watch_.WaitEnded(10s));
  EXPECT_EQ(rc_.Calls("vfs/queue"), 0);
  EXPECT_FALSE(Logged(*out_, {"level=WARN"})) << out_->Text();
}

TEST_F(WatchLeftoversTest, WithoutALogFileNothingIsWatched) {
  // Uses the overload with an argument: the other one also waits for a sleeping watcher, and here
  // the watcher gives up without ever sleeping.
  Start("");
  EXPECT_TRUE(watch_.WaitEnded(10s));
  EXPECT_TRUE(Logged(*out_, {"level=WARN", "msg=\"not watching for cancelled uploads\"",
                             "err=\"rclone has no log file\""}))
      << out_->Text();
  // No retry is needed here: each thread drops what its function holds before it counts as ended,
  // so after WaitEnded only the fixture's own reference is left.
  EXPECT_EQ(exited_.use_count(), 1);
}

}  // namespace
}  // namespace zumro::rclone
