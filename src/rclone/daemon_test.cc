/*
 * Tests how rclone's version is read and compared, how a usable rclone is found, and how the
 * daemon is started, watched and stopped. The version and search tests run small shell scripts in
 * place of rclone. The daemon tests run a fake whose behaviour is set through ZUMRO_FAKE_
 * variables; it writes its arguments, environment and received calls to files in the test's
 * temporary folder, and the tests read these back after a start or a stop. The stale-daemon tests
 * build on the same fixture and add a process of their own that a process-id file points to. Tests
 * against a real rclone come last and are compiled only where the compatibility header exists.
 */
#include "rclone/daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "rclone/fake_rclone.h"

#if __has_include("testbed/rclone_compat_path.h")
#include "testbed/rclone_compat_path.h"
// Guards the last group of tests, which need kRcloneCompatPath from this header; without the
// header they are compiled out and the rest still builds.
#define ZUMRO_HAVE_RCLONE_COMPAT 1
#endif

namespace zumro::rclone {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::ReadFileOrEmpty;
using base::testing::ResultText;
using base::testing::SelfExe;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// Creates the parent folders first, so a test can name pkg/rclone in an empty temporary folder.
// The mode is set after writing because the script must be executable to be run by its path.
void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileOrDie(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A script that answers "version" as an rclone of this version does.
std::string VersionScript(const std::string& version) {
  // The second line of output means that a reader has to pick the version out of more text. The
  // result is a plain script body, so a test can append to it, as BinaryVersionTest.Errors does
  // with "exit 3".
  return "echo 'rclone v" + version + "'\necho '- os/version: debian 12.11 (64 bit)'\n";
}

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it must outlive this object; string literals do. setenv
  // copies the value and, with 1 as its last argument, replaces one already set.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  // Unsets the variable and does not bring back an earlier value, so use this for names that
  // nothing later in the process needs.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// ---------------------------------------------------------------------------
// Versions

TEST(VersionAtLeastTest, Table) {
  struct Case {
    const char* have;
    const char* want;
    bool at_least;
  };
  // Parts are compared as numbers: 1.100.0 is above 1.67.0, though as text it would sort below. A
  // part that is absent or not a number counts as 0, so "2" reads as 2.0.0, "x.67.0" falls below
  // 1.67.0 and "1.x.0" equals 1.0.0. A suffix after a dash is ignored, so 1.67.0-beta.1 is enough
  // for 1.67.0.
  const Case cases[] = {
      {"1.67.0", "1.67.0", true},        {"1.67.0-beta.1", "1.67.0", true},
      {"1.66.9", "1.67.0", false},       {"1.100.0", "1.67.0", true},
      {"1.67", "1.67.0", true},          {"2", "1.67.0", true},
      {"1.68.2", "1.67.0", true},        {"0.99.99", "1.67.0", false},
      {"1.67.0.9", "1.67.0", true},      {"1.67.1", "1.67.0", true},
      {"1.66.99-beta", "1.67.0", false}, {"x.67.0", "1.67.0", false},
      {"1.x.0", "1.0.0", true},          {"", "1.67.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionAtLeast(c.have, c.want), c.at_least) << c.have << " vs " << c.want;
  }
}

TEST(TooOldTest, Text) {
  // The whole message is compared, the minimum included. Raising the minimum means changing this
  // text and also the versions in FindBinaryTest's table, which lie just on either side of it.
  EXPECT_EQ(TooOld("/usr/bin/rclone", "1.60.1").Text(),
            "rclone 1.60.1 at /usr/bin/rclone is too old (need 1.71.0 or newer); Zumro Drive comes "
            "with its own rclone, reinstall it to put that back");
}

TEST(BinaryVersionTest, ReadsTheFirstVersion) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    const char* want;
  };
  // The result holds the three numbers and no suffix. In the last case "v1.2" lacks a third number
  // and "v1.x.0" has a letter in place of one, so the search goes on to v1.69.0.
  const Case cases[] = {
      {"release", VersionScript("1.68.2"), "1.68.2"},
      {"pre-release", VersionScript("1.67.0-beta.7960.abc"), "1.67.0"},
      {"debian", VersionScript("1.60.1-DEV"), "1.60.1"},
      {"after other lines", "echo 'warning: x'\necho 'rclone v1.70.10'\n", "1.70.10"},
      {"first full match", "echo 'rclone v1.2 and rclone v1.x.0 then rclone v1.69.0'\n", "1.69.0"},
  };
  for (const Case& c : cases) {
    // The case names serve as file names, so some of these paths contain spaces and must reach the
    // program as one word.
    const std::string path = dir.Join(c.name);
    WriteScript(path, c.script);
    auto version = BinaryVersion(base::Context::Background(), path);
    EXPECT_EQ(ResultText(version), "ok") << c.name;
    // EXPECT_EQ does not end the test, so the result is checked again before it is dereferenced.
    if (version) {
      EXPECT_EQ(*version, c.want) << c.name;
    }
  }
}

TEST(BinaryVersionTest, Errors) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  const std::string failing = dir.Join("failing");
  // Prints a good version before it fails: the exit status must win over output that could be
  // parsed.
  WriteScript(failing, VersionScript("1.68.2") + "exit 3\n");
  const std::string no_version = dir.Join("no-version");
  // The first line lacks the "v" and the second lacks a third number, so neither is a full match.
  WriteScript(no_version, "echo 'rclone 1.68.2'\necho 'rclone v1.68'\n");
  const std::string on_stderr = dir.Join("on-stderr");
  WriteScript(on_stderr, "echo 'rclone v1.68.2' >&2\n");
  const std::string slow = dir.Join("slow");
  // exec turns the shell itself into sleep. Otherwise killing the shell could leave a sleep behind
  // that holds the output pipe open, and a reader waiting for its end would wait with it.
  WriteScript(slow, "exec sleep 30\n");

