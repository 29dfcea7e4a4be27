/*
 * Exercises the registration helpers against a throwaway data folder, then runs the generated
 * script in the system's python3 to see which menu items it offers. MenuTest points XDG_DATA_HOME
 * and HOME into a temporary folder and pins the umask the mode checks rely on. ScriptTest adds a
 * sample drive and an executable that records its arguments, and registers both. Its cases travel
 * as JSON to a Python harness, whose JSON reply is compared with the expected items. Environment
 * and umask belong to the whole process, so these tests must not run on parallel threads.
 */
#include "explorermenu/explorermenu.h"
#include "explorermenu/testing.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace zumro::explorermenu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ModeOf;
using base::testing::ReadFileOrEmpty;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kRecordingProgram;
using testing::RecordedArgs;

// A failed stat marks the test as failed but does not end it; the zeroed struct then gives the
// time 0.
struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Compares down to the nanosecond, so a rewrite within the same second still shows as a different
// time.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sorted, because a directory is listed in no fixed order and the callers compare with
// ElementsAre. A folder that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A data folder of the test's own: XDG_DATA_HOME and HOME point into it.
class MenuTest : public ::testing::Test {
 protected:
  std::string Data() const { return tmp_.Join("data"); }
  std::string Script() const {
    return Data() + "/nautilus-python/extensions/roverevodo_copy_link.py";
  }
  std::string RootsFile() const { return Data() + "/roverevodo/file-manager-roots.json"; }
  // Register does not make this folder. Tests that need it create it themselves, in the place
  // where Python keeps compiled copies of the scripts beside it.
  std::string PyCache() const { return Data() + "/nautilus-python/extensions/__pycache__"; }

  // The environment is set in the constructor rather than in SetUp, so ScriptTest can override
  // SetUp without calling a base version and still find both variables in place.
  MenuTest() {
    env_.Set("XDG_DATA_HOME", tmp_.Join("data"));
    env_.Set("HOME", tmp_.Join("home"));
  }

  TempDir tmp_{"zumro-menu-"};
  ScopedEnv env_;
  // Folder modes do pass through the umask: 0755 with 022 masked out stays 0755, whatever umask
  // the test program was started with.
  base::testing::UmaskScope umask_{022};
};

TEST(PyStringTest, JsonEscapesWithoutTheHTMLOnes) {
  EXPECT_EQ(PyString("Copy Zumro link"), R"("Copy Zumro link")");
  // Quotes and the backslash gain a backslash, while é and the characters < & > pass through as
  // they are.
  EXPECT_EQ(PyString("/opt/a \"b\"\\c/é<&>"), R"("/opt/a \"b\"\\c/é<&>")");
  // A newline has a short escape; the control character 1 has none and takes the four-digit form.
  EXPECT_EQ(PyString("x\ny\x01"), R"("x\ny\u0001")");
}

