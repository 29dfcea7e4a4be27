/*
 * Tests how rclone's log is turned into events, from one line up to a running watcher. ReadLogFrom
 * hands on the whole lines added since an offset, CancelParser pairs a cancelled upload with the
 * later line that explains it, and UploadSucceeded and QuotaRefusal judge one line by itself.
 * WatchUploadLog then runs on a thread of its own and reports through hooks, where a line taken as
 * a refusal is kept from the parser. Time comes from a fake clock or is passed in, so expected
 * event times are exact and owe nothing to the stamps in the log.
 */
#include "rclone/log_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/testing.h"
#include "base/text.h"

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One line of rclone's log at level INFO, or the given level, with its "\n".
std::string InfoLine(std::string_view message) {
  // The level is padded to six characters before its colon: INFO takes two blanks, ERROR below
  // takes one. With other padding Message does not accept the line.
  return "2024/05/01 10:00:00 INFO  : " + std::string(message) + "\n";
}
std::string ErrorLine(std::string_view message) {
  return "2024/05/01 10:00:00 ERROR : " + std::string(message) + "\n";
}

// ---------------------------------------------------------------------------
// Message

TEST(MessageTest, TakesOnlyRclonesLayout) {
  struct Case {
    std::string line;
    // None means that Message must refuse the line. An empty message is still a line of the log.
    std::optional<std::pair<std::string, std::string>> want;  // level, message
  };
  // The refused lines include near misses: one or three blanks after INFO, one after NOTICE, a
  // lower-case or unknown level, dashes in the date, a letter in the time. "INFO  : " with its
  // last blank is a line with an empty message, while "INFO  :" is none.
  const Case cases[] = {
      {"2024/05/01 10:00:00 INFO  : a.txt: Copied (new)", {{"INFO", "a.txt: Copied (new)"}}},
      {"2024/05/01 10:00:00 ERROR : a.txt: Failed to copy", {{"ERROR", "a.txt: Failed to copy"}}},
      {"2024/05/01 10:00:00 DEBUG : x", {{"DEBUG", "x"}}},
      // Words of six letters and more have no blank before their ": ".
      {"2024/05/01 10:00:00 NOTICE: a : b: c", {{"NOTICE", "a : b: c"}}},
      {"2024/05/01 10:00:00 WARNING: w", {{"WARNING", "w"}}},
      {"2024/05/01 10:00:00 CRITICAL: c", {{"CRITICAL", "c"}}},
      // Only the first " : " counts; line ends go.
      {"2024/05/01 10:00:00 INFO  : a : b.txt: x\r\n", {{"INFO", "a : b.txt: x"}}},
      {"2024/05/01 10:00:00 INFO  : \n", {{"INFO", ""}}},
      // Not rclone's layout: no line of the log.
      {"a.txt: vfs cache: upload canceled", std::nullopt},
      {"x : a.txt: vfs cache: upload canceled", std::nullopt},
      {"2024/05/01 10:00:00 INFO : a", std::nullopt},
      {"2024/05/01 10:00:00 INFO   : a", std::nullopt},
      {"2024/05/01 10:00:00 NOTICE : a", std::nullopt},
      {"2024/05/01 10:00:00 info  : a", std::nullopt},
      {"2024/05/01 10:00:00 VERBOSE: a", std::nullopt},
      {"2024-05-01 10:00:00 INFO  : a", std::nullopt},
      {"2024/05/01 10:0a:00 INFO  : a", std::nullopt},
      {"2024/05/01 10:00:00 INFO  :a", std::nullopt},
      {"2024/05/01 10:00:00 INFO  :", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.line));
    auto got = Message(c.line);
    // Must hold before the fields are read: a wanted value that did not come, or the reverse,
    // would mean reading an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->level, c.want->first);
    EXPECT_EQ(got->message, c.want->second);
  }
}

// ---------------------------------------------------------------------------
// ReadLogFrom