  struct Case {
    std::string path;
    base::Duration limit;
    std::string want;
  };
  const Case cases[] = {
      {missing, 10s,
       "run " + missing + " version: fork/exec " + missing + ": no such file or directory"},
      {failing, 10s, "run " + failing + " version: exit status 3"},
      {no_version, 10s, "unrecognised rclone version output"},
      {on_stderr, 10s, "unrecognised rclone version output"},
      {slow, 300ms, "run " + slow + " version: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.limit);
    const auto began = SteadyClock::now();
    EXPECT_EQ(ResultText(BinaryVersion(ctx, c.path)), c.want);
    // The bound lies between the 300 ms limit and the 30 s sleep of the slow script, so meeting it
    // shows that the deadline really cut the run short.
    EXPECT_LT(SteadyClock::now() - began, 5s) << c.path;
  }
}

// ---------------------------------------------------------------------------
// Finding rclone

TEST(CandidatesTest, Table) {
  // FindEnv's default for the packaged rclone: the cases below leave that field alone and still
  // expect this path among the candidates.
  constexpr const char* kPkg = "/usr/lib/roverevodo/rclone";
  struct Case {
    const char* exe;
    const char* rclone_env;
    std::vector<std::string> want;
  };
  // The variable's path comes first, then the rclone beside the program, then the packaged one.
  // For a program in one of the system's bin folders the last two change places:
  // /usr/bin/roverevodo with /x/rclone set gives /x/rclone, the packaged path, /usr/bin/rclone.
  // The folder must match exactly, so /usr/bin/sub keeps the usual order. An empty exe adds no
  // path beside the program.
  const Case cases[] = {
      {"/usr/bin/roverevodo", "", {kPkg, "/usr/bin/rclone"}},
      {"/bin/roverevodo", "", {kPkg, "/bin/rclone"}},
      {"/usr/sbin/roverevodo", "", {kPkg, "/usr/sbin/rclone"}},
      {"/usr/local/bin/roverevodo", "", {kPkg, "/usr/local/bin/rclone"}},
      {"/opt/zumro/roverevodo", "", {"/opt/zumro/rclone", kPkg}},
      {"/usr/bin/sub/roverevodo", "", {"/usr/bin/sub/rclone", kPkg}},
      {"/home/u/bin/roverevodo", "/x/rclone", {"/x/rclone", "/home/u/bin/rclone", kPkg}},
      {"/usr/bin/roverevodo", "/x/rclone", {"/x/rclone", kPkg, "/usr/bin/rclone"}},
      {"", "", {kPkg}},
      {"", "/x/rclone", {"/x/rclone", kPkg}},
  };
  for (const Case& c : cases) {
    FindEnv env{.exe = c.exe, .rclone_env = c.rclone_env};
    EXPECT_THAT(Candidates(env), ElementsAreArray(c.want)) << c.exe << " " << c.rclone_env;
  }
}

TEST(FindBinaryTest, Table) {
  // Files relative to a fresh folder: the program lies at app/roverevodo,
  // the packaged rclone at pkg/rclone, PATH is path1:path2. A file's value
  // is the version its script reports, "junk" for output without one, or
  // "dir" for a folder in its place.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* rclone_env;  // relative; "" for unset
    const char* want;        // relative; "" for the not-found error
  };
  // A file named by the variable wins whatever its version. Next comes the first candidate of at
  // least 1.71.0, then such an rclone on PATH. If none is new enough, the first candidate that
  // exists is returned, even one with unreadable output, and an old one on PATH comes last. So app
  // 1.60.1 beats path1 1.70.0: among old ones place decides, not version. The caller therefore
  // can't take a found path as proof of a usable version.
  const Case cases[] = {
      {"beside the program first",
       {{"app/rclone", "1.71.2"}, {"pkg/rclone", "1.72.0"}, {"path1/rclone", "1.73.0"}},
       "",
       "app/rclone"},
      {"packaged after an old one beside",
       {{"app/rclone", "1.70.0"}, {"pkg/rclone", "1.71.0"}},
       "",
       "pkg/rclone"},
      {"variable taken without a version test",
       {{"env/rclone", "1.50.0"}, {"app/rclone", "1.71.2"}},
       "env/rclone",
       "env/rclone"},
      {"missing variable target skipped", {{"app/rclone", "1.71.2"}}, "env/rclone", "app/rclone"},
      {"variable naming a folder skipped",
       {{"env/rclone", "dir"}, {"pkg/rclone", "1.71.2"}},
       "env/rclone",
       "pkg/rclone"},
      {"PATH when no candidate exists", {{"path2/rclone", "1.71.0"}}, "", "path2/rclone"},
      {"old PATH rclone when nothing else", {{"path1/rclone", "1.60.1"}}, "", "path1/rclone"},
      {"usable PATH rclone over an old candidate",
       {{"app/rclone", "1.70.9"}, {"path1/rclone", "1.71.0"}},
       "",
       "path1/rclone"},
      {"old candidate over an old PATH rclone",
       {{"app/rclone", "1.60.1"}, {"path1/rclone", "1.70.0"}},
       "",
       "app/rclone"},
      {"first unusable candidate is the fallback",
       {{"app/rclone", "junk"}, {"pkg/rclone", "1.60.1"}},
       "",
       "app/rclone"},
      {"a folder is no candidate",
       {{"app/rclone", "dir"}, {"path1/rclone", "1.60.0"}},
       "",
       "path1/rclone"},
      {"nothing anywhere", {{"app/rclone", "dir"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, what] : c.files) {
      const std::string path = dir.Join(rel);
      if (what == "dir") {
        std::filesystem::create_directories(path);
      } else {
        WriteScript(path, what == "junk" ? "echo hello\n" : VersionScript(what));
      }
    }
    // The program file app/roverevodo is never created; its folder gives the place to look beside
    // it and its name goes into the not-found message. An empty rclone_env stands for an unset
    // variable and must not be joined to the folder, which would name the folder itself.
    FindEnv env{.exe = dir.Join("app/roverevodo"),
                .rclone_env = *c.rclone_env != '\0' ? dir.Join(c.rclone_env) : "",
                .path_env = dir.Join("path1") + ":" + dir.Join("path2"),
                .packaged = dir.Join("pkg/rclone")};
    auto found = FindBinary(env);
    if (*c.want == '\0') {
      EXPECT_EQ(ResultText(found),
                "rclone not found next to roverevodo or on PATH; reinstall Zumro Drive (or set "
                "RIDIZAZ_RCLONE to an rclone 1.71.0+)");
    } else {
      EXPECT_EQ(ResultText(found), "ok");
      if (found) {
        EXPECT_EQ(*found, dir.Join(c.want));
      }
    }
  }
}

TEST(FindBinaryTest, PackagedInstallPrefersThePackagedRclone) {
  TempDir dir;
  // A /usr/bin/rclone on the test machine is a candidate here too, but for a program in /usr/bin
  // it comes after the packaged one, so the outcome does not depend on it.
  WriteScript(dir.Join("pkg/rclone"), VersionScript("1.71.2"));
  FindEnv env{.exe = "/usr/bin/roverevodo", .packaged = dir.Join("pkg/rclone")};
  auto found = FindBinary(env);
  ASSERT_EQ(ResultText(found), "ok");
  EXPECT_EQ(*found, dir.Join("pkg/rclone"));
}

TEST(FindBinaryTest, NotFoundNamesTheProgram) {
  TempDir dir;
  // The packaged path is pointed at a name that does not exist, since the default could find an
  // rclone really installed on the test machine.
  FindEnv named{.exe = dir.Join("zumro-app"), .packaged = dir.Join("none")};
  EXPECT_THAT(ResultText(FindBinary(named)), StartsWith("rclone not found next to zumro-app or"));
  // Without a program path the message falls back to the name roverevodo.
  FindEnv unknown{.packaged = dir.Join("none")};
  EXPECT_THAT(ResultText(FindBinary(unknown)),
              StartsWith("rclone not found next to roverevodo or"));
}

TEST(FindBinaryTest, CurrentReadsThisProcess) {
  ScopedEnv var("RIDIZAZ_RCLONE", "/somewhere/rclone");
  FindEnv env = FindEnv::Current();
  // The path is expected with its symbolic links resolved, so "beside the program" means beside
  // the real file and not beside a link to it.
  EXPECT_EQ(env.exe, std::filesystem::canonical(SelfExe()).string());
  EXPECT_EQ(env.rclone_env, "/somewhere/rclone");
  // An unset PATH is expected as an empty string; building a std::string from a null pointer would
  // be undefined.
  EXPECT_EQ(env.path_env, ::getenv("PATH") != nullptr ? ::getenv("PATH") : "");
  EXPECT_EQ(env.packaged, "/usr/lib/roverevodo/rclone");
}

// ---------------------------------------------------------------------------
// The daemon, against the fake rclone

// What the fake rclone recorded about itself.
struct Record {
  std::vector<std::string> args;  // after the program path
  std::vector<std::string> env;
  // Stays 0 when there is no record to read. Tests check for a positive id before they ask whether
  // that process still runs.
  pid_t pid = 0;
  pid_t pgid = 0;
  int pdeathsig = 0;
  std::vector<std::string> stdio;
};

// Each line of the record is a key, a tab and a value. The split is at the first tab, so a value
// may hold further tabs. Repeated keys such as "arg" and "env" add to their lists in file order,
// which lets the tests compare order as well as content.
Record ReadRecord(const std::string& path) {
  Record r;
  std::string text = ReadFileOrEmpty(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // For a last line without a line break end is npos, and substr cuts the excess length off at
    // the end of the text.
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    size_t tab = line.find('\t');
    std::string key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "arg") r.args.push_back(value);
    if (key == "env") r.env.push_back(value);
    if (key == "pid") r.pid = std::stoi(value);
    if (key == "pgid") r.pgid = std::stoi(value);
    if (key == "pdeathsig") r.pdeathsig = std::stoi(value);
    if (key == "stdio") r.stdio.push_back(value);
  }
  return r;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = ReadFileOrEmpty(path);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Gives each test its own folder for the socket, the config, the cache and the fake's two files,
// so tests do not meet each other's daemons. A test need not stop its daemon: the handle is a
// local of the test body, is dropped before the folder is removed, and dropping it kills the
// process.
class DaemonTest : public ::testing::Test {
 protected:
  // Options that start the fake in the given mode, with more of its
  // variables, recording into record_ and calls_.
  Options FakeOptions(const std::string& mode, std::vector<std::string> more = {}) {
    Options o;
    o.binary = fake::Program();
    o.env = {"ZUMRO_FAKE_RCLONE=" + mode, "ZUMRO_FAKE_RECORD=" + record_,
             "ZUMRO_FAKE_CALLS=" + calls_};
    // Appended after the fixture's own entries, in the order given; ArgumentsAndEnvironment relies
    // on that order when it compares the whole environment.
    o.env.insert(o.env.end(), more.begin(), more.end());
    o.config_file = dir_.Join("rclone.conf");
    o.cache_dir = dir_.Join("vfs");
    o.socket = dir_.Join("rc.sock");
    return o;
  }