TEST(POSIXRootsTest, CleansAndDropsWhatIsNoFolderOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The first case folds five spellings into one entry. In the second, "/b/" repeats "/b" and the
  // first position counts. In the third, "/.." cannot climb above the root and so ends as "/", as
  // does "/a/..". Trimming touches the ends of a path only, so the space in "My Drive" survives.
  const Case cases[] = {
      {"one folder, many spellings",
       {"/home/ann/Zumro", "  /home/ann/Zumro  ", "/home/ann/Zumro/", "/home//ann/Zumro/.",
        "/home/ann/x/../Zumro"},
       {"/home/ann/Zumro/"}},
      {"order kept", {"/b", "/a", "/b/"}, {"/b/", "/a/"}},
      {"relative, empty and the file system's root dropped",
       {"Zumro", "./Zumro", "", " ", "/", "//", "/..", "/a/.."},
       {}},
      {"spaces inside stay", {"\t/mnt/My Drive \n"}, {"/mnt/My Drive/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(POSIXRoots(c.in), c.want);
  }
}

TEST(NautilusExtensionTest, FillsEachPlaceholderOnceWithoutSearchingWhatItPutIn) {
  // Both values contain the marker of another placeholder. Filling the template by repeated search
  // and replace would put the roots path into the executable's name; a single pass leaves the
  // markers as they were given.
  const std::string script = NautilusExtension("/opt/@ROOTS_FILE@/roverevodo", "/d/@LABEL@.json");
  EXPECT_THAT(script, HasSubstr("EXE = \"/opt/@ROOTS_FILE@/roverevodo\"\n"));
  EXPECT_THAT(script, HasSubstr("ROOTS_FILE = \"/d/@LABEL@.json\"\n"));
  EXPECT_THAT(script, HasSubstr("LABEL = \"Copy Zumro link\"\n"));
  EXPECT_THAT(script,
              HasSubstr("class RoverEvodoCopyLink(GObject.GObject, Nautilus.MenuProvider)"));
  EXPECT_THAT(script, HasSubstr("gi.require_version(\"Nautilus\", \"4.0\")"));
  EXPECT_THAT(script, HasSubstr("gi.require_version(\"Nautilus\", \"3.0\")"));
  // The executable's own marker must be gone. The other two cannot be checked this way, as the
  // values above put them back into the script.
  EXPECT_EQ(script.find("@EXE@"), std::string::npos);
}

TEST(DataHomeTest, AnAbsoluteXDGDataHomeElseHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // "" for an error
  };
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME. The third case also ends
  // HOME in a slash, which must not be doubled in the joined path. The last two leave no usable
  // HOME, whether it is unset or empty.
  const Case cases[] = {
      {"absolute", "/x/data", "/home/u", "/x/data"},
      {"relative ignored", "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty ignored", "", "/home/u/", "/home/u/.local/share"},
      {"unset", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"no home", "rel", std::nullopt, ""},
      {"empty home", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Both variables are set anew for each case, so nothing carries over from the one before.
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = DataHome();
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "$HOME is not defined");
      auto files = Files();
      ASSERT_FALSE(files);
      // The folder is a usable one on purpose: with an empty list Register would turn to
      // Unregister, and the error would come from there instead of from its own call of Files.
      EXPECT_EQ(Register("/usr/bin/roverevodo", {"/mnt/z"}).error().Text(), "$HOME is not defined");
      EXPECT_EQ(Unregister().error().Text(), "$HOME is not defined");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    auto files = Files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->script, c.want + "/nautilus-python/extensions/roverevodo_copy_link.py");
    EXPECT_EQ(files->roots_file, c.want + "/roverevodo/file-manager-roots.json");
  }
}

TEST_F(MenuTest, RegisterWritesBothFilesWithTheirModesAndNothingElse) {
  // The second folder is the first one spelled differently, so three inputs leave two entries. The
  // third holds characters that the JSON writer escapes.
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro", " /mnt/Zumro/ ", "/srv/<z>&"}));
  EXPECT_EQ(ReadFileOrEmpty(RootsFile()), R"(["/mnt/Zumro/","/srv/\u003cz\u003e\u0026/"])");
  EXPECT_EQ(ReadFileOrEmpty(Script()), NautilusExtension("/usr/bin/roverevodo", RootsFile()));
  EXPECT_EQ(ModeOf(Script()), S_IFREG | 0644);
  EXPECT_EQ(ModeOf(RootsFile()), S_IFREG | 0644);
  for (const std::string& dir : {Data(), Data() + "/nautilus-python",
                                 Data() + "/nautilus-python/extensions", Data() + "/roverevodo"}) {
    EXPECT_EQ(ModeOf(dir), S_IFDIR | 0755) << dir;
  }
  // No temporary file stays behind.
  EXPECT_THAT(Names(Data() + "/roverevodo"), ElementsAre("file-manager-roots.json"));
  // The exact listing also shows that registering alone makes no "__pycache__" folder.
  EXPECT_THAT(Names(Data() + "/nautilus-python/extensions"),
              ElementsAre("roverevodo_copy_link.py"));
}

TEST_F(MenuTest, FilesAre0644WhateverTheUmask) {
  // Under this umask a file created with 0644 would end as 0600, so the expected mode has to come
  // from the explicit fchmod. Folder modes are not checked here, because the umask does cut those
  // down.
  base::testing::UmaskScope strict(077);
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro"}));
  EXPECT_EQ(ModeOf(Script()), S_IFREG | 0644);
  EXPECT_EQ(ModeOf(RootsFile()), S_IFREG | 0644);
}

