/*
 * Starts real programs such as /bin/sh, /bin/sleep and /usr/bin/env as children and checks what
 * they saw, what they wrote and how they ended. Cmd and RunBg shorten the set-up for Spawn and
 * Run, while StatusLine and Gone ask the system about a process from outside. Tests that alter
 * signal handling, descriptor 2 or the descriptor limit around a spawn undo it before the first
 * ASSERT on the spawn's result, because a failed ASSERT leaves the test at once. Timing is checked
 * by bounded polling or by wide limits, so a slow machine does not fail a test.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace zumro::base {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using ::testing::HasSubstr;
using testing::ReadFileOrEmpty;

// One line of /proc/<pid>/status, as "SigIgn:\t0000000000000000".
std::string StatusLine(pid_t pid, const std::string& key) {
  // For a process that no longer exists the file does not open, the loop never runs and the result
  // is "", which matches no expected line.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind can match only at the start of the line, so this is a prefix test.
    // The colon makes the key match whole: "Sig" would not pick the "SigIgn:" line.
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return "";
}

// Whether pid has ended; a zombie still answers kill(pid, 0).
bool Gone(pid_t pid) { return !testing::ProcessRunning(pid); }

// A fresh folder named for this test program.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("process_test.") {}
  // Writes the file name (folders made as needed) with the given mode.
  std::string File(const std::string& name, const std::string& content, mode_t mode) const {
    std::string p = Join(name);
    fs::create_directories(fs::path(p).parent_path());
    // The mode is set afterwards with chmod because the umask does not apply to it, so a test gets
    // exactly the bits it asked for.
    testing::WriteFileOrDie(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// Fills in argv alone: argv[0] is then also the file to run, the environment is empty and all
// three streams are on /dev/null. Tests change single fields from there.
SpawnOptions Cmd(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

// The background context never ends, so this returns only when the child has ended or could not be
// started. With the default empty env there is no PATH; commands inside a /bin/sh script are then
// found through the shell's own default path.
Result<RunOutput> RunBg(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {}, const RunOptions& opts = {}) {
  return base::Run(Context::Background(), argv, env, opts);
}

TEST(RunTest, ExactEnvironmentReachesTheChild) {
  ::setenv("PROCESS_TEST_LEAK", "inherited", 1);
  // env prints its entries in the order it received them, so the exact match below also rules out
  // additions and reordering. PROCESS_TEST_LEAK would appear as a further line if the parent's
  // environment were passed on.
  auto out = RunBg({"/usr/bin/env"}, {"A=1", "B=two words", "EMPTY="});
  ::unsetenv("PROCESS_TEST_LEAK");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "A=1\nB=two words\nEMPTY=\n");
  EXPECT_TRUE(out->status.Success());

  // An empty list has to mean an empty environment, not "inherit mine".
  auto none = RunBg({"/usr/bin/env"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout_data, "");
}

TEST(RunTest, ArgumentsArriveUnsplit) {
  // printf repeats its format for each remaining argument, so every argument shows up in its own
  // brackets: the empty one as [], and "a b" as one pair rather than two. No shell is involved, so
  // $HOME and * stay as written.
  auto out = RunBg({"/usr/bin/printf", "[%s]", "a b", "", "c\td", "$HOME", "*"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "[a b][][c\td][$HOME][*]");
}

TEST(RunTest, CapturesBothStreamsAndWorkingFolder) {
  TempDir dir;
  RunOptions opts;
  opts.dir = dir.path();
  auto out = RunBg({"/bin/sh", "-c", "pwd; echo oops >&2; exit 0"}, {}, opts);
  ASSERT_TRUE(out) << out.error().Text();
  // The temporary folder may be reached through a symbolic link. The shell has no PWD to go by and
  // prints the resolved path, so the expected path is resolved too.
  EXPECT_EQ(out->stdout_data, fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out->stderr_data, "oops\n");
}

TEST(RunTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  // 1 MiB through a 16-byte cap: the child must still be able to write it all.
  RunOptions opts;
  opts.output_cap = 16;
  // If reading stopped at the cap, head would block as soon as the pipe was full and Run would
  // never return. The "done" on stderr comes after head has ended, and its 5 bytes fit the 16-byte
  // cap, so only stdout counts as truncated.
  auto out = RunBg({"/bin/sh", "-c", "head -c 1048576 /dev/zero; echo done >&2"}, {}, opts);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data.size(), 16u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_data, "done\n");
  EXPECT_FALSE(out->stderr_truncated);
  EXPECT_TRUE(out->status.Success());
}

TEST(RunTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  // $$ is the shell's own pid, so the shell itself dies by the signal. Had only a command inside
  // it been killed, the shell would have exited normally with a code such as 143 (128 + 15) and
  // signal would be 0.
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = RunBg({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.signal, c.signal);
    EXPECT_EQ(out->status.String(), c.text);
    // This holds for the signal cases as well, since their code is -1.
    EXPECT_EQ(out->status.Success(), c.code == 0);
  }
}

TEST(RunTest, ContextEndKillsTheChildPromptly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto out = base::Run(ctx, {"/bin/sleep", "30"}, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrDeadlineExceeded)) << out.error().Text();
  // The limit lies far above the 200 ms timeout and far below the 30 s sleep: a slow machine
  // passes, but waiting for the sleep to finish does not.
  EXPECT_LT(took, 5s);
}

TEST(RunTest, ContextEndKillsTheChildWhenItClosedItsOutput) {
  // Output closed early: the end of the child has to be watched, not the pipes.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A jthread joins when it is destroyed, and it is declared after ctx, so the thread has finished
  // before the context goes away.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // The first exec closes both outputs, so Run sees end of file on both pipes while the child
  // still has 30 s to go. The second replaces the shell with sleep under the same pid, so killing
  // the child kills the sleep itself.
  auto out = base::Run(ctx, {"/bin/sh", "-c", "exec >&- 2>&-; exec /bin/sleep 30"}, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrCanceled)) << out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunTest, ChildThatClosesItsOutputIsStillWaitedFor) {
  // Stdout reaches end of file about 0.2 s before the exit. Code 4 is seen only if Run goes on to
  // wait for the child after that.
  auto out = RunBg({"/bin/sh", "-c", "echo early; exec >&-; sleep 0.2; exit 4"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "early\n");
  EXPECT_EQ(out->status.code, 4);
}

TEST(RunTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  TempDir dir;
  std::string marker = dir.path() + "/ran";
  // touch leaves a file behind, so a program that had run would show.
  auto out = base::Run(ctx, {"/usr/bin/touch", marker}, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), kErrCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunTest, NewGroupIsKilledWholeOnCancel) {
  TempDir dir;
  std::string pidfile = dir.path() + "/grandchild";
  RunOptions group;
  group.new_process_group = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, c = cancel] {
    // Cancelling before the pid is on file could kill the shell before it has started the
    // grandchild, and there would be nothing to check. The wait is at most about 5 s (500 times 10
    // ms).
    for (int i = 0; i < 500 && ReadFileOrEmpty(pidfile).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    c();
  });
  // The background sleep has its streams on /dev/null so that it does not hold Run's output pipes
  // open, and "wait" keeps the shell alive until the cancel. Killing the shell alone would leave
  // the sleep running, which is what the check at the end would notice.
  auto out =
      base::Run(ctx,
                {"/bin/sh", "-c",
                 "/bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pidfile + "; wait"},
                {}, group);
  ASSERT_FALSE(out);
  pid_t grandchild = std::atoi(ReadFileOrEmpty(pidfile).c_str());
  // atoi gives 0 for an empty file, and kill(0, ...) addresses the caller's own process group, so
  // the probes below would say nothing about the grandchild.
  ASSERT_GT(grandchild, 0);
  // The grandchild is not ours to reap; it is gone once init has reaped it.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0 && !Gone(grandchild); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(Gone(grandchild) || ::kill(grandchild, 0) != 0);
}

TEST(SpawnTest, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
  // A signal ignored and a signal blocked here, and a descriptor that is not
  // close-on-exec: none of them may reach the child.
  struct sigaction ign {
  }, old_term{};
  // An ignored signal and the blocked mask both survive fork and exec, unlike a handler, which
  // exec resets. Only deliberate work in the child can clear them.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number of 3 or more makes this an extra descriptor and not one of the standard streams.
  ASSERT_GE(leaky, 3);

  auto child = Spawn(Cmd({"/bin/sleep", "30"}));

  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(child) << child.error().Text();

  // The value is a hexadecimal mask in which signal n is bit n-1. Had the ignored SIGTERM (15)
  // been passed on, SigIgn would end in 4000; a blocked SIGUSR1 (10) would make SigBlk end in
  // 0200.
  EXPECT_EQ(StatusLine(child->Pid(), "SigIgn"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(StatusLine(child->Pid(), "SigBlk"), "SigBlk:\t0000000000000000");

  // While the child's dynamic loader runs, it holds the libraries it maps
  // open for a moment: look until it is done with them.
  std::map<std::string, std::string> fds;
  // At most 200 rounds of 5 ms, about a second. If a library is still open after that, the last
  // listing is compared as it stands and the mismatch shows its name.
  for (int tries = 0; tries < 200; ++tries) {
    // Each round starts afresh, or a descriptor closed since the last one would stay in the map.
    fds.clear();
    bool loading = false;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child->Pid()) + "/fd")) {
      std::error_code gone;  // closed between listing and reading
      std::string target = fs::read_symlink(e.path(), gone).string();
      if (gone) {
        // A link that vanished means the child was closing descriptors during the listing, so the
        // picture is not settled and another round is needed.
        loading = true;
        continue;
      }
      loading |= target.find(".so") != std::string::npos;
      fds[e.path().filename().string()] = target;
    }
    if (!loading) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fds, (std::map<std::string, std::string>{
                     {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));

  // This also proves the default disposition in action: a child that had inherited "ignore" would
  // sleep out its 30 s and end with code 0.
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(SpawnTest, GivenDescriptorsAndPipes) {
  TempDir dir;
  std::string log = dir.path() + "/log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // stdin from a pipe we write, stdout and stderr onto one given descriptor.
  SpawnOptions opts = Cmd({"/bin/sh", "-c", "cat; echo err >&2"});
  opts.stdin_io = Stdio::Pipe();
  // Both streams are duplicates of one open file and share its offset, so "err" lands after "in"
  // instead of overwriting it. The child's copies must stay open across exec although fd itself is
  // close-on-exec.
  opts.stdout_io = Stdio::Fd(fd);
  opts.stderr_io = Stdio::Fd(fd);
  auto child = Spawn(opts);
  ::close(fd);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_GE(child->StdinPipe(), 0);
  EXPECT_EQ(child->StdoutPipe(), -1);
  // Three bytes fit the pipe's buffer, so the write does not depend on the child reading yet.
  ASSERT_EQ(::write(child->StdinPipe(), "in\n", 3), 3);
  // cat reads until end of file, which comes only once the write end is closed; without this the
  // Wait below would block for good.
  child->CloseStdin();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(ReadFileOrEmpty(log), "in\nerr\n");
}

TEST(SpawnTest, StandardDescriptorsOfTheParentCanBeHandedOn) {
  // Sources 0-2 must survive being moved into place: hand stderr as stdout.
  TempDir dir;
  std::string log = dir.path() + "/log";
  // Keeps the real stderr under another number so it can be put back. While 2 points at the log,
  // anything this program printed there would end up in the compared text.
  int saved = ::dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  SpawnOptions opts = Cmd({"/bin/sh", "-c", "echo out; echo err >&2"});
  opts.stdout_io = Stdio::Fd(2);
  opts.stderr_io = Stdio::Fd(2);
  auto child = Spawn(opts);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(child->Wait());
  EXPECT_EQ(ReadFileOrEmpty(log), "out\nerr\n");
}

TEST(SpawnTest, StartFailures) {
  TempDir dir;
  // Without any execute bit exec fails with EACCES, even for root.
  std::string script = dir.File("noexec", "#!/bin/sh\n", 0644);
  struct Case {
    SpawnOptions opts;
    std::string text;
    int code;
  };
  // argv[0] and path differ here, so the expected text shows that the error names the file to
  // execute and not argv[0].
  SpawnOptions renamed = Cmd({"prog"});
  renamed.path = script;
  // The program exists, so the missing folder is the only possible cause and the message has to
  // begin with chdir.
  SpawnOptions in_missing = Cmd({"/bin/true"});
  in_missing.dir = dir.path() + "/missing";
  const Case cases[] = {
      {Cmd({"/nonexistent/prog"}), "fork/exec /nonexistent/prog: no such file or directory",
       ENOENT},
      {renamed, "fork/exec " + script + ": permission denied", EACCES},
      {in_missing, "chdir " + dir.path() + "/missing: no such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto child = Spawn(c.opts);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Text(), c.text);
    // The errno stays retrievable from the error after the path has been added to its text.
    EXPECT_EQ(ErrnoOf(child.error()), c.code);
  }
  EXPECT_FALSE(Spawn(SpawnOptions()));
}

TEST(SpawnTest, PathOverridesArgvZero) {
  // With -c and no operands after the script, sh sets $0 to its own argv[0], so the output tells
  // which name the child was given.
  SpawnOptions opts = Cmd({"renamed", "-c", "echo $0"});
  opts.path = "/bin/sh";
  opts.stdout_io = Stdio::Pipe();
  auto child = Spawn(opts);
  ASSERT_TRUE(child) << child.error().Text();
  char buf[64];
  // One read is enough: it blocks until the shell writes, and the 8 bytes of "renamed\n" are
  // written at once and fit the buffer.
  ssize_t n = ::read(child->StdoutPipe(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "renamed\n");
  ASSERT_TRUE(child->Wait());
}

TEST(SpawnTest, ProcessGroup) {
  SpawnOptions grouped = Cmd({"/bin/sleep", "30"});
  grouped.new_process_group = true;
  auto own = Spawn(grouped);
  auto shared = Spawn(Cmd({"/bin/sleep", "30"}));
  ASSERT_TRUE(own && shared);
  EXPECT_EQ(::getpgid(own->Pid()), own->Pid());
  EXPECT_EQ(::getpgid(shared->Pid()), ::getpgrp());
  // This child is in the test program's own group, so a group signal would hit the test itself;
  // the call has to be refused.
  EXPECT_FALSE(shared->SignalGroup(SIGTERM));

  // The two children get different signals so that each status shows which call reached which
  // child.
  ASSERT_TRUE(own->SignalGroup(SIGTERM));
  ASSERT_TRUE(shared->Signal(SIGKILL));
  EXPECT_EQ(own->Wait()->signal, SIGTERM);
  EXPECT_EQ(shared->Wait()->signal, SIGKILL);
}

TEST(SpawnTest, WaitTryWaitAndSignalAfterTheEnd) {
  auto child = Spawn(Cmd({"/bin/sleep", "30"}));
  ASSERT_TRUE(child);
  auto early = child->TryWait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());

  ASSERT_TRUE(child->Signal(SIGKILL));
  std::optional<ExitStatus> st;
  // A signal is delivered asynchronously, so the first TryWait may still find the child running.
  // Polling goes on for at most about 5 s.
  for (int i = 0; i < 500 && !st; ++i) {
    auto r = child->TryWait();
    ASSERT_TRUE(r);
    st = *r;
    if (!st) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  // Reaped: the status stays, the pid is no longer signalled.
  auto again = child->Wait();
  // TryWait has reaped the child already and the kernel hands out a status only once, so this one
  // has to come from what the Process kept.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
  auto sig = child->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_TRUE(Is(sig.error(), kErrProcessDone));
}

TEST(SpawnTest, ConcurrentWaitersGetOneStatus) {
  auto child = Spawn(Cmd({"/bin/sh", "-c", "sleep 0.1; exit 7"}));
  ASSERT_TRUE(child);
  // The values tell failures apart: -2 is left when a thread stored nothing, -3 means its Wait
  // failed. Each thread writes its own element and the vector is never resized, so no lock is
  // needed.
  std::vector<int> codes(4, -2);
  {
    // The block's end destroys the jthreads and so joins them; only then may codes be read.
    std::vector<std::jthread> waiters;
    for (int& code : codes) {
      waiters.emplace_back([&child, &code] {
        auto st = child->Wait();
        code = st ? st->code : -3;
      });
    }
  }
  EXPECT_EQ(codes, std::vector<int>(4, 7));
}

TEST(SpawnTest, ParentDeathSignalFiresWhenTheSpawningThreadEnds) {
  // The handle has to outlive the thread that fills it. An optional can start empty, which Process
  // itself offers no public way to do.
  std::optional<Process> child;
  std::thread([&] {
    SpawnOptions opts = Cmd({"/bin/sleep", "30"});
    opts.parent_death_signal = SIGKILL;
    auto c = Spawn(opts);
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  // The spawning thread is gone while the program lives on: the child dies.
  auto start = std::chrono::steady_clock::now();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  // Nobody here signals the child. Without the parent-death signal, Wait would return after 30 s
  // with signal 0.
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SpawnTest, ParentDeathSignalIsQuietWhileTheSpawningThreadLives) {
  SpawnOptions opts = Cmd({"/bin/sleep", "30"});
  opts.parent_death_signal = SIGKILL;
  auto child = Spawn(opts);
  ASSERT_TRUE(child);
  // Gives a signal sent too early time to arrive; the spawner is the test's own thread, which is
  // still running.
  std::this_thread::sleep_for(100ms);
  auto st = child->TryWait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  // Clean-up only: dropping the handle would leave the sleep running.
  child->Signal(SIGKILL);
  child->Wait();
}

TEST(LookPathTest, Table) {
  TempDir dir;
  const std::string d = dir.path();
  dir.File("a/prog", "#!/bin/sh\n", 0755);
  dir.File("b/prog", "#!/bin/sh\n", 0755);
  dir.File("plain/prog", "#!/bin/sh\n", 0644);
  // A folder normally has execute bits too, so a check of the mode alone would take this one for a
  // program.
  fs::create_directories(d + "/folder/prog");
  dir.File("rel/prog", "#!/bin/sh\n", 0755);
  dir.File("only/tool", "#!/bin/sh\n", 0700);
  // Relative to the working folder, which the test leaves alone.
  const std::string rel_dir = fs::relative(d + "/rel").string();
  const std::string rel_prog = rel_dir + "/prog";

  struct Case {
    std::string name;
    std::string path_env;
    std::string want;  // empty: an error
    std::string error;
  };
  const std::string not_found = "executable file not found in $PATH";
  // The first two cases swap the folders to show that order decides. The third passes over a file
  // without execute permission and a folder and goes on searching. A trailing slash in an entry
  // must not double the slash in the result. A failed search always gives the general "not found"
  // text, whereas a name with a slash reports its own cause.
  const Case cases[] = {
      {"prog", d + "/a:" + d + "/b", d + "/a/prog", ""},
      {"prog", d + "/b:" + d + "/a", d + "/b/prog", ""},
      {"prog", d + "/plain:" + d + "/folder:" + d + "/b", d + "/b/prog", ""},
      {"prog", d + "/a/", d + "/a/prog", ""},
      {"prog", ":" + d + "/b:", d + "/b/prog", ""},
      {"prog", d + "/plain:" + d + "/folder", "", "exec: \"prog\": " + not_found},
      {"prog", "", "", "exec: \"prog\": " + not_found},
      {"tool", d + "/only", d + "/only/tool", ""},
      {rel_prog, "", rel_prog, ""},  // a relative name with a slash is used as it is
      {d + "/b/prog", "/usr/bin", d + "/b/prog", ""},
      {d + "/plain/prog", "", "", "exec: \"" + d + "/plain/prog\": permission denied"},
      {d + "/folder/prog", "", "", "exec: \"" + d + "/folder/prog\": is a directory"},
      {d + "/none", "", "",
       "exec: \"" + d + "/none\": stat " + d + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_env);
    auto got = LookPath(c.name, c.path_env);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Relative PATH entries are skipped even where they would find the program.
  for (const std::string& rel : {rel_dir, "./" + rel_dir}) {
    SCOPED_TRACE(rel);
    // Makes sure the program can be reached this way, so that the failure below comes from the
    // skipping and not from a wrong path.
    ASSERT_TRUE(fs::exists(rel + "/prog"));
    auto got = LookPath("prog", rel);
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(Is(got.error(), kErrExecNotFound));
  }
}

TEST(LookPathTest, FindsARealProgram) {
  auto sh = LookPath("sh", "/nonexistent:/usr/bin:/bin");
  ASSERT_TRUE(sh) << sh.error().Text();
  // Which of the two it is depends on whether the system keeps sh in /usr/bin.
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
}

TEST(EnvTest, LookupEnvTakesTheFirstEntryOfExactlyThatName) {
  // The list is full of near misses for HOME: a longer name with the same start, an entry without
  // "=", and a second HOME that must lose to the first. "A=b=c" splits at its first "=", giving
  // "b=c". No entry starts with "=", so the empty name finds nothing.
  const std::vector<std::string> env = {"HOMEPAGE=x",   "HOME",   "HOME=/home/a",
                                        "HOME=/home/b", "EMPTY=", "A=b=c"};
  const struct {
    const char* name;
    const char* want;
  } kCases[] = {
      {"HOME", "/home/a"}, {"HOMEPAGE", "x"}, {"HOM", ""}, {"EMPTY", ""},
      {"A", "b=c"},        {"MISSING", ""},   {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(LookupEnv(env, c.name), c.want) << c.name;
}

TEST(EnvTest, GetenvReadsThisProcessAndAgreesWithItsEnvironment) {
  testing::ScopedEnv scoped;
  scoped.Set("ZUMRO_ENV_TEST_SET", "a value");
  scoped.Set("ZUMRO_ENV_TEST_EMPTY", "");
  scoped.Set("ZUMRO_ENV_TEST_UNSET", std::nullopt);
  // Taken after the changes above, so both ways of reading see the same environment.
  const std::vector<std::string> env = ProcessEnvironment();
  for (const char* name : {"ZUMRO_ENV_TEST_SET", "ZUMRO_ENV_TEST_EMPTY", "ZUMRO_ENV_TEST_UNSET"}) {
    EXPECT_EQ(Getenv(name), LookupEnv(env, name)) << name;
  }
  EXPECT_EQ(Getenv("ZUMRO_ENV_TEST_SET"), "a value");
  EXPECT_EQ(Getenv("ZUMRO_ENV_TEST_UNSET"), "");
}

// Run as it is, the test compares the program's path with the link; run from
// a copy with ZUMRO_EXE_REPORT set, it removes its own file first and writes
// what ExecutablePath says to the report.
TEST(ExecutablePathTest, NamesTheProgramFileEvenOnceItIsGone) {
  const std::string report = Getenv("ZUMRO_EXE_REPORT");
  if (!report.empty()) {
    Result<std::string> before = ExecutablePath();
    ASSERT_TRUE(before) << before.error().Text();
    // Linux lets a running program's file be unlinked; the process keeps running, and from then on
    // the link's text ends in " (deleted)".
    ASSERT_EQ(::unlink(before->c_str()), 0);
    Result<std::string> after = ExecutablePath();
    std::ofstream(report) << (after ? *after : "error: " + after.error().Text());
    // Ends the copy's run here, before it would make and start a copy of its own.
    return;
  }
  Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_EQ(*exe, testing::SelfExe());

  TempDir dir;
  // The link names the file with every link in the folder's path resolved.
  const std::string copy = fs::canonical(dir.path()).string() + "/copy";
  // A copy is run because the child deletes its own file, which must not be the real test program.
  fs::copy_file(*exe, copy);
  fs::permissions(copy, fs::perms::owner_all);
  // The filter limits the copy to this one test, and the report variable is its whole environment.
  auto out =
      base::Run(Context::Background(),
                {copy, "--gtest_filter=ExecutablePathTest.NamesTheProgramFileEvenOnceItIsGone"},
                {"ZUMRO_EXE_REPORT=" + dir.path() + "/report"});
  ASSERT_TRUE(out) << out.error().Text();
  // A failed ASSERT in the copy makes it exit with a non-zero status; its stdout holds the reason
  // and is added to the message.
  ASSERT_TRUE(out->status.Success()) << out->status.String() << out->stdout_data;
  // Shows that the copy took the report branch and really removed its file.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(ReadFileOrEmpty(dir.path() + "/report"), copy);
}

TEST(OpenFileLimitTest, RaisedToTheHardLimitAndGivenBackToChildren) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = old;
  // Starts from a known soft limit below the hard one, so there is something to raise even if the
  // two were equal before, and the value the child should report is fixed at 1024.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // ulimit -Sn prints the soft limit the shell was started with: 1024 if the old limit was given
  // back, the hard limit if the raised one was inherited.
  auto out = RunBg({"/bin/sh", "-c", "ulimit -Sn"});
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->stdout_data, "1024\n");
}

}  // namespace
}  // namespace zumro::base