  // The time to become ready is generous, so a slow machine does not fail the tests. The two
  // graces are short because some tests wait them out in full, as StopKillsADaemonThatStays does
  // with its 600 ms.
  static DaemonLimits Quick() {
    return {.ready = 10s,
            .ready_call = 2s,
            .stale_grace = 600ms,
            .stop_calls = 5s,
            .stop_grace = 600ms};
  }

  // Starts a daemon of the fake that must come up.
  std::shared_ptr<Daemon> MustStart(const Options& opts, const DaemonLimits& limits = Quick()) {
    auto d = Start(base::Context::Background(), opts, limits);
    EXPECT_EQ(ResultText(d), "ok");
    // ASSERT macros can't be used in a function that returns a value, so a failed start comes back
    // as null and the caller must check for it before using the daemon.
    return d ? *d : nullptr;
  }

  // Declared before the two paths, which are built from it: members are initialised in order of
  // declaration.
  TempDir dir_{"zumro-daemon-"};
  const std::string record_ = dir_.Join("record");
  const std::string calls_ = dir_.Join("calls");
};

TEST_F(DaemonTest, ArgumentsAndEnvironment) {
  // Inherited variables of rclone's own, in any case, never reach it.
  ScopedEnv upper("RCLONE_CONFIG_OLD_TYPE", "local");
  ScopedEnv mixed("Rclone_X", "1");
  ScopedEnv lower("rclone_y", "2");
  ScopedEnv kept("ZUMRO_KEPT", "3");
  std::vector<std::string> inherited;
  // The expected list is made from this process's real environment, so the test holds on a machine
  // with any variables set.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // "RCLONE_" has 7 characters. Upper-casing them makes "Rclone_X=1" match as well; an entry
    // shorter than that gives a shorter head and is kept.
    std::string head = entry.substr(0, 7);
    for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (head != "RCLONE_") inherited.push_back(entry);
  }
  // Shows that the filter above did not simply drop everything, and that an ordinary variable is
  // passed on.
  ASSERT_THAT(inherited, ::testing::Contains("ZUMRO_KEPT=3"));