TEST_F(MenuTest, RegisterTwiceWritesNothingTheSecondTime) {
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro"}));
  // Put the files' times in the past, so a rewrite could not keep them.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // Of the two times, the first is the access time and the second the modification time, which is
  // why the checks below compare with past[1].
  ASSERT_EQ(::utimensat(AT_FDCWD, Script().c_str(), past, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, RootsFile().c_str(), past, 0), 0);
  const std::string script = ReadFileOrEmpty(Script());

  // Both spellings clean to "/mnt/Zumro/" and merge, so the encoded list equals the file byte for
  // byte and WriteIfChanged returns before it makes a temporary file.
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro/", "/mnt//Zumro"}));
  EXPECT_TRUE(SameTime(MTime(Script()), past[1]));
  EXPECT_TRUE(SameTime(MTime(RootsFile()), past[1]));
  EXPECT_EQ(ReadFileOrEmpty(Script()), script);

  // Another folder rewrites only the roots file; another program only the
  // script.
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Other"}));
  EXPECT_EQ(ReadFileOrEmpty(RootsFile()), R"(["/mnt/Other/"])");
  EXPECT_FALSE(SameTime(MTime(RootsFile()), past[1]));
  // The script holds the path of the roots file, not the folders, so its text does not depend on
  // them and its old time stays.
  EXPECT_TRUE(SameTime(MTime(Script()), past[1]));
  // The folder is the one just registered, so the executable is the sole difference.
  ASSERT_TRUE(Register("/opt/roverevodo", {"/mnt/Other"}));
  EXPECT_FALSE(SameTime(MTime(Script()), past[1]));
}

TEST_F(MenuTest, RegisterWithNothingUsableRemovesEverything) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> roots;
  };
  // The first two cases reach Unregister through an empty list after cleaning, where "  " trims to
  // nothing and "/" is the root. The third gets there through the empty executable although its
  // folder is usable.
  const Case cases[] = {
      {"no folder", "/usr/bin/roverevodo", {}},
      {"only unusable folders", "/usr/bin/roverevodo", {"/", "relative", "  "}},
      {"no program", "", {"/mnt/Zumro"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a full registration, because the one before it removed both files.
    ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro"}));
    ASSERT_TRUE(base::MkdirAll(PyCache(), 0755));
    WriteFileOrDie(PyCache() + "/roverevodo_copy_link.cpython-311.pyc", "compiled");
    ASSERT_TRUE(Register(c.exe, c.roots));
    EXPECT_FALSE(fs::exists(Script()));
    EXPECT_FALSE(fs::exists(RootsFile()));
    // The compiled copy was the only file in it, so the folder was empty by the time of the rmdir
    // and went too.
    EXPECT_FALSE(fs::exists(PyCache()));
    // The folders themselves stay.
    EXPECT_TRUE(fs::is_directory(Data() + "/roverevodo"));
    EXPECT_TRUE(fs::is_directory(Data() + "/nautilus-python/extensions"));
  }
}

TEST_F(MenuTest, UnregisterRemovesTheCompiledCopiesAndKeepsOtherFiles) {
  // Nothing there at all.
  EXPECT_TRUE(Unregister());
  // Removing must not create the folders it looks into. The missing "__pycache__" is no failure
  // either: Matching returns no names and the result of rmdir is ignored.
  EXPECT_FALSE(fs::exists(Data()));

  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro"}));
  ASSERT_TRUE(base::MkdirAll(PyCache(), 0755));
  for (const char* name :
       {"roverevodo_copy_link.cpython-311.pyc", "roverevodo_copy_link.cpython-311.opt-1.pyc"}) {
    WriteFileOrDie(PyCache() + "/" + name, "compiled");
  }
  WriteFileOrDie(PyCache() + "/other_extension.cpython-311.pyc", "theirs");
  // This name starts like a compiled copy but does not end in ".pyc", so the pattern must pass it
  // over.
  WriteFileOrDie(PyCache() + "/roverevodo_copy_link.pyc.keep", "not a compiled copy");
  WriteFileOrDie(Data() + "/nautilus-python/extensions/other_extension.py", "theirs");

  EXPECT_TRUE(Unregister());
  EXPECT_FALSE(fs::exists(Script()));
  EXPECT_FALSE(fs::exists(RootsFile()));
  // The two files left keep the folder from being empty, so rmdir fails quietly and the folder
  // stays.
  EXPECT_THAT(Names(PyCache()),
              ElementsAre("other_extension.cpython-311.pyc", "roverevodo_copy_link.pyc.keep"));
  EXPECT_THAT(Names(Data() + "/nautilus-python/extensions"),
              ElementsAre("__pycache__", "other_extension.py"));
  EXPECT_TRUE(Unregister());  // again: nothing left to do
}

TEST_F(MenuTest, UnregisterCollectsFailuresAndRemovesTheRest) {
  ASSERT_TRUE(Register("/usr/bin/roverevodo", {"/mnt/Zumro"}));
  // A folder where the script should be cannot be removed as a file.
  ASSERT_EQ(::unlink(Script().c_str()), 0);
  // MkdirAll makes a folder under the script's own name, with another inside it. Calling unlink on
  // a folder fails with an error other than ENOENT, so the failure is reported.
  ASSERT_TRUE(base::MkdirAll(Script() + "/inside", 0755));
  auto st = Unregister();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("remove " + Script() + ": "));
  EXPECT_FALSE(fs::exists(RootsFile()));
}

