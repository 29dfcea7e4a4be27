/*
 * Checks the list of pinned paths from end to end: cleaning a path, deciding what a pin covers,
 * the JSON of one pin, the exact bytes of the stored file, and the changes made to that file. The
 * pure functions are tested on plain values first. The PinListTest fixture then drives a real
 * PinList on a file in a temporary folder and judges it by the file's bytes, the returned errors
 * and the log text. Many tests compare the bytes before and after a call, because a refused or
 * failed change must leave the file as it was. The last tests use a scripted keeper to check when
 * the drive is asked about a path.
 */
#include "agent/pins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "agent/errors.h"
#include "agent/status.h"
#include "base/testing.h"
#include "logging/memory_writer.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFileOrEmpty;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The half second matters: it shows that fractions are written as ".5", without trailing zeros,
// and survive a round trip.
const base::Time kAdded = base::Time::FromUnix(1709622489, 500000000);  // 2024-03-05T07:08:09.5Z
const base::Time kChecked = base::Time::FromUnix(1717243200, 0);        // 2024-06-01T12:00:00Z

// Keeps the order of the pins, so a check with ElementsAre on the result also checks how the list
// is sorted.
std::vector<std::string> Paths(const std::vector<PinStatus>& pins) {
  std::vector<std::string> out;
  for (const PinStatus& p : pins) out.push_back(p.path);
  return out;
}

// Builds a pin as it stands right after Add: not a folder, all counts zero, no error and no check
// time. Tests compare whole pins with it, so a field that Add fills unexpectedly shows up as a
// difference.
PinStatus Waiting(std::string path) {
  return PinStatus{.path = std::move(path), .added = kAdded, .state = std::string(kPinWaiting)};
}