  struct Case {
    const char* name;
    bool log_file;
    const char* user_agent;
    bool pid_file;
    int transfers;
    bool tcp;
    bool server_modtime = false;
  };
  // Zero and negative transfers are both expected to leave RCLONE_TRANSFERS out, so -1 behaves as
  // 0 does.
  const Case cases[] = {
      {"bare", false, "", false, 0, false},
      {"everything", true, "RoverEvodo/3.2.3", true, 4, false, true},
      {"log file only, negative transfers", true, "", false, -1, false},
      {"user agent and one transfer", false, "RoverEvodo/3.2.3", false, 1, false},
      {"tcp", false, "", false, 0, true},
      {"the storage's times", false, "", false, 0, false, true},
  };
  std::set<std::string> credentials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a start that wrote no record would be judged by the record of the case before it.
    std::filesystem::remove(record_);
    // The filter is for inherited variables alone: an RCLONE_ entry given in the options must
    // reach the daemon.
    Options opts = FakeOptions("serve", {"RCLONE_CONFIG_ZUMRO_TYPE=swift"});
    if (c.log_file) opts.log_file = dir_.Join("rclone.log");
    opts.user_agent = c.user_agent;
    if (c.pid_file) opts.pid_file = dir_.Join("rclone.pid");
    opts.transfers = c.transfers;
    opts.use_server_modtime = c.server_modtime;
    // An empty socket path selects TCP on the loopback address. The port is not known beforehand,
    // so the address is read from the recorded arguments and compared with the client's.
    if (c.tcp) opts.socket.clear();
    auto d = MustStart(opts);
    ASSERT_NE(d, nullptr);
    Record rec = ReadRecord(record_);

    ASSERT_GE(rec.args.size(), 3u);
    const std::string addr = rec.args[2];
    if (c.tcp) {
      EXPECT_THAT(addr, MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));
      EXPECT_EQ(d->Client().Base(), "http://" + addr + "/");
      EXPECT_EQ(d->Client().Socket(), "");
    } else {
      EXPECT_EQ(addr, "unix://" + opts.socket);
      EXPECT_EQ(d->Client().Socket(), opts.socket);
    }
    // The matcher compares order and number, so a new argument needs a line here. "--rc-addr" and
    // its address must stay two separate words: a later start recognises a leftover daemon by this
    // form, and StaleTest shows that "--rc-addr=..." as one word is not taken for ours.
    std::vector<std::string> want = {"rcd",
                                     "--rc-addr",
                                     addr,
                                     "--config",
                                     opts.config_file,
                                     "--cache-dir",
                                     opts.cache_dir,
                                     "--log-level",
                                     "INFO",
                                     "--use-json-log=false",
                                     "--exclude",
                                     "/.file-segments/**",
                                     "--exclude",
                                     "/.zumro-trash/**",
                                     "--exclude",
                                     "/.thumbnails/**"};
    if (c.log_file) {
      want.insert(want.end(), {"--log-file", opts.log_file, "--log-file-max-size", "10M",
                               "--log-file-max-backups", "5"});
    }
    if (*c.user_agent != '\0') want.insert(want.end(), {"--user-agent", c.user_agent});
    if (c.server_modtime) want.push_back("--use-server-modtime");
    EXPECT_THAT(rec.args, ElementsAreArray(want));

    // The inherited entries in their order, then the options' own, then the
    // credentials, then the transfers.
    std::vector<std::string> want_env = inherited;
    want_env.insert(want_env.end(), opts.env.begin(), opts.env.end());
    // The credentials are random, so they are picked out by position: right after the inherited
    // and the options' entries. The size check below keeps both indexes in range.
    const size_t creds_at = want_env.size();
    ASSERT_GE(rec.env.size(), creds_at + 2);
    const std::string user = rec.env[creds_at], pass = rec.env[creds_at + 1];
    // 48 hex digits are 24 bytes. They travel in the environment and not among the arguments,
    // which on Linux other users can normally list.
    EXPECT_THAT(user, MatchesRegex("RCLONE_RC_USER=[0-9a-f]{48}"));
    EXPECT_THAT(pass, MatchesRegex("RCLONE_RC_PASS=[0-9a-f]{48}"));
    want_env.push_back(user);
    want_env.push_back(pass);
    if (c.transfers > 0) want_env.push_back("RCLONE_TRANSFERS=" + std::to_string(c.transfers));
    EXPECT_THAT(rec.env, ElementsAreArray(want_env));
    // Skips "RCLONE_RC_USER=", which is 15 characters long, as is "RCLONE_RC_PASS=". What remains
    // is the bare value, so a user equal to a password would be noticed too.
    credentials.insert(user.substr(15));
    credentials.insert(pass.substr(15));

    // The client holds the same credentials: the fake checks every call.
    EXPECT_EQ(ResultText(d->Client().Version(base::Context::Background())), "ok");
    EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  }
  // Six cases with a user and a password each make 12 values; the set comes out smaller if one of
  // them is used twice.
  EXPECT_EQ(credentials.size(), 2 * std::size(cases)) << "credentials are fresh for every start";
}

TEST_F(DaemonTest, ProcessAttributes) {
  auto d = MustStart(FakeOptions("serve"));
  ASSERT_NE(d, nullptr);
  Record rec = ReadRecord(record_);
  EXPECT_EQ(rec.pid, d->Pid());
  EXPECT_EQ(rec.pgid, d->Pid()) << "a process group of its own";
  // The kernel sends this signal when the thread that created the process ends, so the daemon does
  // not outlive this program. The next test covers what that means for short-lived threads.
  EXPECT_EQ(rec.pdeathsig, SIGTERM);
  EXPECT_THAT(rec.stdio, ElementsAre("/dev/null", "/dev/null", "/dev/null"));
  // Done tells whether the daemon still runs. ExitErr can't, as it is empty both while the daemon
  // runs and after a clean exit.
  EXPECT_FALSE(d->Done().IsSet());
  EXPECT_EQ(d->ExitErr(), std::nullopt);
}