TEST_F(MenuTest, ARootsFileThatCannotBeWrittenLeavesTheScriptAlone) {
  // A folder now stands where the roots file belongs. Reading it fails, which counts as changed;
  // the temporary file is made and written, and the final rename is what fails, since a file
  // cannot replace a folder.
  ASSERT_TRUE(base::MkdirAll(RootsFile() + "/in-the-way", 0755));
  auto st = Register("/usr/bin/roverevodo", {"/mnt/Zumro"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("write " + RootsFile() + ": "));
  // Register returned at the failed roots file, before it came to the script.
  EXPECT_FALSE(fs::exists(Script()));
  // The temporary file went.
  EXPECT_THAT(Names(Data() + "/roverevodo"), ElementsAre("file-manager-roots.json"));
}

TEST_F(MenuTest, WriteIfChangedErrors) {
  WriteFileOrDie(tmp_.Join("file"), "x");
  // "file" is a regular file, so no folder can be made below it and the call ends before there is
  // a temporary file.
  auto blocked = WriteIfChanged(tmp_.Join("file/sub/target"), "data");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Text(),
              ::testing::StartsWith("create " + tmp_.Join("file/sub") + ": "));

  auto changed = WriteIfChanged(tmp_.Join("new/target"), "data");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  changed = WriteIfChanged(tmp_.Join("new/target"), "data");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // Empty data is content like any other: it differs from "data", so the file is replaced by an
  // empty one and the result is true.
  changed = WriteIfChanged(tmp_.Join("new/target"), "");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Join("new/target")), "");
}

// --- The script in Debian's python3 with the real Nautilus 4.0 typelib -------

constexpr char kPython[] = "/usr/bin/python3";

// The harness's reply, split by its top-level keys. values maps the script's constants to what
// Python read, providers lists class names, and results holds one list of offered items per case,
// in the order the cases were sent.
struct Harness {
  base::Json values;
  base::Json providers;
  base::Json background;
  base::Json results;
};

// Runs the harness on script with the cases; env adds to a minimal
// environment.
base::Result<Harness> RunHarness(const std::string& script, const base::Json& cases,
                                 std::vector<std::string> env = {}) {
  // The cases go to the harness as one JSON text in its last argument.
  auto text = base::EncodeJson(cases);
  if (!text) return base::Fail(text.error());
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("LANG=C.UTF-8");
  auto out =
      base::Run(base::Context::Background(), {kPython, ZUMRO_NAUTILUS_HARNESS, script, *text}, env);
  if (!out) return base::Fail(out.error());
  // A program that ran but failed is told apart from one that could not be run; its error output
  // goes into the message, so a Python traceback shows up in the test log.
  if (!out->status.Success()) {
    return base::Fail("harness: " + out->status.String() + ": " + out->stderr_data);
  }
  auto v = base::ParseJson(out->stdout_data);
  if (!v) return base::Fail("harness output " + out->stdout_data + ": " + v.error().Text());
  return Harness{(*v)["values"], (*v)["providers"], (*v)["background"], (*v)["results"]};
}

// Describes a local item to the harness. Nothing checks that the path exists, which the case of a
// file "not yet there" makes use of.
base::Json FileItem(const std::string& path) {
  return {{"scheme", "file"}, {"uri", "file://" + path}, {"path", path}};
}

TEST_F(MenuTest, ThePythonHostReadsBackEveryValueAsItWasGiven) {
  // The quotes, the backslash and the letters beyond ASCII would break or alter a Python literal
  // that was not escaped properly. The program need not exist, as no menu is asked for here.
  const std::string exe = tmp_.Join("bin/Zumro \"Drive\" \\ Ünïcødé ✓/roverevodo");
  ASSERT_TRUE(Register(exe, {"/mnt/Zumro"}));
  EXPECT_THAT(ReadFileOrEmpty(Script()), HasSubstr("Ünïcødé ✓"));  // written unescaped
  // With no cases the harness just loads the script and reports what it found in it.
  auto h = RunHarness(Script(), base::Json::array());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->values["EXE"], exe);
  EXPECT_EQ(h->values["ROOTS_FILE"], RootsFile());
  EXPECT_EQ(h->values["LABEL"], "Copy Zumro link");
  EXPECT_EQ(h->providers, base::Json::array({"RoverEvodoCopyLink"}));
  EXPECT_EQ(h->background, base::Json::array());
}

