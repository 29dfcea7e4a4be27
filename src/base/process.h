// Child processes: the one way this program starts another program.
//
// Spawn starts a program with exactly what it is given: the argument vector,
// the environment (a list of "K=V"; nothing is inherited implicitly), an
// optional working folder, and each standard stream on /dev/null unless the
// caller hands in a descriptor or asks for a pipe. In the child every signal
// disposition is back at its default and the signal mask is empty, and the
// child holds descriptors 0, 1 and 2 only: whatever else the program has open
// stays behind, close-on-exec or not.
//
//   auto bin = base::LookPath("rclone", path_env);
//   auto out = base::Run(ctx, {*bin, "version"}, {"HOME=/home/u"});
//   if (out && out->status.Success()) ... out->stdout_data ...
//
// A Process is owned by whoever spawned it, and that owner waits for it: there
// is no SIGCHLD handler, and a handle dropped before Wait leaves a zombie
// behind until the program ends.
//
// Parent-death signal: the kernel sends it when the thread that spawned the
// child ends, not when the program ends. A child that must outlive the call
// that started it is therefore spawned from a thread that lives as long as the
// child should (the supervisor's own thread), never from a short-lived worker.
//
// Thread-safe: Spawn, Run and LookPath may run on any thread at once. One
// Process may be waited for and signalled from several threads at once;
// Signal never reaches a process id after it has been reaped (and so perhaps
// handed out again).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zumro::base {

// Reports a name LookPath found nowhere on PATH:
// `exec: "<name>": executable file not found in $PATH`.
inline const Error kErrExecNotFound{"executable file not found in $PATH"};

// Reports Signal on a process that has been waited for already.
inline const Error kErrProcessDone{"process already finished"};

// How one standard stream of a child is connected.
struct Stdio {
  enum class Kind { kNull, kFd, kPipe };

  // /dev/null (the default).
  static Stdio Null() { return {}; }
  // A duplicate of fd; the caller keeps fd and closes it when it likes.
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
  // A pipe; the parent's end is Process::StdinPipe/StdoutPipe/StderrPipe.
  static Stdio Pipe() { return {Kind::kPipe, -1}; }

  Kind kind = Kind::kNull;
  int fd = -1;
};

struct SpawnOptions {
  // argv[0] onwards; must not be empty.
  std::vector<std::string> argv{};
  // The program file to execute, used as given (no PATH search: find it with
  // LookPath first). Empty: argv[0].
  std::string path{};
  // The child's whole environment, each entry "K=V".
  std::vector<std::string> env{};
  // The child's working folder. Empty: the caller's.
  std::string dir{};
  Stdio stdin_io{};
  Stdio stdout_io{};
  Stdio stderr_io{};
  // Start the child in a process group of its own (its id is the child's pid).
  bool new_process_group = false;
  // Signal sent to the child when the spawning thread ends; 0 for none.
  int parent_death_signal = 0;
};

// How a child ended.
struct ExitStatus {
  // The exit code, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the parent's pipe ends. Neither kills nor waits.
  ~Process();

  pid_t Pid() const { return pid_; }

  // Blocks until the child ends; later calls give the same status again.
  Result<ExitStatus> Wait();
  // The status when the child has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> TryWait();

  // Sends sig to the child; kErrProcessDone once it has been waited for.
  Status Signal(int sig);
  // Sends sig to the child's process group (new_process_group only). Allowed
  // after the child has been waited for, to reach what it left running.
  Status SignalGroup(int sig);

  // The parent's ends of the pipes asked for, or -1. The Process owns them.
  int StdinPipe() const;
  int StdoutPipe() const;
  int StderrPipe() const;
  // Closes the parent's end of the stdin pipe, so the child reads its end.
  void CloseStdin();
  // Closes the parent's ends of the stdout and stderr pipes.
  void CloseOutputPipes();

  struct State;

 private:
  friend Result<Process> Spawn(const SpawnOptions& opts);
  Process(pid_t pid, bool own_group, std::unique_ptr<State> state);

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::unique_ptr<State> state_;
};

// Starts a child. Returns once the program runs, or with the reason it could
// not be started ("fork/exec <path>: <cause>", "chdir <dir>: <cause>").
Result<Process> Spawn(const SpawnOptions& opts);

struct RunOptions {
  // As in SpawnOptions. Run blocks its caller until the child is gone, so a
  // parent-death signal here is safe from any thread.
  std::string dir;
  bool new_process_group = false;
  int parent_death_signal = 0;
  // Bytes kept of each of stdout and stderr; the rest is read and dropped.
  size_t output_cap = 1 << 20;
};

struct RunOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  // Whether output beyond output_cap was dropped.
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs argv[0] (a path, as in SpawnOptions) with stdin on /dev/null, collects
// its output and waits for it. A child that ran to its end is a RunOutput
// whatever its status. When ctx ends first the child (and with
// new_process_group its group) gets SIGKILL, is waited for, and the result is
// ctx's error.
Result<RunOutput> Run(const Context& ctx, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const RunOptions& opts = {});

// Finds a program. A name with a "/" is used as it is, once it is checked to
// be an executable regular file; any other name is looked for in each entry
// of path_env (a $PATH value) in turn, skipping empty and relative entries,
// and the result is an absolute path. Errors read `exec: "<name>": <cause>`,
// with kErrExecNotFound as the cause when no entry holds the program.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// This process's environment as Spawn takes it, each entry "K=V".
std::vector<std::string> ProcessEnvironment();

// The value of name in env, a list as Spawn takes it; "" when it is not
// there. The first entry counts, as it does for the child that gets env.
std::string LookupEnv(const std::vector<std::string>& env, std::string_view name);

// Reads one environment variable; "" when it is unset. Getenv is the one of
// this process; tests hand in their own.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The value of one variable of this process's environment; "" when it is
// unset (an empty value and an unset variable are the same to the caller).
std::string Getenv(std::string_view name);

// The path of the running program's file as the system names it
// (/proc/self/exe; links not resolved further), without the " (deleted)"
// the system appends once the file is gone or replaced. Fails with
// PathError("readlink", "/proc/self/exe", errno).
Result<std::string> ExecutablePath();

// Ignores SIGPIPE for the whole program; main calls it first. Writes to a
// closed pipe or socket then fail with EPIPE instead of ending the program.
void IgnoreSigpipe();

// Raises the soft limit of open files to the hard limit for the whole
// program, as Go programs do, so that a flood of connections or a large
// cache does not run the program out of descriptors; main calls it before
// any thread starts. Spawned programs get the limit back as it was (some
// older ones misbehave with a large one).
void RaiseOpenFileLimit();

}  // namespace zumro::base