TEST_F(DaemonTest, OutlivesTheThreadThatStartedIt) {
  // The parent-death signal fires when the spawning thread ends: a daemon
  // started from a short-lived thread must keep running.
  std::shared_ptr<Daemon> d;
  // The join ends the starting thread before anything is checked, which is the moment a
  // parent-death signal tied to it would be sent.
  std::thread([&] { d = MustStart(FakeOptions("serve")); }).join();
  ASSERT_NE(d, nullptr);
  // Gives such a signal time to arrive and take effect; checking at once could pass by luck.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(d->Done().IsSet());
  EXPECT_EQ(ResultText(d->Client().Version(base::Context::Background())), "ok");
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
}

TEST_F(DaemonTest, PIDFileWhileRunning) {
  // With no bits masked, the 0600 below must come from the mode the file is created with. Under a
  // umask of 077 a mode of 0666 would end up as 0600 too and hide the difference.
  base::testing::UmaskScope umask(0);
  Options opts = FakeOptions("serve");
  opts.pid_file = dir_.Join("rclone.pid");
  auto d = MustStart(opts);
  ASSERT_NE(d, nullptr);
  // The file holds the bare number, without a line break.
  EXPECT_EQ(ReadFileOrEmpty(opts.pid_file), std::to_string(d->Pid()));
  EXPECT_EQ(base::testing::PermissionsOf(opts.pid_file), 0600);
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  EXPECT_TRUE(d->Done().IsSet());
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
}

TEST_F(DaemonTest, ExitDuringStartupFailsAtOnce) {
  struct Case {
    const char* code;
    bool log_file;
    std::string want;
  };
  // An exit with status 0 is a failure as well, since the daemon is gone before it answered. The
  // log file is mentioned only where one was set.
  const Case cases[] = {
      {"3", true,
       "rclone exited during startup: exit status 3 (see " + dir_.Join("rclone.log") + ")"},
      {"0", false, "rclone exited during startup: exit status 0"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(record_);
    Options opts = FakeOptions("exit", {std::string("ZUMRO_FAKE_EXIT_CODE=") + c.code});
    if (c.log_file) opts.log_file = dir_.Join("rclone.log");
    opts.pid_file = dir_.Join("rclone.pid");
    const auto began = SteadyClock::now();
    auto d = Start(base::Context::Background(), opts);  // the default 30 s to become ready
    // Far below the 30 s allowed for becoming ready, so the exit itself must have ended the wait.
    EXPECT_LT(SteadyClock::now() - began, 5s);
    EXPECT_EQ(ResultText(d), c.want);
    EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
  }
}

TEST_F(DaemonTest, NeverReadyIsKilled) {
  Options opts = FakeOptions("hang");
  opts.pid_file = dir_.Join("rclone.pid");
  DaemonLimits limits = Quick();
  limits.ready = 700ms;
  const auto began = SteadyClock::now();
  auto d = Start(base::Context::Background(), opts, limits);
  EXPECT_GE(SteadyClock::now() - began, 700ms);
  // Only the beginning is compared; what follows the colon is left open.
  EXPECT_THAT(ResultText(d), StartsWith("rclone did not become ready: "));
  const Record rec = ReadRecord(record_);
  ASSERT_GT(rec.pid, 0);
  EXPECT_FALSE(base::testing::ProcessRunning(rec.pid));
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
}

TEST_F(DaemonTest, CallerContextEndingDuringStartupKills) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 400ms);
  // The daemon's own limit of 10 s is far off, so it is the caller's 400 ms that end the start,
  // and the error must still be recognisable as that deadline.
  auto d = Start(ctx, FakeOptions("hang"), Quick());
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::kErrDeadlineExceeded)) << d.error().Text();
  const Record rec = ReadRecord(record_);
  ASSERT_GT(rec.pid, 0);
  EXPECT_FALSE(base::testing::ProcessRunning(rec.pid));
}

// Runs fn on a thread of its own; a wait that never ends is reported and
// ends the test program, which could not join that thread.
void WithinTenSeconds(const char* what, std::function<void()> fn) {
  // The future returned by std::async waits for its thread when destroyed, so even leaving this
  // function after a reported failure would hang. abort ends the program without running that
  // destructor.
  auto finished = std::async(std::launch::async, std::move(fn));
  if (finished.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: deadlocked\n", what);
    std::abort();
  }
}

TEST_F(DaemonTest, DeadlinePassingWhileTheTimerThreadIsLate) {
  // The caller's deadline passes while the timer thread, which normally ends
  // the context, is busy; the daemon's own waits then find it passed.
  {
    const auto now = SteadyClock::now();
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), now + 300ms);
    // Occupies the timer thread from 250 ms to about 1250 ms, so the deadline at 300 ms falls
    // inside that time and nothing marks the context as ended when it is due.
    base::Registration busy = base::RunAt(now + 250ms, [] { std::this_thread::sleep_for(1s); });
    // ctx is a structured binding, which not all compilers let a lambda capture by reference; the
    // named capture takes a copy instead.
    WithinTenSeconds("Start", [&, ctx = ctx] {
      auto d = Start(ctx, FakeOptions("hang"), Quick());
      ASSERT_FALSE(d);
      EXPECT_TRUE(base::Is(d.error(), base::kErrDeadlineExceeded)) << d.error().Text();
    });
  }
  {
    DaemonLimits limits = Quick();
    limits.stop_grace = 400ms;
    // The fake ignores both the quit call and SIGTERM, so Stop has to go through its waits up to
    // the kill while the context's end is overdue. It still reports "ok", as the unmount itself
    // worked.
    auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_QUIT=ignore", "ZUMRO_FAKE_IGNORE_TERM=1"}),
                       limits);
    ASSERT_NE(d, nullptr);
    const auto now = SteadyClock::now();
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), now + 300ms);
    base::Registration busy = base::RunAt(now + 250ms, [] { std::this_thread::sleep_for(1s); });
    WithinTenSeconds("Stop", [&, ctx = ctx] { EXPECT_EQ(ResultText(d->Stop(ctx)), "ok"); });
    EXPECT_TRUE(d->Done().IsSet());
  }
}

