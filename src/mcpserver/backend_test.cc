/*
 * Runs the storage tools and their helpers against a scripted rclone client. A test plants answers
 * or stored files through the TestBackend t, calls a handler through b, and compares the output
 * record or the error text word for word, since that text is what the assistant reads. Many tests
 * then look at the recorded calls, to show that a refusal came before any transfer or which
 * parameters reached rclone. b is a const reference to t.backend, so a status hook or limit set on
 * t.backend takes effect in the next call through b. The drive tests add a plain local folder that
 * the status hook reports as the mounted drive.
 */
#include "mcpserver/backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "ipc/protocol.h"
#include "mcpserver/testing.h"
#include "testbed/http_server.h"

namespace zumro::mcpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A success gives a fixed text instead of touching error(), so a call that should have failed
// shows up as a plain mismatch in the comparison. It also serves for the base::Status of
// PlaceFile.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "(no error)" : r.error().Text();
}

// Keeps the order of the records, so that an ElementsAre on the result checks the sorting as well
// as the contents.
std::vector<std::string> Paths(const std::vector<FileInfo>& infos) {
  std::vector<std::string> out;
  for (const FileInfo& f : infos) out.push_back(f.path);
  return out;
}

// --- Paths -------------------------------------------------------------------

TEST(CleanRemoteTest, CleansOrRefuses) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // The fourth from last group of rules lies in the dots. Two dots inside a name pass when at most
  // a slash at either end has to go ("a..b/" gives "a..b"), and "..." is an ordinary name. A ".."
  // component is refused even where it would stay inside the drive ("a/../b"), and so is
  // "a//b..c", where dots meet a doubled slash inside the path. For the third case, trimming
  // leaves "Photos\2024\", the slashes turn it into "Photos/2024/", and cleaning drops the last
  // one.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"  Photos\\2024\\ ", "Photos/2024"},
      {"/Photos//2024/", "Photos/2024"},
      {"./a/./b", "a/b"},
      {"\t\u00a0a/b\n", "a/b"},
      {"notes..txt", "notes..txt"},
      {"a..b/", "a..b"},
      {"/a..b", "a..b"},
      {"...", "..."},
      {"../x", nullptr},
      {"a/../b", nullptr},
      {"..", nullptr},
      {"a//b..c", nullptr},
      {"a\\..\\b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanRemote(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      // The refused path is quoted after trimming and after the change of slashes but before
      // cleaning: "a\..\b" is reported as "a/../b", and "a//b..c" keeps its doubled slash.
      std::string s(base::TrimSpace(c.in));
      std::replace(s.begin(), s.end(), '\\', '/');
      EXPECT_EQ(got.error().Text(), "invalid path " + base::Quote(s));
    } else {
      ASSERT_EQ(ResultText(got), "ok");
      EXPECT_EQ(*got, c.want);
    }
  }
  // Spelled out in full, because the loop above builds its expectation with the same base helpers
  // and would not notice a change in the quoting.
  EXPECT_EQ(ErrorText(CleanRemote(" a/../b ")), "invalid path \"a/../b\"");
}

// The rewording needs both an rclone error and its "not found". The capitals in the planted
// message show that letter case does not matter.
TEST(NotFoundTest, NamesTheFolderOnlyForRclonesNotFound) {
  const base::Error missing = rclone::MakeError("operations/list", 404, "directory NOT FOUND");
  EXPECT_EQ(NotFound(missing, "Photos/2024").Text(), "folder \"Photos/2024\" not found in Zumro");
  EXPECT_EQ(NotFound(missing, "").Text(), "folder \"\" not found in Zumro");
  // The new sentence wraps the old error, so a caller can still get at rclone's own error behind
  // it.
  EXPECT_NE(base::As<rclone::Error>(NotFound(missing, "x")), nullptr);

  const base::Error other = rclone::MakeError("operations/list", 500, "connection reset");
  EXPECT_TRUE(NotFound(other, "x").SameAs(other));
  // The words fit but the error is not rclone's, so it has to come back as the very same error.
  const base::Error plain("not found anywhere");
  EXPECT_TRUE(NotFound(plain, "x").SameAs(plain));
}

TEST(ValidUtf8PrefixTest, StopsAtTheFirstIllFormedSequence) {
  struct Case {
    // A std::string and not a C string, because one input holds a NUL and needs its length given.
    std::string in;
    size_t want;
  };
  // The result counts bytes, not characters: "a" and a two-byte é make 3. A sequence that is cut
  // or ill-formed adds nothing, so "ab" followed by two of the three bytes of € gives 2, and the
  // lone continuation byte after "ok" also stops the count at 2.
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"a\xc3\xa9", 3},
      {"a\xc3", 1},                 // é cut after its first byte
      {"ab\xe2\x82", 2},            // € cut
      {"\xf0\x9f\x98\x80z", 5},     // an emoji
      {std::string("a\0b", 3), 3},  // NUL is well-formed
      {"\xff", 0},
      {"ok\x80rest", 2},
      {"\xed\xa0\x80", 0},  // a surrogate
      {"\xc0\xaf", 0},      // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ValidUtf8Prefix(c.in), c.want);
  }
}

TEST(ReadinessTest, TheFirstOutcomeStaysAndWinsOverAnEndedContext) {
  Readiness ready;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is ended before anything is settled, so this first Wait must return the context's
  // error at once instead of blocking for an outcome.
  cancel();
  EXPECT_EQ(ResultText(ready.Wait(ctx)), "context canceled") << "no outcome yet";

  std::thread settle(
      [&] { ready.Settle(base::Fail("rclone exited during startup: exit status 3")); });
  // Waits on a context that never ends, so it returns only through the Settle of the other thread.
  // It holds whichever of the two threads gets there first.
  EXPECT_EQ(ResultText(ready.Wait(base::Context::Background())),
            "rclone exited during startup: exit status 3");
  // A std::thread that is destroyed while still joinable ends the program. The check above is an
  // EXPECT, which does not return early, so this join is reached even when it fails.
  settle.join();
  // The later success must not replace the failure already given. The Wait after it uses the
  // cancelled context again and now gets the outcome, where it got "context canceled" before.
  ready.Settle({});
  EXPECT_EQ(ResultText(ready.Wait(ctx)), "rclone exited during startup: exit status 3");
}