// Adds to MenuTest a drive with one file and one folder, and a program in place of the real one
// that records how it was called. The paths below are built from the base class's tmp_, which is
// constructed before them.
class ScriptTest : public MenuTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_.Join("bin"), 0755));
    WriteFileOrDie(exe_, kRecordingProgram);
    // The script offers nothing for a program that is not executable, so without this the positive
    // cases would find no entry.
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(drive_ + "/Folder", 0755));
    WriteFileOrDie(drive_ + "/" + file_, "x");
    ASSERT_TRUE(Register(exe_, {drive_}));
  }
  // One case per call form, for each selection.
  base::Json Cases(const std::vector<base::Json>& selections, bool activate = false) const {
    base::Json cases = base::Json::array();
    // The form is the outer loop: the results hold all selections for "files" first, then the same
    // ones for "window". With four selections, result 5 is the second selection in the window
    // form.
    for (const char* form : {"files", "window"}) {
      for (const base::Json& items : selections) {
        cases.push_back({{"form", form}, {"items", items}, {"activate", activate}});
      }
    }
    return cases;
  }
  std::vector<std::string> Env() const { return {"ZUMRO_RECORD=" + record_}; }

  const std::string exe_ = tmp_.Join("bin/roverevodo");
  const std::string drive_ = tmp_.Join("Zumro");
  // Quotes and spaces would split or change the name if it ever went through a shell.
  const std::string file_ = "a \"quoted\" file.txt";
  const std::string record_ = tmp_.Join("record");
};

TEST_F(ScriptTest, OneItemInsideTheDriveGetsTheEntryInBothCallForms) {
  const base::Json want = base::Json::array({{{"name", "RoverEvodo::CopyLink"},
                                              {"label", "Copy Zumro link"},
                                              {"tip", "Copy a link to this item on Zumro"}}});
  // A trailing slash does not make a folder count as the drive itself, and an item that does not
  // exist yet still gets the entry: the path decides, not the disk.
  auto h = RunHarness(Script(),
                      Cases({base::Json::array({FileItem(drive_ + "/" + file_)}),
                             base::Json::array({FileItem(drive_ + "/Folder")}),
                             base::Json::array({FileItem(drive_ + "/Folder/")}),
                             base::Json::array({FileItem(drive_ + "/not yet there")})}),
                      Env());
  ASSERT_TRUE(h) << h.error().Text();
  // Four selections in two call forms make eight results.
  ASSERT_EQ(h->results.size(), 8u);
  for (const base::Json& offered : h->results) EXPECT_EQ(offered, want);
}

TEST_F(ScriptTest, NoEntryWhereItDoesNotBelong) {
  const base::Json outside = base::Json::array({FileItem(tmp_.Join("elsewhere.txt"))});
  // Two selected items get no entry even though both lie inside the drive. The name ending in "2"
  // shares the drive's leading characters but not the slash after them. The sftp and trash items
  // have a null path, as they are no local files.
  const base::Json cases_each[] = {
      base::Json::array({FileItem(drive_)}),  // the drive's own folder
      base::Json::array({FileItem(drive_ + "/")}),
      base::Json::array({FileItem(drive_ + "/" + file_), FileItem(drive_ + "/Folder")}),
      base::Json::array(),  // nothing selected
      outside,
      base::Json::array({FileItem(drive_ + "2/x.txt")}),  // a sibling with the same start
      base::Json::array(
          {{{"scheme", "sftp"}, {"uri", "sftp://host" + drive_ + "/x"}, {"path", nullptr}}}),
      base::Json::array({{{"scheme", "trash"}, {"uri", "trash:///x"}, {"path", nullptr}}}),
  };
  auto h = RunHarness(Script(), Cases({std::begin(cases_each), std::end(cases_each)}), Env());
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ(h->results.size(), 2 * std::size(cases_each));
  for (size_t i = 0; i < h->results.size(); ++i) {
    // The remainder leads back to the selection: with eight of them, result 10 is number 2 in the
    // window form.
    EXPECT_EQ(h->results[i], base::Json::array()) << "case " << i % std::size(cases_each);
  }
}