TEST_F(DaemonTest, ProgramThatCannotStart) {
  Options opts = FakeOptions("serve");
  opts.binary = dir_.Join("missing");
  opts.pid_file = dir_.Join("rclone.pid");
  // The failure comes from creating the process, before there is an id to write, so no process-id
  // file may appear.
  EXPECT_EQ(ResultText(Start(base::Context::Background(), opts)),
            "start rclone: fork/exec " + opts.binary + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
}

TEST_F(DaemonTest, WaitsForALateAnswer) {
  const auto began = SteadyClock::now();
  auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_LISTEN_DELAY_MS=700"}));
  ASSERT_NE(d, nullptr);
  EXPECT_GE(SteadyClock::now() - began, 700ms);
  // One recorded call although the start took at least 700 ms: attempts made before the fake
  // listened never reached it, and the first answer is enough.
  EXPECT_EQ(Lines(calls_), std::vector<std::string>{"core/version"});
}

// Launch returns with the process running and asks it nothing; WaitReady
// then waits for its answer, and the daemon stops as one of Start does.
TEST_F(DaemonTest, LaunchThenWaitReady) {
  // The delay keeps the fake from listening for a while, so Launch returning "ok" can't depend on
  // an answer.
  Options opts = FakeOptions("serve", {"ZUMRO_FAKE_LISTEN_DELAY_MS=300"});
  opts.pid_file = dir_.Join("rclone.pid");
  auto d = Launch(opts, Quick());
  ASSERT_EQ(ResultText(d), "ok");
  EXPECT_TRUE(base::testing::ProcessRunning((*d)->Pid()));
  EXPECT_TRUE(Lines(calls_).empty());
  EXPECT_EQ(ResultText((*d)->WaitReady(base::Context::Background())), "ok");
  EXPECT_EQ(ResultText((*d)->Stop(base::Context::Background())), "ok");
  EXPECT_THAT(Lines(calls_), ElementsAre("core/version", "mount/unmountall"));
  EXPECT_EQ((*d)->ExitErr(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
}

// A wait the caller gives up leaves the process to the caller; one that has
// never answered has mounted nothing, so Stop ends it with SIGTERM at once,
// without a call (rclone would not answer one) or the grace for its exit.
TEST_F(DaemonTest, StopOfADaemonThatNeverAnsweredTerminatesIt) {
  DaemonLimits limits = Quick();
  // Longer than the 10 s that WithinTenSeconds allows, so a Stop that waited out the grace would
  // abort the test program.
  limits.stop_grace = 60s;
  auto d = Launch(FakeOptions("hang"), limits);
  ASSERT_EQ(ResultText(d), "ok");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::Status waited = (*d)->WaitReady(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::kErrDeadlineExceeded)) << waited.error().Text();
  EXPECT_TRUE(base::testing::ProcessRunning((*d)->Pid())) << "the caller decides";
  WithinTenSeconds("Stop",
                   [&] { EXPECT_EQ(ResultText((*d)->Stop(base::Context::Background())), "ok"); });
  EXPECT_TRUE((*d)->Done().IsSet());
  EXPECT_EQ((*d)->ExitErr(), std::nullopt) << "ended by the stop's SIGTERM: a clean exit";
  EXPECT_TRUE(Lines(calls_).empty());
}

TEST_F(DaemonTest, RemovesWhateverLiesAtTheSocket) {
  Options opts = FakeOptions("serve");
  // A plain file at that path would make binding the socket fail because the address is in use, so
  // the start succeeding is proof enough that it was removed.
  WriteFileOrDie(opts.socket, "left over");
  auto d = MustStart(opts);
  ASSERT_NE(d, nullptr);
}

TEST_F(DaemonTest, StopUnmountsTerminatesAndWaits) {
  Options opts = FakeOptions("serve");
  opts.pid_file = dir_.Join("rclone.pid");
  auto d = MustStart(opts);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  EXPECT_TRUE(d->Done().IsSet());
  EXPECT_EQ(d->ExitErr(), std::nullopt) << "ended by the stop's SIGTERM: a clean exit";
  // After an unmount that worked there is no core/quit in the list: the process is ended by the
  // signal alone.
  EXPECT_THAT(Lines(calls_), ElementsAre("core/version", "mount/unmountall"));
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
  EXPECT_FALSE(base::testing::ProcessRunning(d->Pid()));
}

TEST_F(DaemonTest, StopReturnsTheUnmountErrorAfterTheExit) {
  auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_UNMOUNT=fail"}));
  ASSERT_NE(d, nullptr);
  // The failed unmount does not keep the daemon alive: Stop still sees the process end and then
  // hands the error back. Here the exit is asked for with core/quit, where a clean unmount leads
  // to SIGTERM.
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())),
            "rclone mount/unmountall: unmount failed");
  EXPECT_TRUE(d->Done().IsSet());
  // Not busy: no second try; what is still mounted is asked for.
  EXPECT_THAT(Lines(calls_),
              ElementsAre("core/version", "mount/unmountall", "mount/listmounts", "core/quit"));
}

// A program that had a file open there a moment ago: tried again, and the
// stop reports the unmount that did happen.
TEST_F(DaemonTest, StopTriesABusyUnmountAgain) {
  // The first two unmounts are answered as busy and the third succeeds, which makes three unmount
  // calls in the list and no error in the result.
  auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_UNMOUNT=busy-twice"}));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  // Unmounted in the end: ended by SIGTERM, no quit call.
  EXPECT_THAT(Lines(calls_), ElementsAre("core/version", "mount/unmountall", "mount/unmountall",
                                         "mount/unmountall"));
}

TEST_F(DaemonTest, StopKillsADaemonThatStays) {
  // With the quit call and SIGTERM both ignored, SIGKILL is what remains, and it can't be ignored.
  auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_QUIT=ignore", "ZUMRO_FAKE_IGNORE_TERM=1"}));
  ASSERT_NE(d, nullptr);
  // Two overlapping stops both return after the same exit.
  base::Status other;
  const auto began = SteadyClock::now();
  // The thread writes to other, which is read only after the join, so no lock is needed.
  std::thread second([&] { other = d->Stop(base::Context::Background()); });
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  second.join();
  EXPECT_EQ(ResultText(other), "ok");
  // The kill may not come before the grace of 600 ms has passed.
  EXPECT_GE(SteadyClock::now() - began, 600ms);
  EXPECT_TRUE(d->Done().IsSet());
  // A kill after the grace counts as an error, unlike an end by the stop's own SIGTERM, which
  // leaves ExitErr empty.
  ASSERT_TRUE(d->ExitErr().has_value());
  EXPECT_EQ(d->ExitErr()->Text(), "signal: killed");
}

