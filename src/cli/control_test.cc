#include "cli/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/mount_folder.h"
#include "agent/status.h"
#include "base/testing.h"
#include "base/text.h"
#include "cli/testing.h"
#include "config/settings.h"
#include "ipc/protocol.h"

namespace zumro::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeControl;
using ::testing::IsEmpty;

TEST(Printable, ControlCharactersAndBadBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"tab\there\nline\r", "tab?here?line?"},
      // The escape of a terminal title, and a C1 control (U+009B, CSI).
      {"\x1b]0;owned\x07.txt", "?]0;owned?.txt"},
      {"a\xc2\x9b"
       "2Jb",
       "a?2Jb"},
      {"del\x7f", "del?"},
      // Above the C1 controls everything stays.
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\x81"},
      // Each ill-formed byte is one replacement character; a real one stays.
      {"x\xff\xc3", "x\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Bidirectional controls, which would reorder the line: "txt.exe"
      // shown as "exe.txt" by a right-to-left override (U+202E), and an
      // isolate (U+2067); the marks around them stay as they are.
      {"a\xe2\x80\xaetxt.exe", "a?txt.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa7x\xe2\x81\xa9\xe2\x80\xac", "??x??"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << base::Quote(c.in);
}

TEST(AlignColumns, CellsShareTheWidthOfTheirColumn) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"two columns", "State:\tmounted\nMounted at:\t/m\n",
       "State:       mounted\nMounted at:  /m\n"},
      {"last piece unaligned", "a\tbb\tc\nccc\td\te e\n", "a    bb  c\nccc  d   e e\n"},
      // Widths are counted in characters, not bytes.
      {"characters", "\xc3\xa9t\xc3\xa9\tx\nab\ty\n", "\xc3\xa9t\xc3\xa9  x\nab   y\n"},
      // A line without the column ends the run of lines that share it.
      {"runs", "a\tx\nno tabs\nlonger\ty\n", "a  x\nno tabs\nlonger  y\n"},
      {"no final newline", "k\tv", "k  v"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.name;
}