class ReadLogTest : public ::testing::Test {
 protected:
  // Binary mode keeps "\n" and "\r\n" byte for byte, which the expected offsets count on. The
  // stream closes on return, so the text is in the file before the next Look.
  void Append(std::string_view text) {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    out << text;
  }
  // One look from offset; the lines it handed on are in lines_.
  int64_t Look(int64_t offset) {
    lines_.clear();
    // The lines are copied into strings, so the checks do not depend on how long the views last.
    return ReadLogFrom(log_, offset, [this](std::string_view l) { lines_.emplace_back(l); });
  }

  TempDir dir_{"zumro-readlog-"};
  // Made from dir_, so it must stay declared after it. The file does not exist until a test writes
  // it.
  const std::string log_ = dir_.Join("rclone.log");
  std::vector<std::string> lines_;
};

// kNoOffset asks for the end of the log and none of its lines. Two lines of 6 bytes give 12; "new
// 1\n" with 6 and "new 2\r\n" with 7 then give 25. A look that finds nothing added returns the
// offset it was given.
TEST_F(ReadLogTest, FirstLookSkipsWhatIsThereAndLaterLooksTakeWhatWasAdded) {
  Append("old 1\nold 2\n");
  int64_t at = Look(kNoOffset);
  EXPECT_EQ(at, 12);
  EXPECT_THAT(lines_, IsEmpty());

  Append("new 1\nnew 2\r\n");
  at = Look(at);
  EXPECT_EQ(at, 25);
  EXPECT_THAT(lines_, ElementsAre("new 1\n", "new 2\r\n"));

  EXPECT_EQ(Look(at), 25);
  EXPECT_THAT(lines_, IsEmpty());
}

// With no file yet, kNoOffset is answered with 0. The next look therefore starts at byte 0 and
// takes what was written in between, instead of skipping it as old.
TEST_F(ReadLogTest, ALogThatAppearsLaterIsReadFromItsStart) {
  EXPECT_EQ(Look(kNoOffset), 0);
  Append("first\n");
  EXPECT_EQ(Look(0), 6);
  EXPECT_THAT(lines_, ElementsAre("first\n"));
}

// Nothing writes log_ here, so the look finds no file: 17 comes back unchanged and is not reset to
// 0.
TEST_F(ReadLogTest, ALogThatGoesAwayKeepsTheOffset) {
  EXPECT_EQ(Look(17), 17);
  EXPECT_THAT(lines_, IsEmpty());
}

// 18 is the length of the first log. The file then holds 4 bytes, and a size below the offset is
// the sign of a new log, so reading starts at 0 and ends at 4.
TEST_F(ReadLogTest, AShorterLogIsANewOne) {
  Append("a long first line\n");
  base::testing::WriteFileOrDie(log_, "new\n");
  EXPECT_EQ(Look(18), 4);
  EXPECT_THAT(lines_, ElementsAre("new\n"));
}

// The offset stops after the last line end, at 5 of 9 bytes, so later looks read "half" again
// together with what follows it. Once "\r\n" arrives the line is 15 bytes long and the offset
// becomes 20.
TEST_F(ReadLogTest, AHalfWrittenLineWaitsForItsEnd) {
  Append("done\nhalf");
  int64_t at = Look(0);
  EXPECT_EQ(at, 5);
  EXPECT_THAT(lines_, ElementsAre("done\n"));

  Append(" and more");
  EXPECT_EQ(Look(at), 5);
  EXPECT_THAT(lines_, IsEmpty());

  Append("\r\n");
  EXPECT_EQ(Look(at), 20);
  EXPECT_THAT(lines_, ElementsAre("half and more\r\n"));
}