TEST(ReadDirFilesTest, RegularFilesOnlyByName) {
  TempDir dir;
  for (const char* name : {"b.txt", "a.txt", "C.txt"}) WriteFileOrDie(dir.Join(name), "x");
  fs::create_directory(dir.Join("folder"));
  // The link leads to a regular file, yet it must not be reported: what counts is the kind of the
  // entry itself, not of its target.
  fs::create_symlink(dir.Join("a.txt"), dir.Join("link"));
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  auto names = ReadDirFiles(base::Context::Background(), dir.path(), 10s);
  ASSERT_EQ(ResultText(names), "ok");
  // The order is by byte value, so the capital "C.txt" comes before "a.txt".
  EXPECT_THAT(*names, ElementsAre("C.txt", "a.txt", "b.txt"));

  auto missing = ReadDirFiles(base::Context::Background(), dir.Join("nothing"), 10s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// --- Handlers ------------------------------------------------------------------

class HandlerTest : public ::testing::Test {
 protected:
  // Must stay declared before b, which is bound to its backend member when the fixture is built.
  TestBackend t;
  const Backend& b = t.backend;
};

// A status hook that answers s (or, without one, fails).
StatusHook Answers(std::optional<agent::Status> s) {
  // Captures the status by value, so the hook can be kept in the backend after the function that
  // built the status has returned, as in the SetUp of DriveTest.
  return [s](const base::Context&) -> base::Result<agent::Status> {
    if (!s) return base::Fail(ipc::kErrNotRunning);
    return *s;
  };
}

// A status hook that only ends with its context.
StatusHook Hangs() {
  return [](const base::Context& ctx) -> base::Result<agent::Status> {
    // Blocks until the context ends, which also makes sure that ctx.Err() holds an error to
    // dereference in the next line. A handler has to put its own time limit on the context it
    // hands over, or the call would last as long as the caller's context.
    ctx.Wait();
    return base::Fail(*ctx.Err());
  };
}

TEST_F(HandlerTest, StatusReportsTheAppOrThatNoneRuns) {
  agent::Status up;
  up.state = "mounted";
  up.email = "alice@example.com";
  up.mount_point = "/home/alice/Zumro";
  up.uploads_queued = 2;
  up.uploads_in_progress = 1;
  up.pending_bytes = 4096;
  up.message = "Connected";
  // The expected record for three different causes: no hook, a hook that fails and one that does
  // not answer in time. None of them is an error of the tool; the assistant gets a normal answer
  // with app_running left false and the note set.
  const StatusOutput not_running{.note = std::string(kNotRunningNote)};
  struct Case {
    const char* name;
    StatusHook hook;
    StatusOutput want;
  };
  // In the answering case files_uploading is the sum of the queued uploads and those in progress,
  // 2 + 1 = 3, and the app's message becomes the note.
  const Case cases[] = {
      {"no hook", nullptr, not_running},
      {"hook fails", Answers(std::nullopt), not_running},
      {"app answers",
       Answers(up),
       {.app_running = true,
        .state = "mounted",
        .account = "alice@example.com",
        .mount_point = "/home/alice/Zumro",
        .files_uploading = 3,
        .pending_bytes = 4096,
        .note = "Connected"}},
      {"app does not answer in time", Hangs(), not_running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.backend.status = c.hook;
    t.backend.limits.status = 50ms;
    const auto began = std::chrono::steady_clock::now();
    auto got = b.Status(t.ctx, {});
    // The hanging hook should be cut off after 50 ms. The bound equals the default of
    // Limits::status, so a handler that ignored the shortened limit would wait the full five
    // seconds and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_EQ(ResultText(got), "ok");
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(HandlerTest, StatusOverSocketAsksTheControlSocket) {
  // With nothing at the socket path the hook must report the same error value as an app that is
  // not running, and not a bare connection error.
  EXPECT_TRUE(
      base::Is(StatusOverSocket(t.dir.Join("none.sock"))(t.ctx).error(), ipc::kErrNotRunning));

  // A real HTTP server on a Unix socket stands in for the app, so this covers the connection, the
  // request path and the decoding of the JSON body together.
  testbed::HttpServer control;
  ASSERT_TRUE(control.ListenUnix(t.dir.Join("control.sock")));
  agent::Status s;
  s.state = "mounted";
  s.mount_point = "/m";
  auto body = base::EncodeJson(s.ToJson());
  ASSERT_TRUE(body);
  control.Answer("GET", "/v1/status", testbed::Reply::Json(200, *body));
  auto got = StatusOverSocket(t.dir.Join("control.sock"))(t.ctx);
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_EQ(got->state, "mounted");
  EXPECT_EQ(got->mount_point, "/m");
}

TEST_F(HandlerTest, StorageUse) {
  struct Case {
    const char* name;
    rclone::About about;
    StorageOutput want;
  };
  // Free space is worked out as total less used and not taken from rclone: the first case reports
  // free as 1, but 10000 - 1500 = 8500 is expected. Over quota it goes below zero, 1000 - 1500 =
  // -500. A total of 0 is treated like no quota, so neither total nor free is given. The summary
  // counts in thousands, which makes 1500 bytes "1.5 KB".
  const Case cases[] = {
      {"quota known",
       {.total = 10000, .used = 1500, .free = 1},
       {.used_bytes = 1500,
        .total_bytes = 10000,
        .free_bytes = 8500,
        .summary = "1.5 KB of 10.0 KB used"}},
      {"over quota",
       {.total = 1000, .used = 1500},
       {.used_bytes = 1500,
        .total_bytes = 1000,
        .free_bytes = -500,
        .summary = "1.5 KB of 1.0 KB used"}},
      {"full",
       {.total = 1000, .used = 1000},
       {.used_bytes = 1000,
        .total_bytes = 1000,
        .free_bytes = 0,
        .summary = "1.0 KB of 1.0 KB used"}},
      {"no quota", {.used = 999}, {.used_bytes = 999, .summary = "999 B used"}},
      {"zero quota", {.total = 0, .used = 5}, {.used_bytes = 5, .summary = "5 B used"}},
      {"nothing reported", {}, {.summary = "0 B used"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.rc.Answer("operations/about", rclone::ToJson(c.about));
    auto got = b.Storage(t.ctx, {});
    ASSERT_EQ(ResultText(got), "ok");
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(t.rc.Params("operations/about").at(0)["fs"], kTestFs);
  // Without a quota the two fields must be left out of the JSON altogether; a zero there would
  // read as a full or empty account.
  const base::Json no_quota = ToJson(StorageOutput{.used_bytes = 999, .summary = "999 B used"});
  EXPECT_EQ(no_quota, base::Json::parse(R"({"used_bytes":999,"summary":"999 B used"})"));
  // A full account still says how much is free: nothing.
  const base::Json full = ToJson(StorageOutput{
      .used_bytes = 9, .total_bytes = 9, .free_bytes = 0, .summary = "9 B of 9 B used"});
  EXPECT_EQ(full,
            base::Json::parse(
                R"({"used_bytes":9,"total_bytes":9,"free_bytes":0,"summary":"9 B of 9 B used"})"));

  t.rc.AnswerError("operations/about", 500, "quota lookup failed");
  auto failed = b.Storage(t.ctx, {});
  EXPECT_EQ(ErrorText(failed), "could not read Zumro's storage use: quota lookup failed");
  ASSERT_FALSE(failed);
  EXPECT_NE(base::As<rclone::Error>(failed.error()), nullptr) << "rclone's error stays behind it";
}

TEST_F(HandlerTest, ListCleansThePathAndSortsFoldersFirst) {
  // Planted in mixed order, with files and folders interleaved, so the expected order can come
  // only from the handler's own sorting: folders by name, then files by name.
  t.Listing("Photos/2024", {File("Photos/2024/b.jpg", 3), Folder("Photos/2024/zeta"),
                            File("Photos/2024/A.jpg", 0), Folder("Photos/2024/Alpha")});
  auto got = b.List(t.ctx, {.path = " Photos\\2024\\ "});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_EQ(got->path, "Photos/2024");
  EXPECT_THAT(Paths(got->entries), ElementsAre("Photos/2024/Alpha", "Photos/2024/zeta",
                                               "Photos/2024/A.jpg", "Photos/2024/b.jpg"));
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->note, "");
  const base::Json params = t.rc.Params("operations/list").at(0);
  EXPECT_EQ(params["fs"], kTestFs);
  // rclone must get the cleaned path, not the assistant's spelling with spaces and backslashes.
  EXPECT_EQ(params["remote"], "Photos/2024");
  EXPECT_EQ(params["opt"]["recurse"], false);
  // An empty file has no size, a folder neither size nor time.
  const base::Json json = ToJson(*got);
  EXPECT_FALSE(json["entries"][2].contains("size_bytes"));
  EXPECT_EQ(json["entries"][3]["size_bytes"], 3);
  EXPECT_FALSE(json["entries"][0].contains("size_bytes"));
  EXPECT_FALSE(json["entries"][0].contains("modified"));
}

TEST_F(HandlerTest, ListOfAnEmptyFolderIsAnEmptyArray) {
  t.Listing("", {});
  auto got = b.List(t.ctx, {});
  ASSERT_EQ(ResultText(got), "ok");
  // Compares the whole dump: entries has to be present as an empty array, while truncated and note
  // are left out when they say nothing.
  EXPECT_EQ(ToJson(*got).dump(), R"({"path":"","entries":[]})");
}

TEST_F(HandlerTest, ListFailures) {
  EXPECT_EQ(ErrorText(b.List(t.ctx, {.path = "a/../b"})), "invalid path \"a/../b\"");
  // A bad path is refused before the storage is asked at all.
  EXPECT_EQ(t.rc.Calls("operations/list"), 0);
  EXPECT_EQ(ErrorText(b.List(t.ctx, {.path = "gone"})), "folder \"gone\" not found in Zumro");
  t.rc.Forget("operations/list");
  // Unlike "not found", any other failure of the listing keeps rclone's message, placed behind a
  // sentence that names the folder.
  t.rc.AnswerError("operations/list", 500, "storage unreachable");
  EXPECT_EQ(ErrorText(b.List(t.ctx, {.path = "x"})),
            "could not list folder \"x\" in Zumro: storage unreachable");
}

// The storage lists a path where nothing is stored as an empty folder: the
// look-up that follows an empty listing tells them apart.
TEST_F(HandlerTest, AnEmptyListingIsCheckedForAFolder) {
  // Just these two paths are known to the look-up, one as a folder and one as a file. The "ghost"
  // paths get the same empty listing below, so the look-up alone can tell them from "kept".
  t.StatFinds(Folder("kept"));
  t.StatFinds(File("notes.txt", 4));
  struct Case {
    const char* path;
    bool recursive;
    const char* want;  // "" for an empty listing
  };
  const Case cases[] = {
      {"kept", false, ""},
      {"kept", true, ""},
      {"ghost", false, "folder \"ghost\" not found in Zumro"},
      {"ghost/deeper", true, "folder \"ghost/deeper\" not found in Zumro"},
      {"notes.txt", false, "notes.txt is a file in Zumro, not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    t.Listing(c.path, {});
    auto got = b.List(t.ctx, {.path = c.path, .recursive = c.recursive});
    if (*c.want == '\0') {
      ASSERT_EQ(ResultText(got), "ok");
      EXPECT_THAT(got->entries, IsEmpty());
    } else {
      EXPECT_EQ(ErrorText(got), c.want);
    }
    // Search lists through the same check, so an unknown folder must fail there too instead of
    // giving an empty list of matches that reads like "nothing found".
    auto searched = b.Search(t.ctx, {.query = "x", .path = c.path});
    if (*c.want == '\0') {
      EXPECT_EQ(ResultText(searched), "ok");
    } else {
      EXPECT_EQ(ErrorText(searched), c.want);
    }
  }
  // A listing that holds something, and the root, need no look-up.
  const int stats = t.rc.Calls("operations/stat");
  t.Listing("", {});
  t.Listing("full", {File("full/a", 1)});
  EXPECT_EQ(ResultText(b.List(t.ctx, {})), "ok");
  EXPECT_EQ(ResultText(b.List(t.ctx, {.path = "full"})), "ok");
  // The count is unchanged for both listings: the root exists by definition, and an entry below
  // "full" already proves that the folder is there.
  EXPECT_EQ(t.rc.Calls("operations/stat"), stats);

  // When the look-up after an empty listing fails, it is unknown whether the folder exists, so the
  // handler has to return that failure and not an empty result.
  t.Listing("broken", {});
  t.rc.Forget("operations/stat");
  t.rc.AnswerError("operations/stat", 500, "storage unreachable");
  EXPECT_EQ(ErrorText(b.List(t.ctx, {.path = "broken"})),
            "could not look up broken in Zumro: storage unreachable");
}

TEST_F(HandlerTest, ListKeepsTheFirstThousandFoldersFirst) {
  std::vector<rclone::Entry> entries;
  // The five folders come after 1100 files, so a handler that cut the list before sorting would
  // lose them. Sorted first and then cut at 1000, the result is z0 to z4 and 995 files, which
  // makes the last entry, at index 999, f0994.
  for (int i = 0; i < 1100; ++i) entries.push_back(File(fmt::format("f{:04}", i), 1));
  for (int i = 0; i < 5; ++i) entries.push_back(Folder(fmt::format("z{}", i)));
  t.Listing("", entries);
  auto got = b.List(t.ctx, {});
  ASSERT_EQ(ResultText(got), "ok");
  ASSERT_EQ(got->entries.size(), 1000u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->entries[0].path, "z0");
  EXPECT_TRUE(got->entries[4].is_folder);
  EXPECT_EQ(got->entries[5].path, "f0000");
  EXPECT_EQ(got->entries[999].path, "f0994");
}

TEST_F(HandlerTest, RecursiveListingPassesTheFlagAndLooksNothingUp) {
  t.Listing("docs", {File("docs/a/b.txt", 1), Folder("docs/a")});
  int asked = 0;
  // Counts the questions to the app. A recursive listing takes just what the storage reports and
  // does not look into the mounted drive, so the count has to stay 0.
  t.backend.status = [&](const base::Context&) -> base::Result<agent::Status> {
    ++asked;
    return base::Fail("no");
  };
  auto got = b.List(t.ctx, {.path = "docs", .recursive = true});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_THAT(Paths(got->entries), ElementsAre("docs/a", "docs/a/b.txt"));
  EXPECT_EQ(t.rc.Params("operations/list").at(0)["opt"]["recurse"], true);
  EXPECT_EQ(asked, 0);
}

// A drive mounted at a local folder of the test's, as the running app
// reports it.
class DriveTest : public HandlerTest {
 protected:
  // A plain folder is enough here, because the handler only reads file names from it. The hook
  // must give both a state that counts as up and the mount point, or the drive is not looked at.
  void SetUp() override {
    mount_ = t.dir.Join("mnt");
    fs::create_directories(mount_ + "/docs");
    agent::Status s;
    s.state = "mounted";
    s.mount_point = mount_;
    t.backend.status = Answers(s);
  }
  std::string mount_;
};

TEST_F(DriveTest, ListAddsFilesTheListingLacks) {
  // Each name stands for one outcome. "listed.txt" is in the listing and needs no look-up;
  // "new.txt" is found in the storage and added; "gone.txt" is not found and dropped; "now-folder"
  // is a local file but a folder in the storage, and is dropped too. The subfolder and the link
  // made below are not regular files and are passed over.
  for (const char* name : {"listed.txt", "new.txt", "gone.txt", "now-folder"}) {
    WriteFileOrDie(mount_ + "/docs/" + name, "x");
  }
  fs::create_directory(mount_ + "/docs/sub");
  fs::create_symlink(mount_ + "/docs/listed.txt", mount_ + "/docs/link");
  t.Listing("docs", {File("docs/listed.txt", 1)});
  // The name of this entry disagrees with its path, and the listing must still show docs/new.txt.
  // Its size of 7 differs from the single byte in the local file, which shows that the reported
  // size comes from the storage.
  rclone::Entry fresh = File("docs/whatever", 7);
  fresh.name = "whatever";
  fresh.path = "docs/new.txt";
  t.StatFinds(fresh);
  t.StatFinds(Folder("docs/now-folder"));

  auto got = b.List(t.ctx, {.path = "docs"});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_THAT(Paths(got->entries), ElementsAre("docs/listed.txt", "docs/new.txt"));
  EXPECT_EQ(got->entries[1].size_bytes, 7);
  EXPECT_EQ(got->note,
            "1 recently stored file(s) not yet in Zumro's folder listing were found by looking "
            "them up directly.");
  // Only the regular files that the listing lacks are looked up.
  std::vector<std::string> looked;
  // The expected order is by name, as ReadDirFiles returns it, since the names are looked up one
  // after another.
  for (const base::Json& p : t.rc.Params("operations/stat")) looked.push_back(p["remote"]);
  EXPECT_THAT(looked, ElementsAre("docs/gone.txt", "docs/new.txt", "docs/now-folder"));
}

TEST_F(DriveTest, ListAtTheRootLooksUpBareNames) {
  // At the root the path to look up must be the bare "top.txt". The answer is planted under that
  // path, so a joined "/top.txt" would find nothing.
  WriteFileOrDie(mount_ + "/top.txt", "x");
  t.Listing("", {Folder("docs")});
  t.StatFinds(File("top.txt", 1));
  auto got = b.List(t.ctx, {});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_THAT(Paths(got->entries), ElementsAre("docs", "top.txt"));
}

TEST_F(DriveTest, ListLooksUpAtMost256Names) {
  // More local files than kMaxDriveLookups, none of them known to the storage, so each look-up
  // comes back empty and the limit alone ends the search.
  for (int i = 0; i < 300; ++i) WriteFileOrDie(fmt::format("{}/docs/f{:03}", mount_, i), "");
  t.Listing("docs", {});
  t.StatFinds(Folder("docs"));
  auto got = b.List(t.ctx, {.path = "docs"});
  ASSERT_EQ(ResultText(got), "ok");
  // 256 names, and then the folder itself, since nothing was found.
  EXPECT_EQ(t.rc.Calls("operations/stat"), 257);
  EXPECT_EQ(t.rc.Params("operations/stat").back()["remote"], "docs");
  EXPECT_THAT(got->entries, IsEmpty());
  EXPECT_EQ(got->note, "");
}

TEST_F(DriveTest, NothingIsAddedUnlessTheDriveIsUpInTime) {
  WriteFileOrDie(mount_ + "/docs/new.txt", "x");
  t.Listing("docs", {});
  // Both the folder and the new file can be found by a look-up. Were the drive consulted in one of
  // the cases below, docs/new.txt would turn up in the entries.
  t.StatFinds(Folder("docs"));
  t.StatFinds(File("docs/new.txt", 1));
  // The look-ups of names; the folder's own, after an empty result, aside.
  auto name_lookups = [&] {
    int n = 0;
    for (const base::Json& p : t.rc.Params("operations/stat")) n += p["remote"] != "docs";
    return n;
  };
  // The two statuses fail in different ways: this one names a real folder but its state is not up,
  // while the next has a state that counts as up but no folder to read.
  agent::Status stopped;
  stopped.state = "stopped";
  stopped.mount_point = mount_;
  agent::Status no_folder;
  no_folder.state = "reconnecting";
  struct Case {
    const char* name;
    StatusHook hook;
  };
  const Case cases[] = {
      {"no app", Answers(std::nullopt)},
      {"drive stopped", Answers(stopped)},
      {"no mount point", Answers(no_folder)},
      {"app does not answer in time", Hangs()},
  };
  t.backend.limits.status = 50ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.backend.status = c.hook;
    auto got = b.List(t.ctx, {.path = "docs"});
    ASSERT_EQ(ResultText(got), "ok");
    EXPECT_THAT(got->entries, IsEmpty());
    EXPECT_EQ(got->note, "");
  }
  // Counted over the four cases together, so it must stand before the last part of the test, which
  // does look a name up.
  EXPECT_EQ(name_lookups(), 0);

  // The counterpart to the cases above: the same folder and the same storage, with a drive that is
  // reconnecting, which counts as up. It shows that the file was findable all along and that the
  // state or the folder made the difference.
  agent::Status reconnecting;
  reconnecting.state = "reconnecting";
  reconnecting.mount_point = mount_;
  t.backend.status = Answers(reconnecting);
  auto got = b.List(t.ctx, {.path = "docs"});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_THAT(Paths(got->entries), ElementsAre("docs/new.txt"));
}

TEST_F(HandlerTest, SearchMatchesNamesInListingOrder) {
  // The query is trimmed and compared without regard to case, against the last part of the path
  // only: "jpgless/c.png" does not match, since its own name is "c.png". Folders match like files,
  // and the results keep the order of the listing, so the folder is not moved to the front as it
  // would be by List.
  t.Listing("", {File("a.jpg", 1), Folder("JPG-folder"), File("JPG-folder/b.JPG", 2),
                 File("jpgless/c.png", 3), File("deep/x.jpg.txt", 4)});
  auto got = b.Search(t.ctx, {.query = " JPG "});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_THAT(Paths(got->matches),
              ElementsAre("a.jpg", "JPG-folder", "JPG-folder/b.JPG", "deep/x.jpg.txt"));
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(t.rc.Params("operations/list").at(0)["opt"]["recurse"], true);

  auto none = b.Search(t.ctx, {.query = "zzz"});
  ASSERT_EQ(ResultText(none), "ok");
  EXPECT_EQ(ToJson(*none).dump(), R"({"matches":[]})");
}

TEST_F(HandlerTest, SearchStopsAt200Matches) {
  std::vector<rclone::Entry> entries;
  // 50 more than kMaxSearchMatches. The first 200 in listing order stay, m000 to m199, and
  // truncated tells that there were more.
  for (int i = 0; i < 250; ++i) entries.push_back(File(fmt::format("m{:03}.txt", i), 1));
  t.Listing("docs", entries);
  auto got = b.Search(t.ctx, {.query = "m", .path = "docs"});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_EQ(got->matches.size(), 200u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->matches.back().path, "m199.txt");
}

TEST_F(HandlerTest, SearchFailures) {
  EXPECT_EQ(ErrorText(b.Search(t.ctx, {.query = "  "})), "query must not be empty");
  EXPECT_EQ(ErrorText(b.Search(t.ctx, {.query = "a", .path = "../x"})), "invalid path \"../x\"");
  EXPECT_EQ(ErrorText(b.Search(t.ctx, {.query = "a", .path = "gone"})),
            "folder \"gone\" not found in Zumro");
  // One call for three searches: the blank query and the bad path are refused before the listing,
  // and just the folder "gone" reaches the storage.
  EXPECT_EQ(t.rc.Calls("operations/list"), 1);
}

TEST_F(HandlerTest, ReadTextCuts) {
  // Larger than the default limit of 65536 bytes, so that a limit of 0 or below has something to
  // cut.
  const std::string big(70000, 'a');
  // Ten bytes above the maximum of 1048576, so that asking for 5000000 bytes still gives a cut
  // text.
  const std::string huge((1 << 20) + 10, 'b');
  struct Case {
    const char* name;
    std::string content;
    int64_t max_bytes;
    const char* want_text;  // nullptr: "not a text file"
    bool truncated;
    size_t want_len = 0;  // when want_text is "*": only the length is checked
  };
  // A cut text loses at most the character that the limit split. With "a", é and "z" and a limit
  // of 2, the bytes read end in the first half of é, and "a" is left. Bytes that no further byte
  // could complete make the file binary instead: \xff and \xc0 start no character, \x80 cannot
  // stand first, and \xed may not be followed by \xa0. Some literals are split in two because a
  // hex escape takes in all hex digits after it, so "\xff" and "abcdef" in one piece would be a
  // single escape.
  const Case cases[] = {
      {"whole text", "hello\n", 0, "hello\n", false},
      {"exactly the limit", "abcde", 5, "abcde", false},
      {"cut after a character", "abcdef", 3, "abc", true},
      {"a character split at the limit", "a\xc3\xa9z", 2, "a", true},
      {"a 4-byte character split at the limit", "ab\xf0\x9f\x98\x80", 4, "ab", true},
      {"limit 0 reads the default", big, 0, "*", true, 65536},
      {"negative limit reads the default", big, -1, "*", true, 65536},
      {"limit above the maximum", huge, 5'000'000, "*", true, 1 << 20},
      {"NUL in a whole file", std::string("ab\0cd", 5), 0, nullptr, false},
      {"bad UTF-8 in a whole file", "ab\xff", 0, nullptr, false},
      {"cut file that begins as binary",
       "\xff"
       "abcdef",
       3, nullptr, false},
      {"cut file with a NUL before the limit", std::string("a\0bcdef", 7), 3, nullptr, false},
      {"cut file, binary after the text", "abc\x80\x80\x80", 5, nullptr, false},
      {"cut file, a bad byte just before the limit",
       "abc\xff"
       "defgh",
       4, nullptr, false},
      {"cut file, a bad byte at the limit's last byte",
       "abc\xc0"
       "defgh",
       4, nullptr, false},
      {"cut in a 3-byte character after two bytes", "ab\xe2\x82\xacz", 4, "ab", true},
      {"cut after a lead byte that cannot start a surrogate's ending", "ab\xed\xa0\x80", 4, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Stored("docs/f.txt", c.content);
    auto got = b.ReadText(t.ctx, {.path = "/docs//f.txt", .max_bytes = c.max_bytes});
    if (c.want_text == nullptr) {
      EXPECT_EQ(ErrorText(got), "docs/f.txt is not a text file (use zumro_download instead)");
    } else {
      ASSERT_EQ(ResultText(got), "ok");
      EXPECT_EQ(got->path, "docs/f.txt");
      // The size of the whole stored file, also when the text was cut, so the assistant can tell
      // how much it has not seen.
      EXPECT_EQ(got->size_bytes, static_cast<int64_t>(c.content.size()));
      if (std::string_view(c.want_text) == "*") {
        EXPECT_EQ(got->text.size(), c.want_len);
      } else {
        EXPECT_EQ(got->text, c.want_text);
      }
      EXPECT_EQ(got->truncated, c.truncated);
    }
    // The scratch folder has to be gone after each call, whether the text was returned or refused.
    EXPECT_THAT(t.ScratchEntries(), IsEmpty());
  }
  const base::Json params = t.rc.Params("operations/copyfile").at(0);
  EXPECT_EQ(params["srcFs"], kTestFs);
  EXPECT_EQ(params["srcRemote"], "docs/f.txt");
  EXPECT_EQ(params["dstRemote"], "f");
  // rfind with position 0 can match only at the start, so this checks that the target folder
  // begins with the scratch path and "read-". The rest of its name differs from call to call.
  EXPECT_EQ(params["dstFs"].get<std::string>().rfind(t.scratch + "/read-", 0), 0u);
}

// A megabyte that is not text at all, and one that is text up to its last
// byte, are both trimmed in one pass.
TEST_F(HandlerTest, ReadTextTrimsALargeBinaryFileQuickly) {
  struct Case {
    const char* name;
    std::string content;
    // std::string::npos marks a case that must be refused as not being text.
    size_t want_len;
  };
  // 1048575 letters and the three bytes of €, so a limit of 1048576 cuts after the first byte of
  // the €. That byte is trimmed, and 1048575 bytes remain.
  std::string text_then_cut((1 << 20) - 1, 'a');
  text_then_cut += "\xe2\x82\xac";  // € across the limit
  const Case cases[] = {
      {"binary", std::string((1 << 20) + 1, '\x80'), std::string::npos},
      {"text cut in its last character", text_then_cut, (1 << 20) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Stored("big.bin", c.content);
    const auto began = std::chrono::steady_clock::now();
    auto got = b.ReadText(t.ctx, {.path = "big.bin", .max_bytes = 1 << 20});
    // Checking the whole text again for each byte taken off the end would need time that grows
    // with the square of the size, far too long for a megabyte of \x80.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    if (c.want_len == std::string::npos) {
      EXPECT_EQ(ErrorText(got), "big.bin is not a text file (use zumro_download instead)");
      continue;
    }
    ASSERT_EQ(ResultText(got), "ok");
    EXPECT_EQ(got->text.size(), c.want_len);
    EXPECT_TRUE(got->truncated);
  }
}

TEST_F(HandlerTest, ReadTextFailures) {
  t.StatFinds(Folder("docs"));
  t.StatFinds(File("lost.txt", 4));  // found, but copyfile fails
  struct Case {
    const char* path;
    const char* want;
  };
  // " / " cleans to the root, which is no file, so it gets the same answer as an empty path. A
  // folder, a name that is not stored and a file whose copy fails share one sentence, while a bad
  // path keeps its own.
  const Case cases[] = {
      {"", "a file path is required"},
      {" / ", "a file path is required"},
      {"a/../b", "invalid path \"a/../b\""},
      {"../x", "invalid path \"../x\""},
      {"docs", "docs is not a file in Zumro"},
      {"nothing.txt", "nothing.txt is not a file in Zumro"},
      {"lost.txt", "lost.txt is not a file in Zumro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorText(b.ReadText(t.ctx, {.path = c.path})), c.want);
    EXPECT_THAT(t.ScratchEntries(), IsEmpty());
  }
  // A look-up that fails must not be reported as "not a file", because the file may well be there.
  t.rc.Forget("operations/stat");
  t.rc.AnswerError("operations/stat", 500, "broken");
  EXPECT_EQ(ErrorText(b.ReadText(t.ctx, {.path = "x"})), "could not look up x in Zumro: broken");

  // No scratch folder to work in.
  TestBackend other;
  // The file itself can be read, so the error can come only from making the scratch folder. It is
  // the system's own error and must still be recognised as "does not exist".
  other.Stored("a.txt", "a");
  other.backend.temp_dir = other.dir.Join("missing");
  auto got = other.backend.ReadText(other.ctx, {.path = "a.txt"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error())) << got.error().Text();
}

TEST_F(HandlerTest, Download) {
  const std::string local = t.dir.Join("downloads");
  fs::create_directory(local);
  WriteFileOrDie(t.dir.Join("a-file"), "");
  t.Stored("docs/report.pdf", std::string(1500, 'r'));
  t.StatFinds(Folder("docs"));

  struct Case {
    const char* name;
    DownloadInput in;
    const char* want;
  };
  // The two incomplete texts are finished in the loop, since a const char* cannot hold the
  // temporary folder's path. A regular file given as local_dir gets the same answer as a folder
  // that is not there.
  const Case refused[] = {
      {"no path", {.local_dir = local}, "a file path is required"},
      {"dot-dot", {.path = "a/../b", .local_dir = local}, "invalid path \"a/../b\""},
      {"relative folder",
       {.path = "docs/report.pdf", .local_dir = "downloads"},
       "local_dir must be an absolute path"},
      {"missing folder",
       {.path = "docs/report.pdf", .local_dir = local + "/nope"},
       "local folder " /* filled below */},
      {"a file as folder",
       {.path = "docs/report.pdf", .local_dir = t.dir.Join("a-file")},
       "local folder "},
      {"a stored folder", {.path = "docs", .local_dir = local}, "docs is not a file in Zumro"},
      {"nothing stored",
       {.path = "none.pdf", .local_dir = local},
       "none.pdf is not a file in Zumro"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    if (want == "local folder ") want += c.in.local_dir + " does not exist";
    EXPECT_EQ(ErrorText(b.Download(t.ctx, c.in)), want);
  }
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 0);

  // The trailing slash of local_dir must not show up as a doubled slash in the reported target.
  auto got = b.Download(t.ctx, {.path = "docs/report.pdf", .local_dir = local + "/"});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_EQ(*got, (TransferOutput{.from = "docs/report.pdf",
                                  .to = local + "/report.pdf",
                                  .size_bytes = 1500,
                                  .message = "Downloaded 1.5 KB"}));
  EXPECT_EQ(ReadFileOrEmpty(local + "/report.pdf"), std::string(1500, 'r'));
  const base::Json params = t.rc.Params("operations/copyfile").at(0);
  EXPECT_EQ(params["srcFs"], kTestFs);
  EXPECT_EQ(params["srcRemote"], "docs/report.pdf");
  EXPECT_EQ(params["dstRemote"], "report.pdf");

  // Something there already: refused without overwrite, replaced with it.
  t.Stored("docs/report.pdf", "new");
  EXPECT_EQ(ErrorText(b.Download(t.ctx, {.path = "docs/report.pdf", .local_dir = local})),
            local + "/report.pdf already exists; set overwrite to replace it");
  // A check that follows links would find nothing at this name and go on. The entry itself counts,
  // so the download has to be refused.
  fs::create_symlink("/nonexistent", local + "/dangling");
  t.Stored("dangling", "d");
  EXPECT_EQ(ErrorText(b.Download(t.ctx, {.path = "dangling", .local_dir = local})),
            local + "/dangling already exists; set overwrite to replace it");
  // Still the one copy from the first download: both refusals came before any data was fetched.
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 1);
  auto again =
      b.Download(t.ctx, {.path = "docs/report.pdf", .local_dir = local, .overwrite = true});
  ASSERT_EQ(ResultText(again), "ok");
  EXPECT_EQ(ReadFileOrEmpty(local + "/report.pdf"), "new");
  // rclone wrote into a folder of its own in local_dir, which is gone.
  EXPECT_TRUE(fs::path(t.rc.Params("operations/copyfile").back()["dstFs"].get<std::string>())
                  .filename()
                  .string()
                  .starts_with(".zumro-download-"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename());
  // A directory iterator gives the names in no set order. The exact list also proves that no
  // temporary folder was left beside the files.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("dangling", "report.pdf"));
}

// With overwrite, only a regular file is replaced: a link is neither
// followed nor replaced, and a folder stays.
TEST_F(HandlerTest, DownloadReplacesOnlyARegularFile) {
  const std::string local = t.dir.Join("downloads");
  const std::string outside = t.dir.Join("outside.txt");
  fs::create_directory(local);
  WriteFileOrDie(outside, "keep me");
  // The target is an existing regular file, so following the link would overwrite "keep me"
  // outside the download folder.
  fs::create_symlink(outside, local + "/linked.txt");
  fs::create_directory(local + "/folder.txt");
  WriteFileOrDie(local + "/folder.txt/inner", "inner");
  for (const char* name : {"linked.txt", "folder.txt"}) t.Stored(name, "from Zumro");

  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"linked.txt", local + "/linked.txt is a symbolic link; only a regular file is replaced"},
      {"folder.txt", local + "/folder.txt is a folder; only a regular file is replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrorText(b.Download(t.ctx, {.path = c.path, .local_dir = local, .overwrite = true})),
              c.want);
  }
  EXPECT_EQ(ReadFileOrEmpty(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(local + "/linked.txt"));
  EXPECT_EQ(ReadFileOrEmpty(local + "/folder.txt/inner"), "inner");
  // Both targets are turned down before the transfer starts, so nothing is fetched that could not
  // be placed.
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 0);
}

TEST_F(HandlerTest, DownloadThatEndsEarlyLeavesTheTargetAlone) {
  const std::string local = t.dir.Join("downloads");
  fs::create_directory(local);
  WriteFileOrDie(local + "/short.txt", "old");
  // The look-up reports 10 bytes while the copy delivers 3 and succeeds, so the short file can be
  // noticed only by comparing the sizes.
  t.Stored("short.txt", "cut", /*size=*/10);
  EXPECT_EQ(
      ErrorText(b.Download(t.ctx, {.path = "short.txt", .local_dir = local, .overwrite = true})),
      "the download of short.txt from Zumro ended early (3 of 10 bytes); " + local +
          "/short.txt was left as it was");
  EXPECT_EQ(ReadFileOrEmpty(local + "/short.txt"), "old");
  // The old file is the single entry left: the partial download and its temporary folder are gone.
  // The same count after the failed copy below shows that it left nothing behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);

  t.rc.Forget("operations/copyfile");
  t.rc.AnswerError("operations/copyfile", 500, "connection reset");
  t.Stored("other.txt", "o");
  EXPECT_EQ(ErrorText(b.Download(t.ctx, {.path = "other.txt", .local_dir = local})),
            "could not download other.txt from Zumro: connection reset");
  EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
}

TEST(PlaceFileTest, ReplacesOnlyWhatItMay) {
  TempDir dir;
  const std::string outside = dir.Join("outside");
  WriteFileOrDie(outside, "outside");
  struct Case {
    const char* name;
    std::function<void(const std::string& to)> arrange;  // null: nothing there
    bool replace;
    const char* want;  // "ok", or the end of the error's text
  };
  // Without replace, anything at the name is a reason to refuse, even a link that leads nowhere.
  // With replace, the kind of the entry decides, and a link is refused although it leads to a
  // regular file.
  const Case cases[] = {
      {"nothing there", nullptr, false, "ok"},
      {"nothing there, replacing", nullptr, true, "ok"},
      {"a file", [](const std::string& to) { WriteFileOrDie(to, "old"); }, false,
       " already exists; set overwrite to replace it"},
      {"a file, replacing", [](const std::string& to) { WriteFileOrDie(to, "old"); }, true, "ok"},
      {"a link, replacing", [&](const std::string& to) { fs::create_symlink(outside, to); }, true,
       " is a symbolic link; only a regular file is replaced"},
      {"a dangling link", [](const std::string& to) { fs::create_symlink("/nowhere", to); }, false,
       " already exists; set overwrite to replace it"},
      {"a folder, replacing", [](const std::string& to) { fs::create_directory(to); }, true,
       " is a folder; only a regular file is replaced"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = dir.Join(fmt::format("from-{}", n));
    // The counter moves on here, after both names are made, so from and to share a number and a
    // leftover of one case cannot get in the way of the next.
    const std::string to = dir.Join(fmt::format("to-{}", n++));
    WriteFileOrDie(from, "new");
    if (c.arrange) c.arrange(to);
    auto st = PlaceFile(from, to, c.replace);
    if (std::string_view(c.want) == "ok") {
      ASSERT_EQ(ResultText(st), "ok");
      EXPECT_EQ(ReadFileOrEmpty(to), "new");
      EXPECT_FALSE(fs::exists(from));
    } else {
      EXPECT_EQ(ErrorText(st), to + c.want);
      // On refusal the source must stay, since it is the only copy of the new data at that point;
      // on success it is gone from its old name.
      EXPECT_TRUE(fs::exists(from));
    }
  }
  // The link to this file was part of a replacing case, so writing through it would show here.
  EXPECT_EQ(ReadFileOrEmpty(outside), "outside");
}

TEST_F(HandlerTest, Upload) {
  const std::string file = t.dir.Join("up.bin");
  WriteFileOrDie(file, std::string(2500, 'u'));
  fs::create_directory(t.dir.Join("folder"));
  t.StatFinds(Folder("docs"));
  t.StatFinds(File("docs/taken.txt", 1));
  t.StatFinds(Folder("docs/folder"));

  struct Case {
    const char* name;
    UploadInput in;
    std::string want;
  };
  // The local file must be a regular one: /dev/null exists and can be opened, but is refused. On
  // the storage side overwrite lifts the refusal for a stored file and for nothing else. For
  // docs/taken.txt/a/b/child.txt the folders above it are checked too, and the message names the
  // one that is stored as a file, docs/taken.txt, however deep the new path goes.
  const Case refused[] = {
      {"dot-dot", {.local_path = file, .path = "a/../b"}, "invalid path \"a/../b\""},
      {"root", {.local_path = file, .path = " / "}, "a destination path is required"},
      {"relative",
       {.local_path = "up.bin", .path = "docs/up.bin"},
       "local_path must be an absolute path"},
      {"missing",
       {.local_path = file + ".none", .path = "docs/up.bin"},
       file + ".none is not a local file"},
      {"a folder",
       {.local_path = t.dir.Join("folder"), .path = "docs/up.bin"},
       t.dir.Join("folder") + " is not a local file"},
      {"a device",
       {.local_path = "/dev/null", .path = "docs/up.bin"},
       "/dev/null is not a local file"},
      {"a stored file",
       {.local_path = file, .path = "docs/taken.txt"},
       "docs/taken.txt already exists in Zumro; set overwrite to replace it"},
      {"a stored folder",
       {.local_path = file, .path = "docs/folder"},
       "docs/folder is a folder in Zumro; a file cannot replace it"},
      {"a stored folder, with overwrite",
       {.local_path = file, .path = "docs/folder", .overwrite = true},
       "docs/folder is a folder in Zumro; a file cannot replace it"},
      {"below a stored file",
       {.local_path = file, .path = "docs/taken.txt/child.txt", .overwrite = true},
       "docs/taken.txt is a file in Zumro, so nothing can be stored below it"},
      {"deep below a stored file",
       {.local_path = file, .path = "docs/taken.txt/a/b/child.txt"},
       "docs/taken.txt is a file in Zumro, so nothing can be stored below it"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(b.Upload(t.ctx, c.in)), c.want);
  }
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 0);

  auto got = b.Upload(t.ctx, {.local_path = file, .path = "/docs/up.bin"});
  ASSERT_EQ(ResultText(got), "ok");
  EXPECT_EQ(
      *got,
      (TransferOutput{
          .from = file, .to = "docs/up.bin", .size_bytes = 2500, .message = "Uploaded 2.5 KB"}));
  const base::Json params = t.rc.Params("operations/copyfile").at(0);
  // rclone's copyfile takes a folder and a name within it, so the local path is split into its
  // parent folder and "up.bin".
  EXPECT_EQ(params["srcFs"], t.dir.path());
  EXPECT_EQ(params["srcRemote"], "up.bin");
  EXPECT_EQ(params["dstFs"], kTestFs);
  EXPECT_EQ(params["dstRemote"], "docs/up.bin");

  auto replaced =
      b.Upload(t.ctx, {.local_path = file, .path = "docs/taken.txt", .overwrite = true});
  ASSERT_EQ(ResultText(replaced), "ok");
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 2);
}

// A look-up that fails is no proof that nothing, or no folder, is there.
TEST_F(HandlerTest, UploadRefusesWhenTheExistenceCheckFails) {
  const std::string file = t.dir.Join("up.txt");
  WriteFileOrDie(file, "u");
  t.rc.Forget("operations/stat");
  t.rc.AnswerError("operations/stat", 500, "storage unreachable");
  // Overwrite makes no difference here: it allows replacing a file, but the look-up is still
  // needed to rule out a folder at that path.
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    EXPECT_EQ(
        ErrorText(b.Upload(t.ctx, {.local_path = file, .path = "up.txt", .overwrite = overwrite})),
        "could not look up up.txt in Zumro: storage unreachable");
  }
  EXPECT_EQ(t.rc.Calls("operations/copyfile"), 0);

  t.rc.Forget("operations/stat");
  // A null item is how the look-up says that nothing is stored there, which lets the upload go on
  // to the copy that fails.
  t.rc.Answer("operations/stat", base::Json{{"item", nullptr}});
  t.rc.AnswerError("operations/copyfile", 507, "Too Large Object");
  EXPECT_EQ(ErrorText(b.Upload(t.ctx, {.local_path = file, .path = "up.txt"})),
            "could not upload " + file + " to up.txt in Zumro: Too Large Object");
}

// The storage holds no empty folder: zumro_mkdir confirms one that exists
// and refuses, saying why, to pretend it made a new one.
TEST_F(HandlerTest, Mkdir) {
  t.StatFinds(Folder("docs"));
  t.StatFinds(File("docs/notes.txt", 3));
  struct Case {
    const char* path;
    const char* want_path;  // nullptr: refused with want
    std::string want = "";
  };
  // The root always exists, so an empty path succeeds. For a folder that is not there the answer
  // is an error that tells the assistant how to get it, with the cleaned path "new/folder" in both
  // places and not the backslashes it sent.
  const Case cases[] = {
      {"", ""},
      {" / ", ""},
      {"docs/", "docs"},
      {"a/../b", nullptr, "invalid path \"a/../b\""},
      {"docs/notes.txt", nullptr, "docs/notes.txt is a file in Zumro, not a folder"},
      {"docs/notes.txt/sub", nullptr,
       "docs/notes.txt is a file in Zumro, so nothing can be stored below it"},
      {"new\\folder/", nullptr,
       "new/folder was not created: Zumro keeps no empty folders. It appears as soon as a file "
       "is uploaded into it (zumro_upload with a path such as new/folder/notes.txt)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = b.Mkdir(t.ctx, {.path = c.path});
    if (c.want_path != nullptr) {
      ASSERT_EQ(ResultText(got), "ok");
      EXPECT_EQ(got->path, c.want_path);
    } else {
      EXPECT_EQ(ErrorText(got), c.want);
    }
  }
  // Not even the refused new folder reaches rclone's mkdir, which could report success for a
  // folder that the storage does not keep.
  EXPECT_EQ(t.rc.Calls("operations/mkdir"), 0);

  t.rc.Forget("operations/stat");
  t.rc.AnswerError("operations/stat", 500, "storage unreachable");
  EXPECT_EQ(ErrorText(b.Mkdir(t.ctx, {.path = "x"})),
            "could not look up x in Zumro: storage unreachable");
}

}  // namespace
}  // namespace zumro::mcpserver