TEST(UnderRoot, CleansBothAndComparesBytes) {
  struct Case {
    std::string path, root;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/home/u/Zumro", "/home/u/Zumro", ""},
      {"/home/u/Zumro/", "/home/u//Zumro/.", ""},
      {"/home/u/Zumro/a/b.txt", "/home/u/Zumro", "a/b.txt"},
      {"/home/u/Zumro/x/../a", "/home/u/Zumro/", "a"},
      {"/home/u/ZumroOld/a", "/home/u/Zumro", std::nullopt},
      {"/home/u/zumro/a", "/home/u/Zumro", std::nullopt},
      {"/home/u", "/home/u/Zumro", std::nullopt},
      {"/a", "/", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnderRoot(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

// A drive folder with a file inside, links into it and to it, and a file
// outside it.
class ZumroPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = tmp_.Join("mnt");
    fs::create_directories(mnt_ + "/a");
    base::testing::WriteFileOrDie(mnt_ + "/a/b.txt", "b");
    base::testing::WriteFileOrDie(tmp_.Join("outside.txt"), "o");
    fs::create_directory_symlink(mnt_ + "/a", tmp_.Join("into"));
    fs::create_directory_symlink(mnt_, tmp_.Join("mnt-link"));
    old_cwd_ = fs::current_path();
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  base::testing::TempDir tmp_{"zumro-zpath-"};
  std::string mnt_;
  fs::path old_cwd_;
};

TEST_F(ZumroPathTest, StorageAndLocalPaths) {
  fs::current_path(mnt_);
  struct Case {
    std::string arg;
    std::vector<std::string> roots;
    std::string want;
  };
  const std::vector<std::string> roots = {mnt_};
  const Case cases[] = {
      {"zumro:", roots, ""},
      {"zumro:a//./b\\c", roots, "a/b/c"},
      {"zumro:/Photos/", {}, "Photos"},
      // "zumro:" names the storage even when a local file has that name.
      {"zumro:" + mnt_, roots, mnt_.substr(1)},
      {mnt_ + "/a/b.txt", roots, "a/b.txt"},
      {mnt_, roots, ""},
      {mnt_ + "/a/../a/./b.txt", roots, "a/b.txt"},
      // Relative to the working folder, which is the mount folder.
      {"a/b.txt", roots, "a/b.txt"},
      {".", roots, ""},
      // Not there yet, but inside the folder.
      {mnt_ + "/new/c.txt", roots, "new/c.txt"},
      // Through a link into the mount folder, and to a mount folder reached
      // through a link.
      {tmp_.Join("into") + "/b.txt", roots, "a/b.txt"},
      {mnt_ + "/a/b.txt", {tmp_.Join("mnt-link")}, "a/b.txt"},
      {tmp_.Join("into"), {tmp_.Join("mnt-link")}, "a"},
      // The second root when the first does not hold it.
      {mnt_ + "/a", {"/elsewhere", mnt_}, "a"},
      // Neither here nor under a root: a path in the storage.
      {"/no/such/place/x.jpg", roots, "no/such/place/x.jpg"},
      {tmp_.Join("nothing-here"), {}, tmp_.Join("nothing-here").substr(1)},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ZumroPath(c.arg, c.roots);
    ASSERT_TRUE(got) << c.arg << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
}

TEST_F(ZumroPathTest, RelativeNamesOutsideTheDrive) {
  fs::current_path(tmp_.path());
  // A name that exists here is a local file outside the drive; one that
  // does not is a storage path, also with a root.
  base::Result<std::string> local = ZumroPath("outside.txt", {mnt_});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "outside.txt is not inside your Zumro drive (" + mnt_ +
                                      "), so it is not in Zumro (for the path in Zumro storage, "
                                      "write zumro:outside.txt)");
  EXPECT_EQ(ZumroPath("Photos/2024", {mnt_}), "Photos/2024");
}

TEST_F(ZumroPathTest, LocalFilesOutsideEveryRoot) {
  const std::string out = tmp_.Join("outside.txt");
  base::Result<std::string> with = ZumroPath(out, {mnt_, "/other"});
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().Text(), out + " is not inside your Zumro drive (" + mnt_ +
                                     "), so it is not in Zumro (for the path in Zumro storage, "
                                     "write zumro:" +
                                     out + ")");
  base::Result<std::string> without = ZumroPath(out, {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Text(),
            out +
                " is not inside your Zumro drive, so it is not in Zumro (for the path in Zumro "
                "storage, write zumro:" +
                out + ")");
  // A dangling link exists locally too: it is looked at, not followed.
  fs::create_symlink(tmp_.Join("gone"), tmp_.Join("dangling"));
  EXPECT_FALSE(ZumroPath(tmp_.Join("dangling"), {mnt_}));
}

class DriveRootsTest : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& mount_point) {
    config::Settings s;
    s.email = "ann@example.com";
    s.mount_point = mount_point;
    ASSERT_TRUE(config::Save(control_.dirs.SettingsFile(), s));
  }
  std::vector<std::string> Roots() { return DriveRoots(base::Context::Background(), control_.env); }

  FakeControl control_;
};

TEST_F(DriveRootsTest, FromTheSettingsAlone) {
  struct Case {
    std::string mount_point;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/media/zumro", {"/media/zumro"}},
      {"", {agent::DefaultMountPoint(control_.home.Join("user"))}},
      {"*", {}},
      {"x:", {"x:\\"}},
  };
  for (const Case& c : cases) {
    WriteSettings(c.mount_point);
    EXPECT_EQ(Roots(), c.want) << c.mount_point;
  }
}

TEST_F(DriveRootsTest, UnusableSettingsGiveNoRoot) {
  // Not JSON.
  base::testing::WriteFileOrDie(control_.dirs.SettingsFile(), "{not json");
  EXPECT_THAT(Roots(), IsEmpty());
  // Unreadable: a folder where the file belongs.
  fs::remove(control_.dirs.SettingsFile());
  fs::create_directory(control_.dirs.SettingsFile());
  EXPECT_THAT(Roots(), IsEmpty());
  // No directories at all.
  control_.vars.clear();
  EXPECT_THAT(Roots(), IsEmpty());
}

TEST_F(DriveRootsTest, TheRunningInstancesMountPointComesFirst) {
  WriteSettings("/media/zumro");
  agent::Status status;
  status.state = "mounted";
  status.mount_point = "/media/zumro";
  control_.AnswerJson("GET", "/v1/status", status.ToJson());
  ASSERT_TRUE(control_.Listen());
  // The same folder twice stays twice.
  EXPECT_THAT(Roots(), ElementsAre("/media/zumro", "/media/zumro"));

  status.mount_point = "/run/live";
  control_.AnswerJson("GET", "/v1/status", status.ToJson());
  EXPECT_THAT(Roots(), ElementsAre("/run/live", "/media/zumro"));

  // A failed status read gives nothing, and so does an unmounted instance.
  control_.Refuse("GET", "/v1/status", {.error = "busy"});
  EXPECT_THAT(Roots(), ElementsAre("/media/zumro"));
  status.mount_point = "";
  control_.AnswerJson("GET", "/v1/status", status.ToJson());
  EXPECT_THAT(Roots(), ElementsAre("/media/zumro"));
}

TEST_F(DriveRootsTest, AGivenClientIsAskedInsteadOfTheSocket) {
  WriteSettings("/media/zumro");
  FakeControl other;
  agent::Status status;
  status.state = "mounted";
  status.mount_point = "/run/other";
  other.AnswerJson("GET", "/v1/status", status.ToJson());
  ASSERT_TRUE(other.Listen());
  base::Result<ipc::Client> client = Dial(other.env);
  ASSERT_TRUE(client) << client.error().Text();
  // Nothing answers on this home's own socket: the mount point is the given
  // client's.
  EXPECT_THAT(DriveRoots(base::Context::Background(), control_.env, &*client),
              ElementsAre("/run/other", "/media/zumro"));
}

TEST(WithClient, NothingRunning) {
  FakeControl control;
  bool ran = false;
  base::Status st = WithClient(control.env, [&](const base::Context&, const ipc::Client&) {
    ran = true;
    return base::Status();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().Text(),
            "Zumro Drive is not running; start the Zumro Drive app or run `roverevodo daemon`");
  EXPECT_TRUE(base::Is(st.error(), ipc::kErrNotRunning));

  // Directories that cannot be found get the hint as well.
  control.vars.clear();
  base::Status no_dirs = WithClient(
      control.env, [&](const base::Context&, const ipc::Client&) { return base::Status(); });
  ASSERT_FALSE(no_dirs);
  EXPECT_THAT(no_dirs.error().Text(), ::testing::StartsWith("locate config dir: "));
  EXPECT_THAT(no_dirs.error().Text(),
              ::testing::EndsWith("; start the Zumro Drive app or run `roverevodo daemon`"));
}

TEST(WithClient, RunsTheActionWithALimitedContext) {
  FakeControl control;
  ASSERT_TRUE(control.Listen());
  std::optional<base::Duration> left;
  std::string socket;
  base::Status st = WithClient(control.env, [&](const base::Context& ctx, const ipc::Client& c) {
    left = ctx.Remaining();
    socket = c.SocketPath();
    return base::Status(base::Fail("the action's own"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the action's own");
  EXPECT_EQ(socket, control.socket);
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, kClientLimit - std::chrono::seconds(10));
  EXPECT_LE(*left, kClientLimit);
}

TEST(WriteJSONOut, IndentedEscapedAndEnded) {
  std::ostringstream out;
  base::Json v = base::Json::object();
  v["name"] = "<b>Tom & Jerry</b>\xe2\x80\xa8\xff";
  v["list"] = base::Json::array();
  v["n"] = 3;
  ASSERT_TRUE(WriteJSONOut(out, v));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\\u2028\\ufffd\",\n"
            "  \"list\": [],\n"
            "  \"n\": 3\n"
            "}\n");

  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(WriteJSONOut(broken, v));
}

}  // namespace
}  // namespace zumro::cli