TEST_F(ReadLogTest, LinesAcrossReadsComeWholeAndInOrder) {
  // Far more than one read's worth, in lines that straddle every boundary.
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    // The padding runs from 0 to 96 characters, so line ends fall at ever different places, and
    // the number shows a line that is lost, doubled or out of order. The whole text is about 288
    // kB.
    want.push_back("line " + std::to_string(i) + std::string(i % 97, 'x') + "\n");
    text += want.back();
  }
  Append(text);
  EXPECT_EQ(Look(0), static_cast<int64_t>(text.size()));
  EXPECT_EQ(lines_, want);
}

TEST_F(ReadLogTest, OverlongLinesAreSkippedWhole) {
  // The limit counts the line end: longest is exactly kMaxLogLine bytes and is handed on, too_long
  // is one byte more and is skipped.
  const std::string longest = std::string(kMaxLogLine - 1, 'a') + "\n";
  const std::string too_long = std::string(kMaxLogLine, 'b') + "\n";
  Append(longest + too_long + "after\n");
  // The 6 is the length of "after\n". The skipped line counts towards the offset as well;
  // otherwise later looks would meet it again.
  const auto end = static_cast<int64_t>(longest.size() + too_long.size() + 6);
  EXPECT_EQ(Look(0), end);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], longest);
  EXPECT_EQ(lines_[1], "after\n");

  // One that has not ended yet is looked at again next time.
  Append(std::string(3 * kMaxLogLine, 'c'));
  // The offset stays in front of the unfinished line although it is already three times the limit.
  // When its end comes it is still seen from its beginning and skipped, so its tail is not
  // mistaken for a line.
  EXPECT_EQ(Look(end), end);
  Append("\nlast\n");
  EXPECT_GT(Look(end), end);
  EXPECT_THAT(lines_, ElementsAre("last\n"));
}

// ---------------------------------------------------------------------------
// CancelParser

// A line fed to the parser after the clock moved on by `after`.
struct Step {
  // Counted from the step before, unlike Want::at, which counts from kStart.
  base::Duration after;
  std::string line;
};

// An expected event, its time as an offset from the start.
struct Want {
  std::string path;
  // Empty for a deletion, the new path for a rename.
  std::string new_path;
  base::Duration at;
};

struct ParserCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<Want> want;
  // Cancellations the parser must still hold after the last step, waiting for their explanation.
  size_t pending;
};