TEST(CleanPinPathTest, Accepts) {
  struct Case {
    std::string in, want;
  };
  // Backslashes count as separators, and empty or "." parts drop out. So "a\/b" splits into "a",
  // an empty part and "b", and comes out as "a/b".
  const Case cases[] = {
      {"/Photos//2024/", "Photos/2024"},
      {"\\Docs\\a.txt", "Docs/a.txt"},
      {"./a/./b", "a/b"},
      {"Photos/", "Photos"},
      {"Photos/.", "Photos"},
      {"a\\/b", "a/b"},
      // Only "." and ".." are special: other dots, case and spaces stay.
      {"My Files/.hidden/...", "My Files/.hidden/..."},
      {"a/..b/c..", "a/..b/c.."},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = CleanPinPath(c.in);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CleanPinPathTest, Refuses) {
  struct Case {
    std::string in, want;
  };
  const std::string kWhole = "choose a file or folder inside Zumro, not the whole drive";
  // A ".." part is refused rather than resolved, even where the result would stay inside the
  // drive, as "a/../b" would give "b". The message quotes the path as it was given, with
  // backslashes and line breaks escaped. Paths with no parts left after cleaning would mean the
  // whole drive, and get their own message.
  const Case cases[] = {
      {"a/../b", R"("a/../b": give the path without "..")"},
      {"..", R"("..": give the path without "..")"},
      {"Photos\\..\\..\\etc", R"("Photos\\..\\..\\etc": give the path without "..")"},
      {"a/../\n", R"("a/../\n": give the path without "..")"},
      {"", kWhole},
      {"/", kWhole},
      {".", kWhole},
      {"./\\/.", kWhole},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = CleanPinPath(c.in);
    // Here the message reads the value instead, which again happens only when the assertion fails
    // and a value is therefore there.
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

TEST(CoversTest, Table) {
  struct Case {
    std::string pin, path;
    bool want;
  };
  // A match has to end at a slash or at the end of the path: "Photos" covers "Photos/2024/a.jpg"
  // but not "PhotosOld". Covering goes downwards only, so a pin on "Photos/2024" says nothing
  // about "Photos". Case counts.
  const Case cases[] = {
      {"Photos", "Photos", true},       {"Photos", "Photos/2024/a.jpg", true},
      {"Photos", "PhotosOld", false},   {"Photos", "Photos Old/a", false},
      {"Photos/2024", "Photos", false}, {"Photos", "photos/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Covers(c.pin, c.path), c.want) << c.pin << " / " << c.path;
  }
}

TEST(PinStatusTest, JsonKeysOrderAndLeftOutFields) {
  // The counts are written even when they are zero, while folder, error and checked_at are left
  // out when unset.
  PinStatus bare = Waiting("Photos");
  EXPECT_EQ(*base::EncodeJson(bare.ToJson()),
            R"({"path":"Photos","added":"2024-03-05T07:08:09.5Z","files":0,"local_files":0,)"
            R"("bytes":0,"state":"waiting"})");

  PinStatus full{.path = "Docs/a<b>&c.txt",
                 .added = kAdded.WithOffset(2 * 3600),  // written in UTC all the same
                 .folder = true,
                 .files = 3,
                 .local_files = 2,
                 .bytes = 5000000000,
                 .state = std::string(kPinIncomplete),
                 .error = "x.txt: read 1 of 2 bytes",
                 .checked_at = kChecked};
  EXPECT_EQ(*base::EncodeJson(full.ToJson()),
            R"({"path":"Docs/a\u003cb\u003e\u0026c.txt","added":"2024-03-05T07:08:09.5Z",)"
            R"("folder":true,"files":3,"local_files":2,"bytes":5000000000,)"
            R"("state":"incomplete","error":"x.txt: read 1 of 2 bytes",)"
            R"("checked_at":"2024-06-01T12:00:00Z"})");

  // The pin read back equals full although full.added carries a two-hour offset and the JSON gives
  // the time in UTC: times are equal when they name the same instant.
  base::Result<PinStatus> back = PinStatus::FromJson(full.ToJson());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);
}

TEST(PinStatusTest, FromJsonIsForgiving) {
  // Keys match whatever their case, an unknown key such as "later" is skipped, and null leaves the
  // field unset. The time 09:08:09.5 at +02:00 is 07:08:09.5 in UTC, which is kAdded.
  base::Result<PinStatus> p = PinStatus::FromJson(*base::ParseJson(
      R"({"PATH":"a","Added":"2024-03-05T09:08:09.5+02:00","Local_Files":4,"later":1,)"
      R"("checked_at":null,"state":"kept"})"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->path, "a");
  EXPECT_EQ(p->added, kAdded);
  EXPECT_EQ(p->local_files, 4);
  EXPECT_EQ(p->state, "kept");
  EXPECT_FALSE(p->checked_at);

  // Forgiveness ends at the values: a count with a fraction or a time that does not parse fails
  // the whole pin instead of becoming zero.
  EXPECT_FALSE(PinStatus::FromJson(*base::ParseJson(R"({"files":1.5})")));
  EXPECT_FALSE(PinStatus::FromJson(*base::ParseJson(R"({"added":"yesterday"})")));
}

TEST(PinsFileTest, Bytes) {
  // Compared byte for byte, because other tests detect a rewrite of the file by its layout: two
  // spaces of indent, an empty list on one line, and a newline at the end.
  EXPECT_EQ(*EncodePinsFile("ann@example.com", {}),
            "{\n"
            "  \"email\": \"ann@example.com\",\n"
            "  \"pins\": []\n"
            "}\n");

  PinStatus kept{.path = "Photos",
                 .added = kAdded,
                 .folder = true,
                 .files = 2,
                 .local_files = 2,
                 .bytes = 1234,
                 .state = std::string(kPinKept),
                 .checked_at = kChecked};
  PinStatus missing{.path = "b.txt",
                    .added = kChecked,
                    .state = std::string(kPinMissing),
                    .error = "Not in Zumro any more: it was moved, renamed or deleted.",
                    .checked_at = kChecked};
  // The address is written with the case it was given in, although accounts are matched without
  // regard to case. Between them the two pins show the optional fields both present and left out.
  EXPECT_EQ(*EncodePinsFile("Ann@Example.com", {kept, missing}),
            "{\n"
            "  \"email\": \"Ann@Example.com\",\n"
            "  \"pins\": [\n"
            "    {\n"
            "      \"path\": \"Photos\",\n"
            "      \"added\": \"2024-03-05T07:08:09.5Z\",\n"
            "      \"folder\": true,\n"
            "      \"files\": 2,\n"
            "      \"local_files\": 2,\n"
            "      \"bytes\": 1234,\n"
            "      \"state\": \"kept\",\n"
            "      \"checked_at\": \"2024-06-01T12:00:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"b.txt\",\n"
            "      \"added\": \"2024-06-01T12:00:00Z\",\n"
            "      \"files\": 0,\n"
            "      \"local_files\": 0,\n"
            "      \"bytes\": 0,\n"
            "      \"state\": \"missing\",\n"
            "      \"error\": \"Not in Zumro any more: it was moved, renamed or deleted.\",\n"
            "      \"checked_at\": \"2024-06-01T12:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(PinListPureTest, AddKeepsTheListSortedByBytes) {
  std::vector<PinStatus> pins;
  // Added out of order on purpose. By byte value "B" (0x42) comes before "a" (0x61), a space
  // (0x20) before "/" (0x2F), and the accented name, which starts with 0xC3, goes last. The order
  // therefore does not depend on a locale.
  for (const char* p : {"x/b", "a", "\xC3\xA9t\xC3\xA9", "B", "x b", "a b"}) {
    EXPECT_TRUE(AddPin(pins, p, false, kAdded).added) << p;
  }
  EXPECT_THAT(Paths(pins), ElementsAre("B", "a", "a b", "x b", "x/b", "\xC3\xA9t\xC3\xA9"));
}

TEST(PinListPureTest, PinnedBytesSums) {
  std::vector<PinStatus> pins = {Waiting("a"), Waiting("b")};
  EXPECT_EQ(PinnedBytes(pins), 0);
  pins[0].bytes = 1500000000;
  pins[1].bytes = 7;
  EXPECT_EQ(PinnedBytes(pins), 1500000007);
  // 1500000000 more than INT64_MAX would overflow a signed sum, so the total stops at INT64_MAX
  // instead of turning negative.
  pins[1].bytes = INT64_MAX;
  EXPECT_EQ(PinnedBytes(pins), INT64_MAX);
}

// Caps the size of files this process writes, for one scope: a write past
// the cap fails with EFBIG (SIGXFSZ is ignored meanwhile). Works as root too,
// where permissions would not stop a write.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit goes down, since its default action ends the process at
  // the first write past the cap.
  explicit FileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit cap = old_;
    // Lowers only the soft limit. The hard limit stays, so the destructor may raise the soft one
    // again without special rights.
    cap.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  }
  // A copy would restore the old limit and signal handler a second time, possibly while the
  // original still needs the cap.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Undoes the constructor in reverse: the limit is lifted first, so no write can meet the cap
  // once the signal has its old effect back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

// Gives each test its own folder, log and list. Members are built in the order of their
// declaration, and list_ needs both dir_ for its path and out_ for its logger, so it has to stay
// last.
class PinListTest : public ::testing::Test {
 protected:
  PinListTest()
      : out_(std::make_shared<logging::MemoryWriter>()),
        list_(dir_.Join("config/pinned.json"), logging::Logger(out_, logging::Level::kDebug)) {}

  // The pins of list_'s file for kEmail.
  std::vector<std::string> Stored() const { return Paths(list_.Load(kEmail)); }
  // A missing file reads as empty text here; tests that care about the difference look at the file
  // system or compare with an encoded empty list.
  std::string FileText() const { return ReadFileOrEmpty(list_.file()); }
  void WriteFile(std::string_view text) {
    // Tests may call this before anything has been pinned, when the config folder need not exist
    // yet. A folder that is already there is no error.
    fs::create_directories(dir_.Join("config"));
    WriteFileOrDie(list_.file(), text);
  }
  // Pins the paths in turn, each a new pin.
  void PinAll(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      base::Result<PinAdded> r = list_.Add(kEmail, p, false, kAdded);
      // A failed ASSERT returns from this helper, not from the test that called it: the failure is
      // recorded and the test goes on.
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(r->added) << p;
    }
  }
  std::string Log() const { return out_->Text(); }

  static constexpr std::string_view kEmail = "ann@example.com";
  TempDir dir_;
  std::shared_ptr<logging::MemoryWriter> out_;
  PinList list_;
};

TEST_F(PinListTest, AddWritesTheFileAndLoadReadsItBack) {
  // Given with a one-hour offset, to show below that the stored time is turned into UTC.
  base::Result<PinAdded> r = list_.Add(kEmail, "Photos", true, kAdded.WithOffset(3600));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->added);
  EXPECT_EQ(
      r->pin,
      PinStatus(
          {.path = "Photos", .added = kAdded, .folder = true, .state = std::string(kPinWaiting)}));
  // The comparison above cannot see the offset, because equal instants compare equal, so it is
  // checked on its own.
  EXPECT_EQ(r->pin.added.OffsetSeconds(), 0);
  EXPECT_EQ(FileText(), *EncodePinsFile(kEmail, {r->pin}));
  // Readable and writable by the owner alone, as the file names an account and its paths.
  EXPECT_EQ(base::testing::PermissionsOf(list_.file()), 0600u);
  EXPECT_THAT(list_.Load(kEmail), ElementsAre(r->pin));
  EXPECT_THAT(Log(), HasSubstr("msg=pinned path=Photos"));
}

TEST_F(PinListTest, NoFileIsAnEmptyListSilently) {
  EXPECT_THAT(list_.Load(kEmail), IsEmpty());
  // Having pinned nothing yet is a normal state, so it must not put a warning in the log.
  EXPECT_EQ(Log(), "");
}

TEST_F(PinListTest, FileOfAnotherAccount) {
  PinAll({"Old"});
  // The address in another case is the same account.
  EXPECT_THAT(Paths(list_.Load("Ann@EXAMPLE.com")), ElementsAre("Old"));
  EXPECT_THAT(list_.Load("bob@example.com"), IsEmpty());
  EXPECT_THAT(list_.Load(""), IsEmpty());

  // Another account's unpin finds nothing and writes nothing.
  const std::string before = FileText();
  // For the other account this is the same "not pinned" as for a path nobody pinned, not a special
  // error about the account.
  EXPECT_TRUE(base::Is(list_.Remove("bob@example.com", "Old").error(), kErrNotPinned));
  EXPECT_EQ(FileText(), before);

  // Its first pin replaces the old account's list.
  ASSERT_TRUE(list_.Add("Bob@example.com", "New", false, kAdded));
  // One file holds the list of one account. The new address is stored as given, and the pin "Old"
  // is gone, so signing in as the first account again starts with an empty list.
  EXPECT_EQ(FileText(), *EncodePinsFile("Bob@example.com", {Waiting("New")}));
  EXPECT_THAT(list_.Load(kEmail), IsEmpty());
}

TEST_F(PinListTest, FileWithoutAnAddressBelongsToNobody) {
  // With no email key there is no owner to match, so the pin "a" must not be handed to whoever
  // asks.
  WriteFile(R"({"pins":[{"path":"a"}]})");
  EXPECT_THAT(list_.Load(""), IsEmpty());
  EXPECT_THAT(list_.Load(kEmail), IsEmpty());
}

// The files beside the pins file that hold a damaged list.
std::vector<std::string> KeptAside(const std::string& file) {
  std::vector<std::string> out;
  const fs::path p(file);
  // directory_iterator throws on a folder that does not exist, and having no folder simply means
  // nothing was kept.
  if (!fs::exists(p.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    // The whole file name plus ".damaged-" has to match, so the pins file itself and temporary
    // files are not counted. The order of the result is that of the directory, which is
    // unspecified.
    if (e.path().filename().string().starts_with(p.filename().string() + ".damaged-")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

TEST_F(PinListTest, DamagedFileIsKeptAsideBeforeTheNextPinWrites) {
  // Covers text that is not complete JSON as well as valid JSON of the wrong shape: a list at the
  // top, an object for pins, and fields of the wrong type. One bad pin makes the whole file count
  // as damaged.
  const std::string damaged[] = {
      "",
      "{\"email\": \"ann@example.com\", \"pins\": [",
      "[]",
      R"({"email":"ann@example.com","pins":{}})",
      R"({"email":"ann@example.com","pins":[{"path":"a","files":"two"}]})",
      R"({"email":"ann@example.com","pins":[{"path":"a","added":"soon"}]})",
      R"({"email":7,"pins":[]})",
  };
  for (const std::string& text : damaged) {
    // Clears the copies of the round before, so that the count of exactly one below speaks for
    // this round.
    for (const std::string& old : KeptAside(list_.file())) fs::remove(old);
    // A fresh writer for each round keeps an earlier round's warning from satisfying the log
    // check. The fixture's list_ keeps its old logger; it only supplies the path here.
    out_ = std::make_shared<logging::MemoryWriter>();
    std::vector<std::string> told;
    PinList list(list_.file(), logging::Logger(out_, logging::Level::kDebug),
                 [&told](const std::string& kept) { told.push_back(kept); });
    WriteFile(text);

    // Succeeds in spite of the damage: the bad list is set aside and counts as empty, so the new
    // file holds just this pin.
    base::Result<PinAdded> r = list.Add(kEmail, "a", false, kAdded);
    ASSERT_TRUE(r) << text << ": " << r.error().Text();
    EXPECT_EQ(FileText(), *EncodePinsFile(kEmail, {Waiting("a")})) << text;
    // The damaged bytes are kept, once, and the hook names where.
    const std::vector<std::string> kept = KeptAside(list_.file());
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(ReadFileOrEmpty(kept[0]), text);
    EXPECT_THAT(told, ElementsAre(kept[0])) << text;
    EXPECT_THAT(out_->Text(), HasSubstr("msg=\"pinned files list damaged\" err=")) << text;
  }
}

TEST_F(PinListTest, UnreadableFileFailsEveryChangeAndStaysAsItWas) {
  PinAll({"a", "b", "c"});
  const std::string before = FileText();
  // Too many open files, as under a flood of connections: the file is there
  // and fine, but cannot be opened.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  {
    rlimit low = old;
    // A low soft limit keeps the loop below short. Descriptors the process already has open count
    // towards it.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens until open() fails, so that no descriptor is left for the list to use.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  }
  // Results are only collected while descriptors are short. An ASSERT that returned here would
  // leave them held and the limit lowered for later tests.
  base::Result<PinAdded> added = list_.Add(kEmail, "d", false, kAdded);
  base::Status removed = list_.Remove(kEmail, "a");
  bool changed = false;
  list_.Update(kEmail, "b", [&](PinStatus&) { changed = true; });
  std::vector<PinStatus> loaded = list_.Load(kEmail);
  // Descriptors are given back before the checks, because FileText and Stored have to open the
  // file themselves.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Text(), StartsWith("read pinned files: "));
  EXPECT_EQ(base::ErrnoOf(added.error()), EMFILE);
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(), StartsWith("read pinned files: "));
  // Update returns nothing, so the callback that did not run is the evidence that it stopped at
  // the failed read.
  EXPECT_FALSE(changed);
  EXPECT_THAT(loaded, IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("msg=\"pinned files list unreadable\" err="));
  EXPECT_EQ(FileText(), before);
  // A file that could not be read is not a damaged one. Setting it aside would lose a good list
  // over a passing shortage.
  EXPECT_THAT(KeptAside(list_.file()), IsEmpty());
  EXPECT_THAT(Stored(), ElementsAre("a", "b", "c"));

  // A folder where the file belongs reads as a failure too, not as no pins.
  fs::remove(list_.file());
  fs::create_directories(list_.file());
  EXPECT_FALSE(list_.Add(kEmail, "d", false, kAdded));
  EXPECT_TRUE(fs::is_directory(list_.file()));
}

TEST_F(PinListTest, PathAlreadyCoveredReturnsTheCoveringPinAndWritesNothing) {
  PinAll({"Photos"});
  // Gives the stored pin values that a fresh pin would not have, so returning a new one instead of
  // the stored one is noticed.
  list_.Update(kEmail, "Photos", [](PinStatus& p) {
    p.state = std::string(kPinKept);
    p.files = 4;
  });
  // Written compactly by hand: a save would reformat it.
  const std::string compact = *base::EncodeJson(*base::ParseJson(FileText()));
  WriteFile(compact);
  // at() throws on an empty list, which fails the test cleanly where an index would be undefined
  // behaviour.
  const PinStatus stored = list_.Load(kEmail).at(0);

  // The same path given as a user might, and paths below it.
  for (const char* given : {"Photos", "Photos/", "./Photos", "\\Photos\\.", "Photos/2024/a.jpg"}) {
    // Add is given paths that CleanPinPath has already cleaned, as in the other tests; the two
    // steps together make these spellings one pin.
    base::Result<std::string> clean = CleanPinPath(given);
    ASSERT_TRUE(clean) << given;
    // Adding with kChecked must not move the time either: the pin that comes back still carries
    // kAdded.
    base::Result<PinAdded> r = list_.Add(kEmail, *clean, false, kChecked);
    ASSERT_TRUE(r) << given << ": " << r.error().Text();
    EXPECT_FALSE(r->added) << given;
    EXPECT_EQ(r->pin, stored) << given;
    EXPECT_EQ(FileText(), compact) << given;
  }
  EXPECT_THAT(Log(), Not(HasSubstr("Photos/2024")));
}

TEST_F(PinListTest, PinningAFolderReplacesThePinsInsideIt) {
  // The first two lie below "Photos/" and become redundant once it is pinned. "PhotosOld" and
  // "Photo" merely share letters with it and have to stay.
  PinAll({"Photos/2024", "Photos/2023/x.jpg", "PhotosOld", "Photo"});
  base::Result<PinAdded> r = list_.Add(kEmail, "Photos", true, kChecked);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->added);
  EXPECT_THAT(Stored(), ElementsAre("Photo", "Photos", "PhotosOld"));
}

TEST_F(PinListTest, Remove) {
  PinAll({"c", "a", "b"});
  ASSERT_TRUE(list_.Remove(kEmail, *CleanPinPath("./b/")));
  EXPECT_THAT(Stored(), ElementsAre("a", "c"));
  EXPECT_THAT(Log(), HasSubstr("msg=unpinned path=b"));

  // The last one leaves an empty list in the file, not a missing file.
  ASSERT_TRUE(list_.Remove(kEmail, "a"));
  ASSERT_TRUE(list_.Remove(kEmail, "c"));
  // An empty list still records whose it is, so the account's address stays in the file.
  EXPECT_EQ(FileText(), *EncodePinsFile(kEmail, {}));
}

TEST_F(PinListTest, RemoveOfWhatIsNotPinned) {
  PinAll({"Photos", "Docs/a.txt"});
  const std::string before = FileText();

  // None of these is pinned or lies below a pin: "Docs" is the parent of one, "docs/a.txt" differs
  // in case, and the other two only resemble "Photos".
  for (const char* path : {"Docs", "PhotosOld", "docs/a.txt", "Photo"}) {
    base::Status st = list_.Remove(kEmail, path);
    ASSERT_FALSE(st) << path;
    EXPECT_TRUE(base::Is(st.error(), kErrNotPinned)) << path << ": " << st.error().Text();
  }

  // Lies below the pin "Photos" without being pinned itself. Removing it cannot work while the
  // folder is pinned, so the error names the pin to remove instead.
  base::Status st = list_.Remove(kEmail, "Photos/2024");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Photos/2024 is kept on this computer because the folder Photos is; unpin Photos "
            "instead");
  const ErrPinInherited* inherited = base::As<ErrPinInherited>(st.error());
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(inherited->path, "Photos/2024");
  EXPECT_EQ(inherited->by, "Photos");
  // The two refusals stay distinct, so a caller can point to the folder in one case and say "not
  // pinned" in the other.
  EXPECT_FALSE(base::Is(st.error(), kErrNotPinned));

  EXPECT_EQ(FileText(), before);
  EXPECT_THAT(Log(), Not(HasSubstr("unpinned")));
}

TEST_F(PinListTest, SaveFailuresLeaveTheFileAsItWas) {
  PinAll({"a", "b"});
  const std::string before = FileText();
  // The email line alone is longer than 16 bytes, so even a list without pins would not fit.
  // Reading is not affected by this limit.
  FileSizeLimit limit(16);  // every write of the list now fails

  base::Result<PinAdded> added = list_.Add(kEmail, "c", false, kAdded);
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Text(), StartsWith("save pinned files: "));
  // The system's error code is still reachable beneath the "save pinned files" text.
  EXPECT_EQ(base::ErrnoOf(added.error()), EFBIG);

  base::Status removed = list_.Remove(kEmail, "a");
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error().Text(), StartsWith("save pinned files: "));

  // Update has no result to report a failure with, so a failed save shows up as a warning in the
  // log.
  list_.Update(kEmail, "b", [](PinStatus& p) { p.state = std::string(kPinSyncing); });
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"save pinned files\" err="));

  EXPECT_EQ(FileText(), before);
  // The lines that announce a pin or an unpin must follow a successful save; here they would claim
  // a change that did not happen.
  EXPECT_THAT(Log(), Not(HasSubstr("path=c")));
  EXPECT_THAT(Log(), Not(HasSubstr("unpinned")));
}

