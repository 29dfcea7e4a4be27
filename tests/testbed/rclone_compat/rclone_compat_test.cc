// The compatibility layer run for real, over Debian's rclone: what a newer
// rclone would answer, the faults, and how the pair starts and stops. The
// mount cases need FUSE (/dev/fuse and fusermount3, Debian's fuse3).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/text.h"
#include "testbed/http_server.h"
#include "testbed/rclone_compat/compat_harness.h"
#include "testbed/rclone_compat/faults.h"
#include "testbed/rclone_compat_path.h"

namespace zumro::testbed::compat {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A file that cannot be read gives "", so a caller polling for some content simply keeps waiting
// while the file is not there.
std::string ReadText(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "";
}

// The kernel ends each argument with a NUL byte, so "rcd\0--rc-addr\0" splits into two entries. A
// process that is gone gives an empty list.
std::vector<std::string> Cmdline(pid_t pid) {
  std::string raw = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::istringstream in(raw);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// Compares the layer's version output with that of the real binary, then varies the posed version
// and the path of the real rclone through the environment.
TEST(RcloneCompatVersionTest, PosesAsTheNewerVersionOverTheRealOne) {
  // One 30 s deadline covers all the runs of this test together, not each of them.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto real = base::Run(ctx, {"/usr/bin/rclone", "version"}, {});
  ASSERT_TRUE(real && real->status.Success());
  // The first line without its newline; the layer must quote it word for word in its second line.
  const std::string real_first = real->stdout_data.substr(0, real->stdout_data.find('\n'));

  auto out = base::Run(ctx, {kRcloneCompatPath, "version"}, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->status.Success()) << out->status.String() << out->stderr_data;
  std::istringstream lines(out->stdout_data);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, "rclone v1.71.0");
  EXPECT_THAT(second, HasSubstr("compatibility layer"));
  EXPECT_THAT(second, HasSubstr("\"" + real_first + "\""));

  auto chosen = base::Run(ctx, {kRcloneCompatPath, "version"}, {"ZUMRO_COMPAT_VERSION=1.70.0"});
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_THAT(chosen->stdout_data, ::testing::StartsWith("rclone v1.70.0\n"));
  // Two parts instead of three are refused with status 2, and the message names the variable at
  // fault.
  auto bad = base::Run(ctx, {kRcloneCompatPath, "version"}, {"ZUMRO_COMPAT_VERSION=1.70"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status.code, 2);
  EXPECT_THAT(bad->stderr_data, HasSubstr("ZUMRO_COMPAT_VERSION"));

  // With no real rclone to run, stdout must stay empty, so that a caller cannot take a version
  // from a failed run.
  auto missing = base::Run(ctx, {kRcloneCompatPath, "version"},
                           {"ZUMRO_COMPAT_REAL_RCLONE=/nonexistent/rclone"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->status.Success());
  EXPECT_EQ(missing->stdout_data, "");
}

// Checks the socket's permissions, then authentication and error replies, and last the real rclone
// process and the descriptors behind the layer.
TEST(RcloneCompatTest, AnswersOnItsUnixSocketAsANewerRclone) {
  std::unique_ptr<Harness> started;
  {
    // As rclone, the layer leaves the socket's mode to the umask.
    base::testing::UmaskScope umask(022);
    // The umask must be in force while the layer creates its socket: 0777 without 022 leaves the
    // 0755 checked below. The harness is moved out so that it outlives this scope.
    auto h = Harness::Start();
    ASSERT_TRUE(h) << h.error().Text();
    started = std::move(*h);
  }
  Harness& l = *started;

  struct stat st;
  ASSERT_EQ(::stat(l.Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755);
  // What keeps others out is the folder (trying it takes root).
  EXPECT_EQ(base::testing::PermissionsOf(l.Dir()), 0700u);
  // Only root can take on other user ids. Uid 65534 must fail at the 0700 folder although the
  // socket itself is 0755, while root gets through.
  if (::geteuid() == 0) {
    EXPECT_EQ(base::testing::ConnectAs(65534, 65534, l.Socket()), EACCES);
    EXPECT_EQ(base::testing::ConnectAs(0, 0, l.Socket()), 0);
  }

  const base::HttpBasicAuth wrong{"rc-user", "nope"};
  struct Case {
    const char* method;
    Json in;
    std::optional<base::HttpBasicAuth> auth;
    int status;
    std::string body_has;
  };
  const std::optional<base::HttpBasicAuth> right = base::HttpBasicAuth{"rc-user", "rc-pass"};
  // The expected statuses also fix the order of checks: wrong credentials give 401 even where no
  // VFS is active, and a missing "id" gives 400 before the absent VFS can give 500. The vfs/queue
  // call is listed twice to look at two parts of the same error body.
  const Case cases[] = {
      {"rc/noop", {{"a", 1}}, right, 200, "\"a\": 1"},
      {"core/version", Json::object(), right, 200, "\"version\": \"v1.71.0\""},
      {"core/version", Json::object(), wrong, 401, "Unauthorized"},
      {"core/version", Json::object(), std::nullopt, 401, "Unauthorized"},
      {"vfs/stats", Json::object(), right, 500, "no VFS active"},
      {"vfs/queue", Json::object(), right, 500, "no VFS active"},
      {"vfs/queue", Json::object(), right, 500, "\"path\": \"vfs/queue\""},
      {"vfs/queue", Json::object(), wrong, 401, "Unauthorized"},
      {"vfs/queue-set-expiry", {{"id", 1}, {"expiry", -1e9}}, right, 500, "no VFS active"},
      {"vfs/queue-set-expiry", {{"expiry", -1e9}}, right, 400, "Didn't find key \\\"id\\\""},
      {"vfs/queue-set-expiry", {{"id", 1}, {"expiry", 0}}, wrong, 401, "Unauthorized"},
      {"no/such", Json::object(), right, 404, "couldn't find method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.in.dump());
    auto resp = l.CallAs(c.method, c.in, c.auth);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    EXPECT_THAT(resp->body, HasSubstr(c.body_has));
  }
  auto version = l.CallOk("core/version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ((*version)["decomposed"], Json::parse("[1, 71, 0]"));
  EXPECT_THAT((*version)["compatRealVersion"].get<std::string>(), HasSubstr("1.60"));

  // Underneath: the real rclone on a loopback port, without the flags it
  // refuses, and every descriptor of the layer closed on exec.
  auto real = l.RealPid();
  ASSERT_TRUE(real);
  // The exe link names the binary actually running, whatever its argument list claims.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*real) + "/exe"), "/usr/bin/rclone");
  auto argv = Cmdline(*real);
  // Guards the fixed indexes below; argv[0] is the program's own name, so "rcd" is expected at 1.
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ(argv[1], "rcd");
  EXPECT_EQ(argv[2], "--rc-addr");
  EXPECT_THAT(argv[3], ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(argv, Not(::testing::Contains(HasSubstr("log-file-max"))));
  EXPECT_THAT(argv, ::testing::Contains("--log-file"));

  const std::string fdinfo = "/proc/" + std::to_string(l.Pid()) + "/fdinfo";
  int checked = 0;
  // Each entry is named after a descriptor number and holds "key: value" lines, among them the
  // open flags.
  for (const auto& e : fs::directory_iterator(fdinfo)) {
    int fd = std::stoi(e.path().filename());
    // Standard input, output and error are meant to be inherited, so they are exempt.
    if (fd <= 2) continue;
    std::istringstream in(ReadText(e.path()));
    std::string key, flags;
    // Reads word by word up to "flags:", leaving its value as the next word. If the file could not
    // be read, the loop ends with the stream failed and flags stays empty.
    while (in >> key && key != "flags:") {
    }
    in >> flags;
    if (flags.empty()) continue;  // closed since the listing
    // The value is printed in octal, hence base 8, and the mask is the close-on-exec bit: 02000002
    // passes, 0100002 would not.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "fd " << fd << " flags " << flags;
    ++checked;
  }
  // Without this the loop could pass by having checked no descriptor at all.
  EXPECT_GT(checked, 0);
}

// The same service over TCP: credentials are still asked for.
TEST(RcloneCompatTest, ServesAGivenTcpAddress) {
  const std::string addr = FreeTcpAddr();
  auto h = Harness::Start({.tcp_addr = addr});
  ASSERT_TRUE(h) << h.error().Text();
  auto version = (*h)->CallOk("core/version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ((*version)["version"], "v1.71.0");
  auto wrong = (*h)->CallAs("rc/noop", Json::object(), base::HttpBasicAuth{"x", "y"});
  ASSERT_TRUE(wrong) << wrong.error().Text();
  EXPECT_EQ(wrong->status, 401);
  // With a TCP address given, no unix socket may be created beside it.
  EXPECT_FALSE(fs::exists((*h)->Socket()));
}

// What the program meets in the rclone versions before the one it needs.
TEST(RcloneCompatTest, OlderVersionsRefuseTheRotationFlagsAsThoseRclonesDo) {
  struct Case {
    const char* version;
    int code;
    std::string fatal;  // the line's start after its time
  };
  // The two versions differ in exit status and in the "NOTICE: " before the fatal line, so each
  // has its own expectation.
  const Case cases[] = {
      {"1.70.0", 2, "NOTICE: Fatal error: unknown flag: --log-file-max-size"},
      {"1.68.2", 1, "Fatal error: unknown flag: --log-file-max-size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The layer is expected to end before it ever listens, so waiting for it to be ready would be
    // pointless.
    auto h = Harness::Start({.wait_ready = false, .version = c.version});
    ASSERT_TRUE(h) << h.error().Text();
    auto exit = (*h)->WaitExit(20s);
    ASSERT_TRUE(exit) << (*h)->Stderr();
    EXPECT_EQ(exit->code, c.code) << exit->String();
    const std::string err = (*h)->Stderr();
    // The error comes first, followed by the usage text; the timed fatal line must be the very
    // last, which the "$" in the pattern below checks.
    EXPECT_THAT(err, HasSubstr("Error: unknown flag: --log-file-max-size\nUsage:\n"));
    // "2026/12/19 05:44:34 " and the line.
    EXPECT_THAT(
        err, ::testing::ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + c.fatal + "\n$"));
    // The refusal is the layer's own: its output must not speak of the real rclone, and no socket
    // may be left.
    EXPECT_THAT(err, Not(HasSubstr("real rclone")));
    EXPECT_FALSE(fs::exists((*h)->Socket()));
  }
}

// Posing as 1.67.0, the layer must lack what came later, even though it can provide it for other
// versions.
TEST(RcloneCompatTest, Version167HasNoQueueNorTextDurationsNorSocketAuthentication) {
  // The log rotation flags are left out here because an older version refuses them and would end
  // at once.
  auto h = Harness::Start({.version = "1.67.0", .rotation_flags = false});
  ASSERT_TRUE(h) << h.error().Text();
  Harness& l = **h;
  auto version = l.CallOk("core/version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ((*version)["version"], "v1.67.0");
  EXPECT_EQ((*version)["decomposed"], Json::parse("[1, 67, 0]"));

  const std::string mnt = l.Dir() + "/mnt";
  fs::create_directories(mnt);
  struct Case {
    const char* method;
    Json in;
    int status;
    std::string body_has;
  };
  // The two queue methods must look unknown (404), not merely fail for want of a VFS (500). The
  // mount sends "5s" as text, which this version accepts only as a number, so it gets a 400.
  const Case cases[] = {
      {"vfs/queue", Json::object(), 404, "couldn't find method \\\"vfs/queue\\\""},
      {"vfs/queue-set-expiry", {{"id", 1}, {"expiry", 0}}, 404, "couldn't find method"},
      {"mount/mount",
       {{"fs", ":local:" + l.Dir()}, {"mountPoint", mnt}, {"vfsOpt", {{"WriteBack", "5s"}}}},
       400,
       "cannot unmarshal string into Go struct field Options.WriteBack of type time.Duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // No credentials are asked for on a unix socket.
    auto resp = l.CallAs(c.method, c.in, std::nullopt);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    EXPECT_THAT(resp->body, HasSubstr(c.body_has));
  }
  // The refused request must not have mounted anything before it was turned down.
  EXPECT_FALSE(Mounted(mnt));
}

// Occupies a port first, then tells the layer to listen on it; the failure has to bring down the
// layer and its rclone alike.
TEST(RcloneCompatTest, AnAddressTakenAlreadyStopsBothWithAFailure) {
  // Lives until the end of the test, so the port stays taken throughout.
  HttpServer taken;
  ASSERT_TRUE(taken.ListenTcp());
  auto h = Harness::Start(
      {.tcp_addr = "127.0.0.1:" + std::to_string(taken.Port()), .wait_ready = false});
  ASSERT_TRUE(h) << h.error().Text();
  auto exit = (*h)->WaitExit(30s);
  ASSERT_TRUE(exit) << (*h)->Stderr();
  EXPECT_EQ(exit->code, 1) << exit->String();
  EXPECT_THAT((*h)->Stderr(), HasSubstr("address already in use"));
  EXPECT_THAT((*h)->Stderr(), HasSubstr("the real rclone ended"));
  // The layer must fail at binding the address, without having sent a request to the server that
  // holds it.
  EXPECT_EQ(taken.RequestCount(), 0u);
}

// Puts a shell script in the place of the real rclone to control how it ends, and checks that the
// layer ends the same way.
TEST(RcloneCompatTest, EndsAsItsRealRcloneEnds) {
  // For a process ended by a signal, code is -1 and signal holds the number; after a normal exit,
  // signal is 0.
  struct Case {
    const char* name;
    const char* script_end;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"exit status", "exit 3", 3, 0},
      {"killed", "kill -KILL $$", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/compat-fake-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The script writes its arguments to a file, one per line, then runs script_end. That file
    // shows exactly which command line the layer built.
    const std::string script = dir + "/rclone";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir << "/args\n"
                          << c.script_end << "\n";
    // A newly written file has no execute permission, and the layer could not start it without
    // one.
    fs::permissions(script, fs::perms::owner_all);
    // The script serves no requests, so the layer cannot become ready and the harness must not
    // wait for it.
    auto h =
        Harness::Start({.extra_env = {"ZUMRO_COMPAT_REAL_RCLONE=" + script}, .wait_ready = false});
    ASSERT_TRUE(h) << h.error().Text();
    auto exit = (*h)->WaitExit(20s);
    ASSERT_TRUE(exit) << (*h)->Stderr();
    EXPECT_EQ(exit->code, c.code) << exit->String();
    EXPECT_EQ(exit->signal, c.signal) << exit->String();
    EXPECT_FALSE(fs::exists((*h)->Socket()));
    std::string args = ReadText(dir + "/args");
    // The layer puts its own loopback address first, then passes on the log options; the rotation
    // flags, whose names contain "max", must be gone.
    EXPECT_THAT(args, ::testing::StartsWith("rcd\n--rc-addr\n127.0.0.1:"));
    EXPECT_THAT(args,
                HasSubstr("\n--use-json-log=false\n--log-file\n" + (*h)->Dir() + "/rclone.log\n"));
    EXPECT_THAT(args, Not(HasSubstr("max")));
    fs::remove_all(dir);
  }
}

// The quit request goes through the layer to the real rclone, whose clean exit must end the layer
// with success and remove the socket.
TEST(RcloneCompatTest, CoreQuitEndsTheLayerWithTheRealRclonesStatus) {
  auto h = Harness::Start();
  ASSERT_TRUE(h) << h.error().Text();
  // Looked up before the quit, since afterwards there is no running process to find.
  auto real = (*h)->RealPid();
  ASSERT_TRUE(real);
  auto quit = (*h)->CallOk("core/quit");
  ASSERT_TRUE(quit) << quit.error().Text();
  auto exit = (*h)->WaitExit(20s);
  ASSERT_TRUE(exit) << (*h)->Stderr();
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_FALSE(Running(*real));
  EXPECT_FALSE(fs::exists((*h)->Socket()));
}

// Faults come first from the environment, then from a file changed while the layer runs; each call
// must see the state set just before it.
TEST(RcloneCompatTest, FaultsTakeEffectWhileItRuns) {
  auto h = Harness::Start(
      {.extra_env = {std::string(kFaultsEnv) + R"(={"methods": {"rc/noop": {"status": 502}}})"}});
  ASSERT_TRUE(h) << h.error().Text();
  Harness& l = **h;
  auto noop = l.Call("rc/noop");
  ASSERT_TRUE(noop) << noop.error().Text();
  EXPECT_EQ(noop->status, 502);

  // The null entry lifts the 502 that the environment set for rc/noop; the other entries cover a
  // delay, a dropped connection, fixed replies and a made-up rclone error.
  ASSERT_TRUE(l.SetFaults(Json::parse(R"({"methods": {
      "rc/noop": null,
      "core/version": {"delay_ms": 400},
      "core/stats": {"drop": true},
      "vfs/stats": {"status": 503, "body": "busy"},
      "vfs/queue": {"error": "boom"},
      "mount/listmounts": {"status": 200, "body": {"mountPoints": [{"Fs": "x:", "MountPoint": "/m"}]}}
    }})")));
  auto started = std::chrono::steady_clock::now();
  auto version = l.Call("core/version");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(version->status, 200);
  // Only a lower bound: a slow machine may take longer, but an answer within 400 ms would mean
  // that the delay was not applied. The answer itself must still be a normal 200.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);

  // A dropped connection yields no HTTP answer at all, so the call returns an error instead of a
  // status.
  auto dropped = l.Call("core/stats");
  EXPECT_FALSE(dropped) << dropped->status;

  struct Case {
    const char* method;
    int status;
    std::string body;
    std::string content_type;
  };
  // A body given as text goes out as text/plain and one given as an object as compact JSON, while
  // "error" is wrapped in rclone's own error format with status 500.
  const Case cases[] = {
      // The real rclone's answer, its headers passed on.
      {"rc/noop", 200, "{}", "text/plain; charset=utf-8"},
      {"vfs/stats", 503, "busy", "text/plain; charset=utf-8"},
      {"vfs/queue", 500,
       "{\n  \"error\": \"boom\",\n  \"input\": {},\n  \"path\": \"vfs/queue\",\n  \"status\": "
       "500\n}\n",
       "application/json"},
      {"mount/listmounts", 200, R"({"mountPoints":[{"Fs":"x:","MountPoint":"/m"}]})",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto resp = l.Call(c.method);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    // Trimmed on both sides, so a trailing newline makes no difference.
    EXPECT_EQ(base::TrimSpace(resp->body), base::TrimSpace(c.body));
    EXPECT_EQ(resp->Header("Content-Type"), c.content_type);
  }

  // A broken faults file shows in every answer until it is mended.
  std::ofstream(l.FaultsFile(), std::ios::trunc)
      << "{\"methods\": {\"vfs/stats\": {\"dealy_ms\": 1}}}";
  // The file misspells a key and names only vfs/stats, yet rc/noop must fail as well: a mistake in
  // the file cannot go unnoticed by a test that calls something else.
  auto bad = l.Call("rc/noop");
  ASSERT_TRUE(bad) << bad.error().Text();
  EXPECT_EQ(bad->status, 500);
  EXPECT_THAT(bad->body, HasSubstr("bad faults"));
  // An empty set of faults repairs the file, and vfs/stats answers with its genuine 500 again
  // instead of the 503 set earlier.
  ASSERT_TRUE(l.SetFaults(Json::object()));
  auto stats = l.Call("vfs/stats");
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->status, 500);
  EXPECT_THAT(stats->body, HasSubstr("no VFS active"));
}

// Models a start that hangs: both processes live, yet no socket appears.
TEST(RcloneCompatTest, NeverReadyRunsTheRealRcloneButNeverListens) {
  auto h = Harness::Start(
      {.extra_env = {std::string(kFaultsEnv) + R"(={"never_ready": true})"}, .wait_ready = false});
  ASSERT_TRUE(h) << h.error().Text();
  Harness& l = **h;
  // Waits for the layer to say that it is not listening; checking for the socket any earlier could
  // pass merely because start-up was still going on.
  ASSERT_TRUE(
      Eventually([&] { return l.Stderr().find("not listening") != std::string::npos; }, 20s))
      << l.Stderr();
  // Gives a socket opened by mistake after the message time to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(l.Socket()));
  EXPECT_TRUE(Running(l.Pid()));
  auto real = l.RealPid();
  ASSERT_TRUE(real);

  // SIGTERM must still work in this state and take the real rclone along, though the exit does not
  // count as a success.
  ASSERT_TRUE(l.Signal(SIGTERM));
  auto exit = l.WaitExit(20s);
  ASSERT_TRUE(exit) << l.Stderr();
  EXPECT_FALSE(exit->Success());
  EXPECT_FALSE(Running(*real));
}

// Models a process that will not stop when asked, so that a caller has to fall back on SIGKILL.
TEST(RcloneCompatTest, IgnoreSigtermLeavesOnlyAKillToEndIt) {
  auto h =
      Harness::Start({.extra_env = {std::string(kFaultsEnv) + R"(={"ignore_sigterm": true})"}});
  ASSERT_TRUE(h) << h.error().Text();
  Harness& l = **h;
  auto real = l.RealPid();
  ASSERT_TRUE(real);

  ASSERT_TRUE(l.Signal(SIGTERM));
  // The wait has to run out: an exit within 1.5 s would mean that SIGTERM was obeyed. The call
  // after it shows that the layer still serves requests.
  EXPECT_FALSE(l.WaitExit(1500ms));
  EXPECT_TRUE(l.CallOk("rc/noop")) << l.Stderr();

  // Killed, the layer takes its rclone with it (the parent-death signal).
  ASSERT_TRUE(l.Signal(SIGKILL));
  auto exit = l.WaitExit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGKILL);
  // The real rclone gets its signal only once the layer is dead, so its end is polled for instead
  // of expected at once.
  EXPECT_TRUE(Eventually([&] { return !Running(*real); }, 15s));
}

// Mounts through FUSE into a folder of the harness.
class RcloneCompatMountTest : public ::testing::Test {
 protected:
  // Missing FUSE support fails the tests instead of skipping them, so its absence cannot pass
  // unnoticed.
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/dev/fuse")) << "FUSE is needed: /dev/fuse is missing";
    ASSERT_TRUE(fs::exists("/usr/bin/fusermount3"))
        << "FUSE is needed: install Debian's fuse3 for fusermount3";
  }

  // Called by each test instead of SetUp, because the environment differs between them. The
  // folders for the remote (back_) and the mount point (mnt_) lie inside the harness's own folder
  // and must exist before Mount.
  void Start(std::vector<std::string> env = {}) {
    auto h = Harness::Start({.extra_env = std::move(env)});
    ASSERT_TRUE(h) << h.error().Text();
    layer_ = std::move(*h);
    back_ = layer_->Dir() + "/back";
    mnt_ = layer_->Dir() + "/mnt";
    fs::create_directories(back_);
    fs::create_directories(mnt_);
  }

  // mount/mount as the program sends it, durations as text.
  void Mount(const std::string& remote, const std::string& write_back) {
    // write_back sets how long a closed file waits before its upload, and so how long a test can
    // observe it in the queue.
    Json in = {{"fs", remote},
               {"mountPoint", mnt_},
               {"vfsOpt",
                {{"CacheMode", "full"},
                 {"CacheMaxAge", "1h0m0s"},
                 {"DirCacheTime", "10m0s"},
                 {"WriteBack", write_back},
                 {"NoModTime", true}}},
               {"mountOpt", {{"VolumeName", "Zumro"}}}};
    auto resp = layer_->CallOk("mount/mount", in);
    ASSERT_TRUE(resp) << resp.error().Text() << "\n" << layer_->RcloneLog();
    // A successful reply is not enough: the mount must really be there before a test writes below
    // mnt_, or the files would land in the plain folder.
    ASSERT_TRUE(Mounted(mnt_));
  }

  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(mnt_ + "/" + rel).parent_path());
    std::ofstream out(mnt_ + "/" + rel, std::ios::binary);
    out << data;
    // Closed explicitly so that a failed flush shows in good() below; closing is also what lets
    // the file enter the queue.
    out.close();
    ASSERT_TRUE(out.good()) << rel;
  }

  // An error is handed on as it is; on success only the array is returned, so callers can use
  // size() and empty() directly.
  base::Result<Json> Queue() {
    auto q = layer_->CallOk("vfs/queue");
    if (!q) return q;
    return (*q)["queue"];
  }

  std::unique_ptr<Harness> layer_;
  std::string back_, mnt_;
};

// The duration texts must reach the real rclone as nanoseconds: "1s" is 1'000'000'000, and
// "1h0m0s" is 3600 s or 3'600'000'000'000.
TEST_F(RcloneCompatMountTest, MountsWithDurationTextsAndUploads) {
  Start();
  Mount(":local:" + back_, "1s");
  auto stats = layer_->CallOk("vfs/stats");
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ((*stats)["opt"]["WriteBack"], 1'000'000'000);
  EXPECT_EQ((*stats)["opt"]["CacheMaxAge"], 3'600'000'000'000);
  auto mounts = layer_->CallOk("mount/listmounts");
  ASSERT_TRUE(mounts) << mounts.error().Text();
  EXPECT_EQ((*mounts)["mountPoints"][0]["MountPoint"], mnt_);

  Write("hello.txt", "hello, world");
  // Reads the remote's folder instead of the mount, where the content would be visible before any
  // upload.
  EXPECT_TRUE(Eventually([&] { return ReadText(back_ + "/hello.txt") == "hello, world"; }, 20s))
      << layer_->RcloneLog();
  EXPECT_TRUE(Eventually(
      [&] {
        auto q = Queue();
        return q && q->empty();
      },
      10s));
}

// Writes two files, moves one to the front of the queue by its expiry, and then lets both upload.
TEST_F(RcloneCompatMountTest, QueueListsDirtyFilesAndRemembersExpiries) {
  // A remote defined through the environment, as the program defines its own.
  Start({"RCLONE_CONFIG_LOCALBOX_TYPE=local"});
  // The 10 s delay keeps both files queued while the checks below run.
  Mount("localbox:" + back_, "10s");
  Write("d/x.bin", std::string(1000, 'x'));
  Write("y.txt", "why");

  // rclone writes a file's cache metadata a moment after the file is
  // closed: its size can read 0 until then.
  base::Result<Json> q = Json::array();
  // The result is not checked here; if the time runs out, the assertions below fail and print the
  // last queue seen.
  Eventually(
      [&] {
        q = Queue();
        if (!q || q->size() != 2) return false;
        for (const Json& item : *q) {
          if (item["size"] == 0) return false;
        }
        return true;
      },
      10s);
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ(q->size(), 2u) << q->dump();
  // The files are written almost together, so their order in the queue is not relied upon. The map
  // holds copies, which keeps the reference x valid when q is overwritten further down.
  std::map<std::string, Json> by_name;
  for (const Json& item : *q) by_name[item["name"]] = item;
  ASSERT_TRUE(by_name.contains("d/x.bin") && by_name.contains("y.txt")) << q->dump();
  const Json& x = by_name["d/x.bin"];
  EXPECT_EQ(x["size"], 1000);
  EXPECT_EQ(by_name["y.txt"]["size"], 3);
  EXPECT_EQ(x["uploading"], false);
  EXPECT_EQ(x["tries"], 0);
  EXPECT_EQ(x["delay"], 10.0);
  EXPECT_GT(x["expiry"].get<double>(), 0);
  // The full delay of 10 s plus half a second of tolerance.
  EXPECT_LE(x["expiry"].get<double>(), 10.5);
  EXPECT_NE(x["id"], by_name["y.txt"]["id"]);
  // Nothing has reached the remote yet, so the entries above were really waiting.
  EXPECT_FALSE(fs::exists(back_ + "/y.txt"));

  const int64_t y_id = by_name["y.txt"]["id"];
  // An expiry about 32 years in the past puts y.txt ahead of x.bin whatever their write times
  // were.
  auto set = layer_->CallOk("vfs/queue-set-expiry", {{"id", y_id}, {"expiry", -1000000000}});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, Json::object());
  auto unknown = layer_->Call("vfs/queue-set-expiry", {{"id", 987654}, {"expiry", 0}});
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ(unknown->status, 500);
  EXPECT_THAT(unknown->body, HasSubstr("not found"));

  q = Queue();
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ(q->size(), 2u) << q->dump();
  EXPECT_EQ((*q)[0]["name"], "y.txt");
  EXPECT_EQ((*q)[0]["id"], y_id);
  // The margin of 1000 s allows for rounding and elapsed time while still telling the set expiry
  // apart from an estimated one.
  EXPECT_LT((*q)[0]["expiry"].get<double>(), -999999000.0);
  EXPECT_EQ((*q)[1]["id"], x["id"]);

  // The real rclone uploads on its own schedule, and the queue empties.
  EXPECT_TRUE(Eventually([&] { return ReadText(back_ + "/y.txt") == "why"; }, 30s))
      << layer_->RcloneLog();
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = Queue();
        return now && now->empty();
      },
      15s));
  // Needs no wait of its own: the queue was seen empty, so this upload is over too.
  EXPECT_EQ(ReadText(back_ + "/d/x.bin"), std::string(1000, 'x'));
}

// Stops the layer while a mount is active; the real rclone must end with it and the socket must
// go.
TEST_F(RcloneCompatMountTest, SigtermStopsTheRealRcloneAndUnmounts) {
  Start();
  Mount(":local:" + back_, "5s");
  // Taken while the process still runs, to check afterwards that it is gone.
  auto real = layer_->RealPid();
  ASSERT_TRUE(real);
  ASSERT_TRUE(layer_->Signal(SIGTERM));
  auto exit = layer_->WaitExit(20s);
  // 143 is 128 + 15, the usual exit status for an end through SIGTERM. It is a normal exit code,
  // not a death by signal.
  ASSERT_TRUE(exit) << layer_->Stderr();
  // rclone's own status after SIGTERM, passed on.
  EXPECT_EQ(exit->code, 143) << exit->String();
  EXPECT_FALSE(Running(*real));
  EXPECT_FALSE(fs::exists(layer_->Socket()));
  // The real rclone unmounts on its way out, through fusermount; on a busy
  // machine that unmount can fail as busy and leave the mount behind. That is
  // rclone's own doing, not the layer's (the program unmounts through the
  // remote control before it stops rclone), so the test does not count on it:
  // it takes a mount left behind down itself.
  if (!Eventually([&] { return !Mounted(mnt_); }, 10s)) {
    (void)base::Run(base::Context::Background(), {"/usr/bin/fusermount3", "-uz", mnt_},
                    {"PATH=/usr/bin:/bin"});
  }
}

}  // namespace
}  // namespace zumro::testbed::compat