const base::Time kStart = base::Time::FromUnix(1'700'000'000, 0);

void RunParserCase(const ParserCase& c) {
  SCOPED_TRACE(c.name);
  base::FakeClock clock(kStart);
  CancelParser parser(clock);
  std::vector<CancelEvent> got;
  for (const Step& s : c.steps) {
    // The clock moves before the line is fed, so an event carries the time of the line that
    // explains it. Steps of 0 s, 50 s and 50 s put the last line at 100 s.
    clock.Advance(s.after);
    if (auto e = parser.Line(s.line)) got.push_back(*e);
  }
  std::vector<CancelEvent> want;
  for (const Want& w : c.want) want.push_back({w.path, w.new_path, kStart.Add(w.at)});
  EXPECT_EQ(got, want);
  // Shows a cancellation wrongly kept or forgotten, which the events alone would not.
  EXPECT_EQ(parser.Pending(), c.pending);
}

// A cancellation waits up to 60 s for a line about the same path; at 61 s it has lapsed and the
// explanation gives no event. A second cancellation of the same path starts the wait again, so an
// explanation 100 s after the first still counts.
TEST(CancelParserTest, PairsCancellationsWithTheirExplanation) {
  const std::string cancel_a = InfoLine("docs/a b.txt: vfs cache: upload canceled");
  const std::string removed_a =
      InfoLine("docs/a b.txt: vfs cache: removed cache file as file deleted");
  // A line that explains nothing, such as a rename to the same name or to badly quoted text,
  // leaves the cancellation waiting, hence pending 1. An explanation that fits uses it up, so a
  // repeat finds nothing. Where b.txt is cancelled 61 s after the first file, the older entry goes
  // and the 1 left is b.txt.
  const ParserCase cases[] = {
      {"deleted", {{0s, cancel_a}, {1s, removed_a}}, {{"docs/a b.txt", "", 1s}}, 0},
      {"deleted 60 s later", {{0s, cancel_a}, {60s, removed_a}}, {{"docs/a b.txt", "", 60s}}, 0},
      {"deleted 61 s later", {{0s, cancel_a}, {61s, removed_a}, {0s, removed_a}}, {}, 0},
      {"renamed",
       {{0s, cancel_a},
        {2s, InfoLine(R"(docs/a b.txt: vfs cache: renamed in cache to "c/d.txt")")}},
       {{"docs/a b.txt", "c/d.txt", 2s}},
       0},
      {"renamed to a name with escapes",
       {{0s, cancel_a},
        {0s, InfoLine(R"(docs/a b.txt: vfs cache: renamed in cache to "x\n\"y\" \u00e9\t.txt")")}},
       {{"docs/a b.txt", "x\n\"y\" \u00e9\t.txt", 0s}},
       0},
      {"renamed to the same name",
       {{0s, cancel_a},
        {0s, InfoLine(R"(docs/a b.txt: vfs cache: renamed in cache to "docs/a b.txt")")}},
       {},
       1},
      {"renamed to a name that is not well quoted",
       {{0s, cancel_a},
        {0s, InfoLine("docs/a b.txt: vfs cache: renamed in cache to c.txt")},
        {0s, InfoLine(R"(docs/a b.txt: vfs cache: renamed in cache to "c.txt" and "d")")},
        {0s, InfoLine(R"(docs/a b.txt: vfs cache: renamed in cache to "c.txt)")}},
       {},
       1},
      {"explained without a cancellation",
       {{0s, removed_a}, {0s, InfoLine(R"(b.txt: vfs cache: renamed in cache to "c.txt")")}},
       {},
       0},
      {"explained for another file",
       {{0s, cancel_a},
        {0s, InfoLine("docs/a.txt: vfs cache: removed cache file as file deleted")}},
       {},
       1},
      {"explained twice",
       {{0s, cancel_a}, {0s, removed_a}, {0s, removed_a}},
       {{"docs/a b.txt", "", 0s}},
       0},
      {"a second cancellation keeps the later time",
       {{0s, cancel_a}, {50s, cancel_a}, {50s, removed_a}},
       {{"docs/a b.txt", "", 100s}},
       0},
      {"old cancellations go when a new one comes",
       {{0s, cancel_a}, {61s, InfoLine("b.txt: vfs cache: upload canceled")}},
       {},
       1},
      {"a cancellation without a path", {{0s, InfoLine(": vfs cache: upload canceled")}}, {}, 0},
      {"CRLF line ends",
       {{0s, "2024/05/01 10:00:00 INFO  : e.txt: vfs cache: upload canceled\r\n"},
        {0s,
         "2024/05/01 10:00:00 INFO  : e.txt: vfs cache: removed cache file as file deleted\r\n"}},
       {{"e.txt", "", 0s}},
       0},
      {"other lines",
       {{0s, InfoLine("f.txt: vfs cache: queuing for upload in 5s")},
        {0s, InfoLine("f.txt: Copied (new)")},
        {0s, InfoLine("vfs cache: upload canceled")}},
       {},
       0},
  };
  for (const ParserCase& c : cases) RunParserCase(c);
}

// rclone writes names raw: the upload of a file named "notes\nx : victim.txt"
// that is cancelled and deleted is logged over two lines each, the second
// beginning with the rest of the name. That rest is no line of rclone's, so
// it names no file; the file it seems to name is not touched.
TEST(CancelParserTest, ALineBreakInANameCannotCancelAnotherFile) {
  // In the log this name gives "... INFO  : notes" and then "x : victim.txt: vfs cache: upload
  // canceled". If that second line were taken as a cancellation, the genuine removal of victim.txt
  // at the end would complete the pair and report it.
  const std::string name = "notes\nx : victim.txt";
  std::vector<Step> steps;
  const std::string log = InfoLine(name + ": vfs cache: upload canceled") +
                          InfoLine(name + ": vfs cache: removed cache file as file deleted") +
                          InfoLine("victim.txt: vfs cache: removed cache file as file deleted");
  for (size_t at = 0; at < log.size();) {
    // Each piece keeps its "\n". The log ends with one, so find has a hit on each round; a miss
    // would wrap end to 0 and start the loop over.
    const size_t end = log.find('\n', at) + 1;
    steps.push_back({0s, log.substr(at, end - at)});
    at = end;
  }
  // Two lines for each of the two broken entries, and one for the whole entry.
  ASSERT_EQ(steps.size(), 5u);
  RunParserCase({"name with a line break", steps, {}, 0});

  // A renamed file's new name is quoted, and can hold a line break.
  RunParserCase({"new name with a line break",
                 {{0s, InfoLine("a.txt: vfs cache: upload canceled")},
                  {0s, InfoLine(R"(a.txt: vfs cache: renamed in cache to "b\nx : c.txt")")}},
                 {{"a.txt", "b\nx : c.txt", 0s}},
                 0});
}

// ---------------------------------------------------------------------------
// QuotaRefusal

TEST(UploadSucceededTest, Table) {
  // The time to be reported, passed in by the caller. It differs from the stamp in the lines, so a
  // result taken from the stamp would fail.
  const base::Time now = base::Time::FromUnix(1'700'000'123, 0);
  struct Case {
    std::string line;
    bool uploaded;
  };
  // Success takes level INFO and a file name before "Copied": the same text at level ERROR, or
  // without a name, does not count.
  const Case cases[] = {
      {InfoLine("big.iso: Copied (new)"), true},
      {InfoLine("docs/a b.txt: Copied (replaced existing)"), true},
      {ErrorLine("big.iso: Copied (new)"), false},
      {InfoLine("big.iso: vfs cache: queuing for upload in 5s"), false},
      {InfoLine("Copied (new)"), false},
      {"x : big.iso: INFO Copied (new)\n", false},
  };
  for (const Case& c : cases) {
    auto got = UploadSucceeded(c.line, now);
    EXPECT_EQ(got.has_value(), c.uploaded) << base::Quote(c.line);
    if (got) EXPECT_EQ(*got, now);
  }
}

TEST(QuotaRefusalTest, Table) {
  const base::Time now = base::Time::FromUnix(1'700'000'123, 0);
  struct Case {
    std::string line;
    // An empty path is a refusal that names no file, which is not the same as none.
    std::optional<std::string> path;  // none: no refusal
  };
  // A refusal takes level ERROR, a failed copy, upload or put, and a reason about size or quota,
  // in upper or lower case. The path ends at the first ": ", so "docs/a: b.bin" gives "docs/a".
  // Where the message begins with "vfs cache" or with the failure itself, the path is empty.
  const Case cases[] = {
      {ErrorLine("big.iso: Failed to copy: Too Large Object"), "big.iso"},
      {ErrorLine("docs/a: b.bin: Failed to copy: Too Large Object"), "docs/a"},
      {ErrorLine(
           "a.bin: vfs cache: failed to upload try #1, will retry in 10s: vfs cache: failed to "
           "transfer file from cache to remote: Request Entity Too Large"),
       "a.bin"},
      {ErrorLine("x.txt: put failed: Upload exceeds quota."), "x.txt"},
      {ErrorLine("x.txt: FAILED TO COPY: QUOTA EXCEEDED"), "x.txt"},
      {"2024/05/01 10:00:00 ERROR : Y.txt: failed to copy: quota exceeded\r\n", "Y.txt"},
      // No file named.
      {ErrorLine("vfs cache: failed to upload: quota exceeded"), ""},
      {ErrorLine("VFS Cache: failed to upload: quota exceeded"), ""},
      {ErrorLine("Failed to copy: Too Large Object"), ""},
      // Not refusals.
      {InfoLine("big.iso: Failed to copy: Too Large Object"), std::nullopt},
      {"2024/05/01 10:00:00 NOTICE: big.iso: Failed to copy: Too Large Object\n", std::nullopt},
      {ErrorLine("big.iso: Failed to copy: connection reset by peer"), std::nullopt},
      {ErrorLine("big.iso: Too Large Object"), std::nullopt},
      {ErrorLine("big.iso: quota exceeded"), std::nullopt},
      {"x : big.iso: ERROR Failed to copy: Too Large Object\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.line));
    auto got = QuotaRefusal(c.line, now);
    ASSERT_EQ(got.has_value(), c.path.has_value());
    if (got) {
      // The inner parentheses keep the comma between the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(*got, (RefusalEvent{*c.path, now}));
    }
  }
}

// ---------------------------------------------------------------------------
// WatchUploadLog

// Runs the watcher on a thread of its own over a log of the test's, on a
// fake clock, and collects what it reports.
class WatchUploadLogTest : public ::testing::Test {
 protected:
  void Start(bool with_cancel = true, bool with_quota = true) {
    UploadLogWatch w;
    w.clock = clock_;
    w.every = 500ms;
    if (with_cancel) {
      // The hooks can run on the watcher's thread while the test reads the lists from its own, so
      // both sides take mu_.
      w.on_cancel = [this](const CancelEvent& e) {
        std::lock_guard lock(mu_);
        cancels_.push_back(e);
        cv_.notify_all();
      };
    }
    if (with_quota) {
      w.on_quota = [this](const RefusalEvent& e) {
        std::lock_guard lock(mu_);
        refusals_.push_back(e);
        cv_.notify_all();
      };
    }
    // w is copied into the thread because Start returns while the watcher still runs. The members
    // it reaches through this stay alive until TearDown has joined it.
    thread_ = std::jthread([this, w] { result_ = WatchUploadLog(scope_.first, log_, w); });
    // The first look is done once the watcher waits for its first tick.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
  }
  // The order matters: the cancel makes the watcher return, the join waits for that, and only then
  // is result_ read, which the thread writes last. A test that never called Start has no thread to
  // join and keeps the initial result_, a success.
  void TearDown() override {
    scope_.second();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_) << result_.error().Text();
  }

  void Append(std::string_view text) {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    out << text;
  }
  // Moves the clock to the next look and waits until it is done.
  void NextLook() {
    // The step must match w.every in Start. It also sets the time events carry: the second call
    // after Start reports at 1 s.
    clock_->Advance(500ms);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
  }
  // Returns a copy made under the lock, so the test can compare it while the watcher goes on.
  std::vector<CancelEvent> Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<RefusalEvent> Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  TempDir dir_{"zumro-watchlog-"};
  const std::string log_ = dir_.Join("rclone.log");
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  std::pair<base::Context, base::CancelFunc> scope_ = base::WithCancel(base::Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CancelEvent> cancels_;
  std::vector<RefusalEvent> refusals_;
  base::Status result_;
  // Declared last and so destroyed first, while the members its function uses still exist.
  std::jthread thread_;
};

TEST_F(WatchUploadLogTest, NeedsALogFile) {
  // The empty file name is refused before any waiting, so the call can run on the test's own
  // thread, with no clock set and a context that nobody cancels.
  auto st = WatchUploadLog(base::Context::Background(), "", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rclone has no log file");
}

TEST_F(WatchUploadLogTest, ReportsWhatIsWrittenAfterItStarted) {
  const std::string deleted = InfoLine("a.txt: vfs cache: upload canceled") +
                              InfoLine("a.txt: vfs cache: removed cache file as file deleted");
  Append(deleted);
  // The pair already in the log is skipped by the first look and gives nothing at 0.5 s. The same
  // pair, appended, is read by the next look and reported at 1 s.
  Start();
  NextLook();
  EXPECT_THAT(Cancels(), IsEmpty());

  Append(deleted + ErrorLine("big.iso: Failed to copy: Too Large Object"));
  NextLook();
  EXPECT_THAT(Cancels(), ElementsAre(CancelEvent{"a.txt", "", kStart.Add(1s)}));
  EXPECT_THAT(Refusals(), ElementsAre(RefusalEvent{"big.iso", kStart.Add(1s)}));

  // rclone starts a new log: it is read from its start.
  base::testing::WriteFileOrDie(log_, InfoLine("b: vfs cache: upload canceled") +
                                          InfoLine(R"(b: vfs cache: renamed in cache to "c")"));
  // The new log is shorter than the offset reached, which makes the watcher start over. This third
  // look is at 1.5 s, and Cancels still holds the event from 1 s.
  NextLook();
  EXPECT_THAT(Cancels(), ElementsAre(CancelEvent{"a.txt", "", kStart.Add(1s)},
                                     CancelEvent{"b", "c", kStart.Add(1500ms)}));
}

TEST_F(WatchUploadLogTest, AMissingLogIsReadFromItsStartOnceItAppears) {
  // The first look finds no file and leaves the offset at 0, so the text appended next counts as
  // new and is reported at 0.5 s.
  Start();
  Append(ErrorLine("big.iso: Failed to copy: Too Large Object"));
  NextLook();
  EXPECT_THAT(Refusals(), ElementsAre(RefusalEvent{"big.iso", kStart.Add(500ms)}));
}

// A line that is both a refusal and a cancellation goes to the refusal hook
// alone, and to the parser when there is no refusal hook.
TEST(WatchUploadLogRoutingTest, ARefusalIsNothingElse) {
  // The text before ": vfs cache:" holds the words of a refusal, so the ERROR line reads as both.
  // The INFO line after it completes the pair only if the parser was given the first.
  const std::string path = "a.txt: Failed to copy: Too Large Object";
  const std::string log = ErrorLine(path + ": vfs cache: upload canceled") +
                          InfoLine(path + ": vfs cache: removed cache file as file deleted");
  struct Case {
    bool with_cancel, with_quota;
    size_t cancels, refusals;
  };
  // With both hooks the parser never gets the cancellation, so the removal finds nothing to pair:
  // 0 and 1. Without on_quota the parser gets both lines and reports 1 cancellation. Without
  // on_cancel the refusal is still reported.
  for (const Case& c : {Case{true, true, 0, 1}, Case{true, false, 1, 0}, Case{false, true, 0, 1}}) {
    SCOPED_TRACE(::testing::Message() << "cancel " << c.with_cancel << " quota " << c.with_quota);
    TempDir dir("zumro-routing-");
    const std::string file = dir.Join("rclone.log");
    auto clock = std::make_shared<base::FakeClock>(kStart);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Plain counters need no lock here: they are read after t.join(), which puts the hooks' writes
    // before the reads.
    size_t cancels = 0, refusals = 0;
    UploadLogWatch w{.every = 500ms, .clock = clock};
    if (c.with_cancel) w.on_cancel = [&](const CancelEvent&) { ++cancels; };
    if (c.with_quota) w.on_quota = [&](const RefusalEvent&) { ++refusals; };
    std::jthread t([&] { EXPECT_TRUE(WatchUploadLog(ctx, file, w)); });
    ASSERT_TRUE(clock->WaitForWaiters(1));
    // Written only after the first look, so the watcher reads the file from its start.
    base::testing::WriteFileOrDie(file, log);
    clock->Advance(500ms);
    ASSERT_TRUE(clock->WaitForWaiters(1));
    // Without the cancel the watcher would wait for its next tick and the join would not return.
    cancel();
    t.join();
    EXPECT_EQ(cancels, c.cancels);
    EXPECT_EQ(refusals, c.refusals);
  }
}

}  // namespace
}  // namespace zumro::rclone