TEST_F(PinListTest, Update) {
  PinAll({"a", "b"});
  list_.Update(kEmail, "b", [](PinStatus& p) {
    p.state = std::string(kPinKept);
    p.files = 2;
    p.local_files = 2;
    p.bytes = 10;
    p.checked_at = kChecked;
  });
  std::vector<PinStatus> pins = list_.Load(kEmail);
  ASSERT_EQ(pins.size(), 2u);
  // Changing "b" must leave its neighbour exactly as Add wrote it.
  EXPECT_EQ(pins[0], Waiting("a"));
  EXPECT_EQ(pins[1].state, "kept");
  EXPECT_EQ(pins[1].checked_at, kChecked);
  EXPECT_EQ(PinnedBytes(pins), 10);

  // A pin unpinned meanwhile is not brought back, and nothing is written.
  const std::string compact = *base::EncodeJson(*base::ParseJson(FileText()));
  WriteFile(compact);
  bool called = false;
  list_.Update(kEmail, "gone", [&](PinStatus&) { called = true; });
  // The path "a" exists in the file but belongs to another account, which has to count as not
  // found.
  list_.Update("bob@example.com", "a", [&](PinStatus&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(FileText(), compact);
}

TEST_F(PinListTest, Forget) {
  list_.Forget();  // no file: nothing to say
  EXPECT_EQ(Log(), "");

  PinAll({"a"});
  list_.Forget();
  EXPECT_FALSE(fs::exists(list_.file()));
  EXPECT_THAT(list_.Load(kEmail), IsEmpty());

  // A folder with something in it stands where the file belongs, so a plain remove fails. This
  // works for root too, unlike taking away permissions.
  fs::create_directories(list_.file() + "/inside");
  list_.Forget();
  EXPECT_THAT(Log(), HasSubstr("msg=\"remove pinned files list\" err="));
}

// A keeper whose answers the test sets.
class ScriptedKeeper : public Keeper {
 public:
  KeepOutcome Keep(const base::Context&, const std::string&) override {
    return {};
  }
  base::Result<bool> Lookup(const base::Context&, const std::string& path) override {
    looked_up.push_back(path);
    return lookup;
  }
  base::Status Release(const base::Context&, const std::string& path) override {
    released.push_back(path);
    return release;
  }

  base::Result<bool> lookup = true;
  base::Status release;
  std::vector<std::string> looked_up;
  std::vector<std::string> released;
};

TEST(PinLookupTest, OnlyWhileMounted) {
  const base::Context ctx = base::Context::Background();
  ScriptedKeeper keeper;
  // Without a mounted drive there is nothing to look in, so the answer is false and not an error,
  // and the keeper is not asked at all.
  for (std::string_view state : {kStopped, kReconnecting, kStarting, kSignedOut}) {
    base::Result<bool> r = PinLookup(ctx, keeper, "Photos", state);
    ASSERT_TRUE(r) << state;
    EXPECT_FALSE(*r) << state;
  }
  EXPECT_THAT(keeper.looked_up, IsEmpty());

  base::Result<bool> r = PinLookup(ctx, keeper, "Photos", kMounted);
  ASSERT_TRUE(r);
  // The keeper's default answer is true, so this result can only come from asking it.
  EXPECT_TRUE(*r);
  EXPECT_THAT(keeper.looked_up, ElementsAre("Photos"));
}

TEST(PinLookupTest, Failures) {
  const base::Context ctx = base::Context::Background();
  ScriptedKeeper keeper;
  const base::Error missing = base::PathError("stat", "/home/ann/Zumro/Photos", ENOENT);

  // The same error bare and wrapped: a missing path must be recognised through added context too.
  // The user then sees the path as pinned, not the local one from the system error.
  for (const base::Error& err : {missing, base::Wrap(missing, "look up")}) {
    keeper.lookup = base::Fail(err);
    base::Result<bool> r = PinLookup(ctx, keeper, "Photos/a b.jpg", kMounted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Photos/a b.jpg is not in your Zumro drive");
  }

  const base::Error other("the drive is not running");
  keeper.lookup = base::Fail(other);
  base::Result<bool> r = PinLookup(ctx, keeper, "Photos", kMounted);
  ASSERT_FALSE(r);
  // Other failures pass through as the same error, because calling the path missing would mislead.
  EXPECT_TRUE(r.error().SameAs(other));
}

TEST(ReleaseUnpinnedTest, OnlyWhileMountedAndFailuresOnlyWarn) {
  const base::Context ctx = base::Context::Background();
  auto out = std::make_shared<logging::MemoryWriter>();
  logging::Logger log(out, logging::Level::kDebug);
  ScriptedKeeper keeper;

  // A null keeper is allowed and means there is nothing to release; this call has to return
  // without touching it.
  ReleaseUnpinned(ctx, nullptr, "a", kMounted, log);
  ReleaseUnpinned(ctx, &keeper, "a", kReconnecting, log);
  EXPECT_THAT(keeper.released, IsEmpty());

  keeper.release = base::Fail("busy");
  // The failure only reaches the log: the path is already unpinned by then, and the function
  // returns nothing to its caller. The space in the path also shows that the log puts such values
  // in quotes.
  ReleaseUnpinned(ctx, &keeper, "a b", kMounted, log);
  EXPECT_THAT(keeper.released, ElementsAre("a b"));
  EXPECT_THAT(out->Text(),
              HasSubstr("level=WARN msg=\"release unpinned files\" path=\"a b\" err=busy"));
}

}  // namespace
}  // namespace zumro::agent
