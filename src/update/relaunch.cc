/*
 * Records which file this process was started from, tells later whether another file has taken its
 * place, and starts that file again. The snapshot in kStartup is shared by ExecutableReplaced and
 * Relaunch and never changes after its initialisation. Relaunch passes on the arguments and
 * environment and adds the mark, which TakeRelaunchMark consumes in the new process.
 */
#include "update/relaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"

namespace zumro::update {
namespace {

// Without an executable path the snapshot stays empty; ExecutableReplaced then answers false and
// Relaunch looks the path up itself.
ExecutableSnapshot TakeSnapshot() {
  ExecutableSnapshot snap;
  base::Result<std::string> exe = base::ExecutablePath();
  if (!exe) return snap;
  snap.path = base::ResolvePath(*exe);
  snap.info = IdentifyFile(snap.path);
  return snap;
}

// Taken before main: before anything can have replaced the file.
const ExecutableSnapshot kStartup = TakeSnapshot();

// This process's arguments after the program name.
base::Result<std::vector<std::string>> OwnArguments() {
  base::Result<std::string> cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline) return base::Fail(cmdline.error());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a zero byte, so searching from start keeps empty ones: "a", "--flag"
  // and "" are stored in 10 bytes, the last zero is found at offset 9, and an empty string is
  // added before start reaches 10.
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.emplace_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  // Relaunch supplies its own first argument, so the old program name is dropped.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{
      .device = st.st_dev, .inode = st.st_ino, .modified = st.st_mtim, .size = st.st_size};
}

bool FileReplaced(std::string_view path, const std::optional<FileIdentity>& saved) {
  if (path.empty() || !saved) return false;
  std::optional<FileIdentity> now = IdentifyFile(path);
  if (!now) return false;
  // The access time is left out, since merely reading or running the file may change it.
  // Nanoseconds count, so two writes within one second can still be told apart.
  return now->device != saved->device || now->inode != saved->inode ||
         now->modified.tv_sec != saved->modified.tv_sec ||
         now->modified.tv_nsec != saved->modified.tv_nsec || now->size != saved->size;
}

const ExecutableSnapshot& StartupExecutable() { return kStartup; }

bool ExecutableReplaced() { return FileReplaced(kStartup.path, kStartup.info); }

base::Status Relaunch() {
  // The path saved at start is preferred because it names the place where a replacement appears;
  // Linux's own link to a running program stays with the old file after a rename over it.
  std::string program = kStartup.path;
  if (program.empty()) {
    base::Result<std::string> exe = base::ExecutablePath();
    if (!exe) return base::Fail(exe.error());
    program = *std::move(exe);
  }
  base::Result<std::vector<std::string>> args = OwnArguments();
  if (!args) return base::Fail(args.error());

  base::SpawnOptions opts;
  opts.path = program;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args->begin(), args->end());
  const std::string mark = std::string(kRelaunchVariable) + "=";
  // Entries with the mark's name are dropped before the new one is added, so the child sees it
  // once. The "=" in the prefix spares variables whose names are merely longer.
  for (std::string& entry : base::ProcessEnvironment()) {
    if (!entry.starts_with(mark)) opts.env.push_back(std::move(entry));
  }
  opts.env.push_back(mark + "1");

  base::Result<base::Process> child = base::Spawn(opts);
  if (!child) return base::Fail(child.error());
  // Let go: the new process outlives this one, which quits right after.
  return {};
}

bool TakeRelaunchMark() {
  // An empty value counts as no mark and is left in the environment.
  if (base::Getenv(kRelaunchVariable).empty()) return false;
  ::unsetenv(std::string(kRelaunchVariable).c_str());
  return true;
}

}  // namespace zumro::update