TEST_F(DaemonTest, StopEndsEarlyWhenTheCallerGivesUp) {
  DaemonLimits limits = Quick();
  limits.stop_grace = 30s;
  auto d = MustStart(FakeOptions("serve", {"ZUMRO_FAKE_QUIT=ignore", "ZUMRO_FAKE_IGNORE_TERM=1"}),
                     limits);
  ASSERT_NE(d, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 400ms);
  const auto began = SteadyClock::now();
  // The caller's 400 ms shorten the 30 s grace but do not abandon the process: Stop kills it,
  // waits for its end and returns "ok".
  EXPECT_EQ(ResultText(d->Stop(ctx)), "ok");
  EXPECT_LT(SteadyClock::now() - began, 5s);
  EXPECT_TRUE(d->Done().IsSet());
}

TEST_F(DaemonTest, StopOfAnExitedDaemonReturnsAtOnce) {
  auto d = MustStart(FakeOptions("serve"));
  ASSERT_NE(d, nullptr);
  d->Kill();
  // Kill only sends the signal as far as this test relies on it, so the exit is awaited before its
  // cause is read.
  ASSERT_TRUE(d->Done().WaitFor(base::Context::Background(), 5s));
  ASSERT_TRUE(d->ExitErr().has_value());
  EXPECT_EQ(d->ExitErr()->Text(), "signal: killed");
  const auto began = SteadyClock::now();
  EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  EXPECT_LT(SteadyClock::now() - began, Quick().stop_grace) << "waited for an exit that had come";
  // The one call is from the start: a daemon that has exited is not asked to unmount.
  EXPECT_THAT(Lines(calls_), ElementsAre("core/version"));
  d->Kill();  // nothing left to signal
}

TEST_F(DaemonTest, ExitOnItsOwnIsSeen) {
  auto d = MustStart(FakeOptions("serve"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ResultText(d->Client().Quit(base::Context::Background())), "ok");
  // Stop is not called here, so the daemon's end must be noticed by its own watching.
  ASSERT_TRUE(d->Done().WaitFor(base::Context::Background(), 5s));
  EXPECT_EQ(d->ExitErr(), std::nullopt);
}

TEST_F(DaemonTest, DroppingARunningDaemonKillsIt) {
  auto d = MustStart(FakeOptions("serve"));
  ASSERT_NE(d, nullptr);
  // Taken beforehand, as the daemon object is gone after the reset.
  const pid_t pid = d->Pid();
  // This is the last reference, so the destructor runs here. The process must be gone when it
  // returns, since the check that follows does not wait.
  d.reset();
  EXPECT_FALSE(base::testing::ProcessRunning(pid));
}

// ---------------------------------------------------------------------------
// A daemon left by an earlier run

// A process of the test's own, waited for on a thread as soon as it ends.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
        const std::string& record) {
    base::SpawnOptions so;
    so.argv = std::move(argv);
    // The program and argv are set apart, so a test can run a file of another name whose first
    // argument still claims to be "rclone".
    so.path = program;
    so.env = std::move(env);
    so.env.push_back("ZUMRO_FAKE_RECORD=" + record);
    // Keeps the child from outliving the test program, even one that ignores SIGTERM.
    so.parent_death_signal = SIGKILL;
    auto p = base::Spawn(so);
    EXPECT_EQ(ResultText(p), "ok");
    // pid_ then stays -1 and no waiter runs. Tests check for a positive id before they go on.
    if (!p) return;
    pid_ = p->Pid();
    // A process that has ended stays a zombie until its parent waits for it, and its id stays
    // taken. Waiting here at once lets a daemon that is being started see the id disappear.
    waiter_ = std::jthread([this, p = std::move(*p)]() mutable {
      auto st = p.Wait();
      std::lock_guard lock(mu_);
      if (st) status_ = *st;
      ended_ = true;
    });
    // Its signal dispositions are set once the record is there.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(record); }, 5s));
  }
  ~Child() {
    // kill with -1 would signal every process this user may signal, so a failed spawn must be left
    // out. After the child has ended and been waited for, its id may belong to another process.
    if (pid_ > 0 && !Ended()) ::kill(pid_, SIGKILL);
  }

  pid_t Pid() const { return pid_; }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int Signal() const {
    std::lock_guard lock(mu_);
    return status_.signal;
  }

 private:
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  bool ended_ = false;
  base::ExitStatus status_;
  // Declared last, so it is destroyed first: its destructor joins the thread while the mutex and
  // the fields that the thread writes still exist.
  std::jthread waiter_;
};

class StaleTest : public DaemonTest {
 protected:
  // A copy of the fake named rclone, so that the system takes it for one.
  std::string RcloneNamedFake() {
    const std::string path = dir_.Join("rclone");
    // The test program acts as the fake when ZUMRO_FAKE_RCLONE is set. A hard link is tried first
    // and a copy is made where linking fails, for instance across file systems. A symbolic link
    // would not do, because Linux reports a running program by the file that the link leads to.
    if (!std::filesystem::exists(path) && ::link(SelfExe().c_str(), path.c_str()) != 0) {
      std::filesystem::copy_file(SelfExe(), path);
    }
    return path;
  }

  // Starts a daemon with a process-id file holding content; the new
  // daemon's id must then be in it.
  void StartOver(const std::string& content, const DaemonLimits& limits = Quick()) {
    Options opts = FakeOptions("serve");
    opts.pid_file = dir_.Join("rclone.pid");
    WriteFileOrDie(opts.pid_file, content);
    auto d = MustStart(opts, limits);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ReadFileOrEmpty(opts.pid_file), std::to_string(d->Pid()));
    EXPECT_EQ(ResultText(d->Stop(base::Context::Background())), "ok");
  }

  const std::string stale_record_ = dir_.Join("stale-record");
};

TEST_F(StaleTest, TextThatIsNoProcessIdIsRemoved) {
  // None of these may be used as a process id. 0 and -7 would address process groups if passed to
  // kill, "12x" only begins with a number, and 99999999999 does not fit into a 32-bit id.
  for (const char* content : {"", "garbage", "0", "-7", "12x", "  \n", "99999999999"}) {
    SCOPED_TRACE(content);
    StartOver(content);
  }
}