TEST_F(ScriptTest, NoEntryWithoutTheProgramOrWithAnUnusableRootsFile) {
  const std::vector<base::Json> inside{base::Json::array({FileItem(drive_ + "/" + file_)})};
  struct Case {
    const char* name;
    // Damages one thing after a good setup. An ASSERT that fails inside it leaves just this
    // function, and the test goes on.
    std::function<void()> spoil;
  };
  // The program cases leave the roots file good, and the roots cases leave the program good, so
  // each empty menu has a single cause. "not JSON" lacks its closing bracket, "without the slash"
  // lacks what Register appends and adds a number among the strings, and "too deep" nests 100000
  // lists, far past Python's recursion limit.
  const Case cases[] = {
      {"program removed", [&] { ASSERT_EQ(::unlink(exe_.c_str()), 0); }},
      {"program not executable", [&] { ASSERT_EQ(::chmod(exe_.c_str(), 0644), 0); }},
      {"program is a folder",
       [&] {
         ASSERT_EQ(::unlink(exe_.c_str()), 0);
         ASSERT_TRUE(base::MkdirAll(exe_, 0755));
       }},
      {"roots file missing", [&] { ASSERT_EQ(::unlink(RootsFile().c_str()), 0); }},
      {"roots file not JSON", [&] { WriteFileOrDie(RootsFile(), "[\"" + drive_ + "/\""); }},
      {"roots file not UTF-8", [&] { WriteFileOrDie(RootsFile(), "[\"" + drive_ + "/\xff\"]"); }},
      {"roots file not a list", [&] { WriteFileOrDie(RootsFile(), "{\"" + drive_ + "/\": 1}"); }},
      {"roots without the slash", [&] { WriteFileOrDie(RootsFile(), "[\"" + drive_ + "\", 7]"); }},
      {"roots file too deep", [&] { WriteFileOrDie(RootsFile(), std::string(100000, '[')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a roots file that the case before removed or overwrote; WriteIfChanged sees the
    // difference.
    ASSERT_TRUE(Register(exe_, {drive_}));
    std::error_code ec;
    // Removes a folder as well as a file, since one of the cases leaves a folder under the
    // program's name that could not be written over.
    fs::remove_all(exe_, ec);
    WriteFileOrDie(exe_, kRecordingProgram);
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    c.spoil();
    auto h = RunHarness(Script(), Cases(inside), Env());
    ASSERT_TRUE(h) << h.error().Text();
    // One empty list for each call form. The harness has to succeed too, so a bad roots file must
    // not surface as a Python exception.
    EXPECT_EQ(h->results, base::Json::array({base::Json::array(), base::Json::array()}));
  }
}

TEST_F(ScriptTest, ChoosingTheEntryStartsTheProgramWithThePathAsOneArgument) {
  for (const char* form : {"files", "window"}) {
    SCOPED_TRACE(form);
    std::error_code ec;
    // A record left by the first form would satisfy the wait below before the second form's
    // program had run.
    fs::remove(record_, ec);
    base::Json cases =
        base::Json::array({{{"form", form},
                            {"items", base::Json::array({FileItem(drive_ + "/" + file_)})},
                            {"activate", true}}});
    // Runs the harness directly instead of through RunHarness, because the raw output and error
    // text are examined here and Harness does not keep them.
    auto out = base::Run(base::Context::Background(),
                         {kPython, ZUMRO_NAUTILUS_HARNESS, Script(), *base::EncodeJson(cases)},
                         {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "ZUMRO_RECORD=" + record_});
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.Success()) << out->stderr_data;
    // The harness's outputs end only once every copy of them is closed: a
    // child that kept them would have put its words in.
    EXPECT_THAT(out->stdout_data, ::testing::Not(HasSubstr("stand-in")));
    EXPECT_THAT(out->stderr_data, ::testing::Not(HasSubstr("stand-in")));
    // The script starts the program without waiting for it, so the record may appear after the
    // harness has ended.
    ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(record_); }, 20s));
    // The path arrives as one argument, with its spaces and quotes intact.
    EXPECT_THAT(RecordedArgs(ReadFileOrEmpty(record_)),
                ElementsAre("share", "--copy", "--notify", drive_ + "/" + file_));
  }
}

}  // namespace
}  // namespace zumro::explorermenu
