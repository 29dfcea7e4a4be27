/*
 * Checks the start-at-login managers against real files in a temporary home and against a shell
 * script that stands in for systemctl. The text and path tests are tables that call the free
 * functions directly. The ManagerTest cases build a manager from an environment made by the
 * fixture, call Enable, Disable and Enabled, then read back the file, its mode or the log that the
 * script keeps of its calls. One case uses the systemctl in /usr/bin or /bin, and one goes through
 * New and so changes the process's own environment.
 */
#include "autostart/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"

namespace zumro::autostart {
namespace {

namespace fs = std::filesystem;
using base::testing::PermissionsOf;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::TempDir;
using base::testing::UmaskScope;
using base::testing::WriteFileOrDie;

// Spells the whole unit out a second time instead of calling UnitText, so a change to a fixed line
// there fails the tests until it is made here too. exec_start is the complete ExecStart line.
std::string UnitWith(std::string_view exec_start) {
  return "[Unit]\n"
         "Description=Zumro Drive (Zumro cloud storage)\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         std::string(exec_start) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "# Give pending uploads time to hand off to the cache on stop.\n"
         "TimeoutStopSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// The same for the desktop entry; exec is the complete Exec line.
std::string EntryWith(std::string_view exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zumro Drive\n"
         "Comment=Zumro cloud drive\n" +
         std::string(exec) +
         "\n"
         "Icon=zumrodrive\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Each row gives one path and its line in both files. For /opt/a\b/rd the unit holds two
// backslashes, from one escaping; the entry holds four, because quoting doubles the one and string
// escaping doubles both again. A tab stays raw in the unit but is written as \t in the entry.
TEST(FileTextTest, ExecutableEscapedForEachFormat) {
  const struct {
    std::string exe, exec_start, exec;
  } cases[] = {
      {"/usr/bin/roverevodo", "ExecStart=/usr/bin/roverevodo daemon",
       "Exec=/usr/bin/roverevodo --autostart"},
      {"/opt/Zumro Drive/roverevodo", R"(ExecStart="/opt/Zumro Drive/roverevodo" daemon)",
       R"(Exec="/opt/Zumro Drive/roverevodo" --autostart)"},
      {"/opt/100%/rd", "ExecStart=/opt/100%%/rd daemon", "Exec=/opt/100%%/rd --autostart"},
      {"/opt/$HOME/rd", "ExecStart=/opt/$$HOME/rd daemon", R"(Exec="/opt/\\$HOME/rd" --autostart)"},
      {R"(/opt/a"b/rd)", R"(ExecStart="/opt/a\"b/rd" daemon)",
       R"(Exec="/opt/a\\"b/rd" --autostart)"},
      {R"(/opt/a\b/rd)", R"(ExecStart="/opt/a\\b/rd" daemon)",
       R"(Exec="/opt/a\\\\b/rd" --autostart)"},
      {"/opt/it's/rd", R"(ExecStart="/opt/it's/rd" daemon)", R"(Exec="/opt/it's/rd" --autostart)"},
      {"/opt/a\tb/rd", "ExecStart=\"/opt/a\tb/rd\" daemon", R"(Exec="/opt/a\tb/rd" --autostart)"},
      {"/opt/a\nb/rd", R"(ExecStart="/opt/a\nb/rd" daemon)", R"(Exec="/opt/a\nb/rd" --autostart)"},
      {"/opt/a`b/rd", "ExecStart=/opt/a`b/rd daemon", R"(Exec="/opt/a\\`b/rd" --autostart)"},
      // Reserved in a desktop entry only.
      {"/opt/~a&b;c|d(e)*?#<>/rd", "ExecStart=/opt/~a&b;c|d(e)*?#<>/rd daemon",
       R"(Exec="/opt/~a&b;c|d(e)*?#<>/rd" --autostart)"},
      // All at once.
      {R"(/home/j d/100% "$x"\rd)", R"(ExecStart="/home/j d/100%% \"$$x\"\\rd" daemon)",
       R"(Exec="/home/j d/100%% \\"\\$x\\"\\\\rd" --autostart)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnitText(c.exe), UnitWith(c.exec_start)) << c.exe;
    EXPECT_EQ(DesktopEntryText(c.exe), EntryWith(c.exec)) << c.exe;
  }
}

// The rows cover an absolute XDG_CONFIG_HOME, a relative one, an empty one, an empty HOME, an
// empty environment and HOME given twice, where the first entry counts. The slash at the end of
// /home/ann/ must not be doubled in the result.
TEST(FilePathTest, LocationRules) {
  const struct {
    std::vector<std::string> env;
    std::string unit, entry;
  } cases[] = {
      {{"HOME=/home/ann", "XDG_CONFIG_HOME=/cfg"},
       "/cfg/systemd/user/roverevodo.service",
       "/cfg/autostart/roverevodo.desktop"},
      {{"HOME=/home/ann", "XDG_CONFIG_HOME=rel/cfg"},
       "/home/ann/.config/systemd/user/roverevodo.service",
       "/home/ann/.config/autostart/roverevodo.desktop"},
      {{"HOME=/home/ann/", "XDG_CONFIG_HOME="},
       "/home/ann/.config/systemd/user/roverevodo.service",
       "/home/ann/.config/autostart/roverevodo.desktop"},
      {{"HOME=", "XDG_CONFIG_HOME=rel"},
       ".config/systemd/user/roverevodo.service",
       ".config/autostart/roverevodo.desktop"},
      {{}, ".config/systemd/user/roverevodo.service", ".config/autostart/roverevodo.desktop"},
      {{"HOME=/first", "HOME=/second"},
       "/first/.config/systemd/user/roverevodo.service",
       "/first/.config/autostart/roverevodo.desktop"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& kv : c.env) env += kv + " ";
    EXPECT_EQ(FilePath(kKindHeadless, c.env), c.unit) << env;
    EXPECT_EQ(FilePath(kKindDesktop, c.env), c.entry) << env;
    // 7 is no declared kind and must land on the desktop path.
    EXPECT_EQ(FilePath(static_cast<ManagerKind>(7), c.env), c.entry) << env;
  }
}

TEST(NoopTest, KeepsTheFlagOnly) {
  Noop m;
  EXPECT_EQ(m.Enabled(), false);
  ASSERT_TRUE(m.Enable());
  EXPECT_TRUE(m.on);
  EXPECT_EQ(m.Enabled(), true);
  ASSERT_TRUE(m.Disable());
  EXPECT_EQ(m.Enabled(), false);
}

// A temporary home (with a blank in its name), and a folder for fake
// programs to put first on PATH.
class ManagerTest : public ::testing::Test {
 protected:
  // Makes the home but not .config, so Enable has to create the folders itself.
  ManagerTest() {
    fs::create_directories(home_);
    fs::create_directories(bin_);
  }

  // Leaves XDG_CONFIG_HOME out, so the files fall under home_ whatever the tester's own
  // environment holds.
  std::vector<std::string> Env(const std::string& path) const {
    return {"HOME=" + home_, "PATH=" + path};
  }

  // A systemctl that appends its arguments to Calls() and then runs body.
  void FakeSystemctl(const std::string& body = "") {
    const std::string file = bin_ + "/systemctl";
    // "$*" puts the arguments of one call on one line, and the line is written before body runs,
    // so a call that body makes fail is logged as well. With an empty body the script exits with
    // echo's status.
    WriteFileOrDie(file, "#!/bin/sh\necho \"$*\" >> '" + Calls() + "'\n" + body + "\n");
    fs::permissions(file, fs::perms(0755));
  }
  std::string Calls() const { return root_.Join("calls"); }

  std::string UnitFile() const { return home_ + "/.config/systemd/user/roverevodo.service"; }
  std::string EntryFile() const { return home_ + "/.config/autostart/roverevodo.desktop"; }

  // Must stay above home_ and bin_, whose initialisers call root_.Join: members are built in the
  // order they are declared.
  TempDir root_{"zumro-autostart-"};
  // Fixes the modes the tests expect: 0644 and 0755 pass through 022 unchanged, while 077 would
  // leave 0600 and 0700.
  UmaskScope umask_{022};
  const std::string home_ = root_.Join("home dir");
  const std::string bin_ = root_.Join("bin");
};

// Holds a blank, a percent sign, quotes, a dollar sign and a backslash, so quoting and escaping
// both come into play.
constexpr std::string_view kExe = R"(/opt/Zumro Drive/100% "$x"\roverevodo)";

TEST_F(ManagerTest, DesktopEntryEnableDisable) {
  auto m = NewPlatform(std::string(kExe), kKindDesktop, Env("/nonexistent"));
  EXPECT_EQ(m->Enabled(), false);
  ASSERT_TRUE(m->Disable()) << "never enabled";

  // The second round enables over the file of the first and must give the same text and modes.
  for (int round = 0; round < 2; ++round) {
    auto st = m->Enable();
    ASSERT_TRUE(st) << ResultText(st);
    EXPECT_EQ(ReadFileOrEmpty(EntryFile()),
              EntryWith(R"(Exec="/opt/Zumro Drive/100%% \\"\\$x\\"\\\\roverevodo" --autostart)"));
    EXPECT_EQ(PermissionsOf(EntryFile()), 0644);
    EXPECT_EQ(PermissionsOf(home_ + "/.config/autostart"), 0755);
    EXPECT_EQ(m->Enabled(), true);
  }

  // Replaced in place: a longer earlier content leaves nothing behind.
  WriteFileOrDie(EntryFile(), std::string(4096, '#'));
  ASSERT_TRUE(m->Enable());
  // Without truncation the size would still be 4096.
  EXPECT_EQ(ReadFileOrEmpty(EntryFile()).size(), DesktopEntryText(kExe).size());

  ASSERT_TRUE(m->Disable());
  EXPECT_FALSE(fs::exists(EntryFile()));
  EXPECT_EQ(m->Enabled(), false);
  EXPECT_TRUE(m->Disable());
}

TEST_F(ManagerTest, UnitEnableRunsSystemctlAndDisableRemoves) {
  FakeSystemctl();
  // bin_ comes first, so the script is found before a real systemctl in the folders after it.
  auto m = NewPlatform(std::string(kExe), kKindHeadless, Env(bin_ + ":/usr/bin:/bin"));
  EXPECT_EQ(m->Enabled(), false);

  auto st = m->Enable();
  ASSERT_TRUE(st) << ResultText(st);
  EXPECT_EQ(ReadFileOrEmpty(UnitFile()),
            UnitWith(R"(ExecStart="/opt/Zumro Drive/100%% \"$$x\"\\roverevodo" daemon)"));
  EXPECT_EQ(PermissionsOf(UnitFile()), 0644);
  EXPECT_EQ(PermissionsOf(home_ + "/.config/systemd/user"), 0755);
  EXPECT_EQ(PermissionsOf(home_ + "/.config/systemd"), 0755);
  EXPECT_EQ(m->Enabled(), true);
  // The log also proves the order: reload, then enable.
  EXPECT_EQ(ReadFileOrEmpty(Calls()), "--user daemon-reload\n--user enable roverevodo.service\n");

  // Clears the log so that the next read shows the calls of Disable alone.
  fs::remove(Calls());
  ASSERT_TRUE(m->Disable());
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_EQ(m->Enabled(), false);
  EXPECT_EQ(ReadFileOrEmpty(Calls()), "--user disable roverevodo.service\n");
}

TEST_F(ManagerTest, UnitDisableIgnoresSystemctl) {
  FakeSystemctl("echo 'Failed to disable unit' >&2; exit 1");
  auto m = NewPlatform("/usr/bin/roverevodo", kKindHeadless, Env(bin_));
  EXPECT_TRUE(m->Disable()) << "never enabled";

  // Disable needs no earlier Enable: the unit is put there by hand.
  fs::create_directories(fs::path(UnitFile()).parent_path());
  WriteFileOrDie(UnitFile(), "old");
  EXPECT_TRUE(m->Disable());
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_EQ(ReadFileOrEmpty(Calls()),
            "--user disable roverevodo.service\n--user disable roverevodo.service\n");

  // Without any systemctl the unit still goes.
  auto bare = NewPlatform("/usr/bin/roverevodo", kKindHeadless, Env(root_.Join("empty")));
  WriteFileOrDie(UnitFile(), "old");
  EXPECT_TRUE(bare->Disable());
  EXPECT_FALSE(fs::exists(UnitFile()));
}

TEST_F(ManagerTest, UnitEnableFailuresKeepTheUnit) {
  {
    SCOPED_TRACE("enable refused");
    // $1 is --user and $2 the verb, so daemon-reload succeeds and only enable writes to both
    // streams and exits with 3.
    FakeSystemctl(
        R"(case "$2" in enable) echo out; echo "Failed to enable unit: boom" >&2; exit 3;; esac)");
    auto m = NewPlatform("/usr/bin/roverevodo", kKindHeadless, Env(bin_));
    auto st = m->Enable();
    ASSERT_FALSE(st);
    // The line end after "out" comes from its echo; the one after "boom" is trimmed away.
    EXPECT_EQ(st.error().Text(),
              "systemctl enable: exit status 3: out\nFailed to enable unit: boom");
    EXPECT_EQ(ReadFileOrEmpty(UnitFile()), UnitText("/usr/bin/roverevodo"));
    EXPECT_EQ(m->Enabled(), true);
    // Otherwise the next block's Enabled would be true without its own write.
    fs::remove(UnitFile());
  }
  {
    SCOPED_TRACE("no systemctl on PATH");
    auto m = NewPlatform("/usr/bin/roverevodo", kKindHeadless, Env("/nonexistent:relative"));
    auto st = m->Enable();
    ASSERT_FALSE(st);
    // Nothing ran, so the output is empty and the text ends in a colon and a blank.
    EXPECT_EQ(st.error().Text(),
              "systemctl daemon-reload: exec: \"systemctl\": executable file not found in $PATH: ");
    EXPECT_EQ(m->Enabled(), true);
  }
}

// This machine runs no systemd user manager; the real systemctl says so.
TEST_F(ManagerTest, UnitEnableWithoutUserSystemd) {
  auto m = NewPlatform("/usr/bin/roverevodo", kKindHeadless, Env("/usr/bin:/bin"));
  auto st = m->Enable();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(
      "systemctl daemon-reload: exit status 1: Failed to connect to bus: "))
      << st.error().Text();
  EXPECT_EQ(ReadFileOrEmpty(UnitFile()), UnitText("/usr/bin/roverevodo"));
  EXPECT_EQ(m->Enabled(), true);
}

TEST_F(ManagerTest, FileSystemErrorsUnchanged) {
  FakeSystemctl();
  for (ManagerKind kind : {kKindDesktop, kKindHeadless}) {
    auto m = NewPlatform("/usr/bin/roverevodo", kind, Env(bin_));
    const std::string file = kind == kKindHeadless ? UnitFile() : EntryFile();
    SCOPED_TRACE(file);

    // A file where the folders should be.
    WriteFileOrDie(home_ + "/.config", "");
    auto st = m->Enable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "mkdir " + home_ + "/.config: not a directory");
    fs::remove(home_ + "/.config");

    // A folder where the file should be: neither written nor removed.
    fs::create_directories(file + "/inside");
    st = m->Enable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "open " + file + ": is a directory");
    // For the unit this runs the script first and then fails at the removal, which leaves the one
    // line checked at the end.
    st = m->Disable();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "remove " + file + ": directory not empty");
    fs::remove_all(home_ + "/.config");
  }
  // Only Disable of the unit ran systemctl; no failed write went on to it.
  EXPECT_EQ(ReadFileOrEmpty(Calls()), "--user disable roverevodo.service\n");
}

TEST_F(ManagerTest, NewUsesThisExecutableAndEnvironment) {
  const char* old_home = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_home == nullptr ? "" : old_home;
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  auto m = New(kKindDesktop);
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(m) << ResultText(m);
  // HOME is already back to its old value here, so the entry lands in home_ only if the path was
  // fixed when New was called.
  ASSERT_TRUE((*m)->Enable());
  EXPECT_EQ(ReadFileOrEmpty(EntryFile()),
            DesktopEntryText(fs::read_symlink("/proc/self/exe").string()));
}

}  // namespace
}  // namespace zumro::autostart