TEST_F(StaleTest, ProcessesThatAreNotOurDaemonAreLeftAlone) {
  const std::string sock_addr = "unix://" + dir_.Join("rc.sock");
  struct Case {
    const char* name;
    bool rclone_named;
    std::vector<std::string> argv;
  };
  // Each case departs in one point from what marks our daemon: a program file named rclone, the
  // word "rcd", and "--rc-addr" followed by exactly our address. A process id may have been given
  // to some other process since it was written, so all of these must match before a signal is
  // sent.
  const Case cases[] = {
      {"program not named rclone", false, {"rclone", "rcd", "--rc-addr", sock_addr}},
      {"rclone that is no daemon", true, {"rclone", "mount", "--rc-addr", sock_addr}},
      {"rclone daemon of another address",
       true,
       {"rclone", "rcd", "--rc-addr", "unix://" + dir_.Join("other.sock")}},
      {"rclone daemon of the address as one word",
       true,
       {"rclone", "rcd", "--rc-addr=" + sock_addr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stale_record_);
    Child other(c.rclone_named ? RcloneNamedFake() : SelfExe(), c.argv, {"ZUMRO_FAKE_RCLONE=hang"},
                stale_record_);
    ASSERT_GT(other.Pid(), 0);
    StartOver(std::to_string(other.Pid()));
    // A signal sent by mistake needs a moment to take effect; this fake does not ignore SIGTERM
    // and would end.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(other.Ended());
  }
}

TEST_F(StaleTest, OurDaemonIsEnded) {
  struct Case {
    const char* name;
    bool ignore_term;
    bool delete_program;
    int want_signal;
  };
  // Linux marks the path of a running program whose file was removed, for example by an upgrade,
  // as deleted; the process must still be recognised.
  const Case cases[] = {
      {"stops on SIGTERM", false, false, SIGTERM},
      {"program file deleted", false, true, SIGTERM},
      {"ignores SIGTERM", true, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(stale_record_);
    std::vector<std::string> env = {"ZUMRO_FAKE_RCLONE=hang"};
    if (c.ignore_term) env.push_back("ZUMRO_FAKE_IGNORE_TERM=1");
    Child stale(RcloneNamedFake(),
                {"rclone", "rcd", "--rc-addr", "unix://" + dir_.Join("rc.sock"), "--config", "x"},
                env, stale_record_);
    ASSERT_GT(stale.Pid(), 0);
    // Returns the path of the file that is already there, which is then removed. The next case's
    // call finds it missing and makes it again.
    if (c.delete_program) std::filesystem::remove(RcloneNamedFake());

    // A grace far longer than the start takes shows a start that did not
    // wait it out.
    DaemonLimits limits = Quick();
    // The case that ignores SIGTERM keeps the 600 ms of Quick, because that grace has to run out
    // before SIGKILL is sent.
    if (!c.ignore_term) limits.stale_grace = 60s;
    const auto began = SteadyClock::now();
    // The line break after the id must be accepted, though the daemon itself writes none.
    StartOver(std::to_string(stale.Pid()) + "\n", limits);
    const auto took = SteadyClock::now() - began;
    // The child's end is noted by its waiting thread, which can lag a little behind the start that
    // saw the process go.
    ASSERT_TRUE(Eventually([&] { return stale.Ended(); }, 5s));
    EXPECT_EQ(stale.Signal(), c.want_signal);
    if (c.ignore_term) {
      EXPECT_GE(took, limits.stale_grace);
    } else {
      EXPECT_LT(took, limits.stale_grace) << "ends as soon as the process is gone";
    }
  }
}

// ---------------------------------------------------------------------------
// The daemon, against the real rclone under the compatibility layer

#ifdef ZUMRO_HAVE_RCLONE_COMPAT

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without rclone reports
    // a skip and not a failure.
    if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "no rclone installed";
  }

  Options RealOptions() {
    Options o;
    o.binary = testbed::kRcloneCompatPath;
    o.config_file = dir_.Join("rclone.conf");
    o.cache_dir = dir_.Join("vfs");
    o.log_file = dir_.Join("rclone.log");
    o.socket = dir_.Join("rc.sock");
    o.pid_file = dir_.Join("rclone.pid");
    o.user_agent = "RoverEvodo/test";
    // The config file exists but is empty: these tests start and stop the daemon without using a
    // remote.
    WriteFileOrDie(o.config_file, "");
    return o;
  }

  TempDir dir_{"zumro-realrc-"};
};

TEST_F(RealDaemonTest, VersionOfTheLayer) {
  auto version = BinaryVersion(base::Context::Background(), testbed::kRcloneCompatPath);
  ASSERT_EQ(ResultText(version), "ok");
  EXPECT_TRUE(VersionAtLeast(*version, kMinVersion)) << *version;
}

TEST_F(RealDaemonTest, StartAnswersAndStopEnds) {
  Options opts = RealOptions();
  auto d = Start(base::Context::Background(), opts);
  // Adds rclone's own log to the failure message, as the temporary folder is gone after the test.
  ASSERT_EQ(ResultText(d), "ok") << ReadFileOrEmpty(opts.log_file);
  auto version = (*d)->Client().Version(base::Context::Background());
  ASSERT_EQ(ResultText(version), "ok");
  // The running daemon reports its version with a leading "v", whereas BinaryVersion returns the
  // numbers alone. A newer release line under the layer needs a change here.
  EXPECT_THAT(*version, StartsWith("v1.71"));
  EXPECT_EQ(ReadFileOrEmpty(opts.pid_file), std::to_string((*d)->Pid()));

  EXPECT_EQ(ResultText((*d)->Stop(base::Context::Background())), "ok");
  EXPECT_TRUE((*d)->Done().IsSet());
  EXPECT_FALSE(std::filesystem::exists(opts.pid_file));
  EXPECT_FALSE(base::testing::ProcessRunning((*d)->Pid()));

  const auto began = SteadyClock::now();
  // A second Stop on a daemon that has ended is allowed and returns at once. The bound is the
  // default grace, because this daemon was started with the default limits.
  EXPECT_EQ(ResultText((*d)->Stop(base::Context::Background())), "ok");
  EXPECT_LT(SteadyClock::now() - began, DaemonLimits{}.stop_grace) << "waited for an exit that had come";
}

#endif  // ZUMRO_HAVE_RCLONE_COMPAT

}  // namespace
}  // namespace zumro::rclone
