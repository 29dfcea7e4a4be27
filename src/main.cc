// roverevodo: the Zumro Drive program, every role in one executable.
//
// The commands that only talk to a running instance run here at once; every
// other command, the daemon, the tool server and the desktop app run in the
// engine module, loaded from beside the executable (or from the package's
// folder), with the network stack and the keyring it links (cli/main.h).
#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "cli/main.h"

namespace {

// The engine module's file name, and the package's folder for it.
constexpr std::string_view kEngineFile = "roverevodo-engine.so";
constexpr std::string_view kPackageFolder = "/usr/lib/roverevodo";

// The folder of this program's file.
std::string ExeFolder() {
  zumro::base::Result<std::string> exe = zumro::base::ExecutablePath();
  if (!exe || exe->empty()) return "";
  return exe->substr(0, exe->rfind('/'));
}

int RunEngine(const std::vector<std::string>& args) {
  std::string tried;
  for (const std::string& folder : {ExeFolder(), std::string(kPackageFolder)}) {
    if (folder.empty()) continue;
    const std::string path = folder + "/" + std::string(kEngineFile);
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    void* engine = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (engine == nullptr) {
      std::cerr << "roverevodo: " << ::dlerror() << "\n";
      return 1;
    }
    auto entry = reinterpret_cast<int (*)(const std::vector<std::string>*)>(
        ::dlsym(engine, zumro::cli::kEngineEntry));
    if (entry == nullptr) {
      std::cerr << "roverevodo: " << ::dlerror() << "\n";
      return 1;
    }
    return entry(&args);
  }
  std::cerr << "roverevodo: the program's engine is missing (" << tried
            << "); reinstall Zumro Drive\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by a launcher that tests whether the program starts at all: it
  // answers before touching anything.
  if (argc == 2 && std::string_view(argv[1]) == "--gl-probe") return 2;
  zumro::base::IgnoreSigpipe();
  zumro::base::RaiseOpenFileLimit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && zumro::cli::RunsInExecutable(args[0])) {
    return zumro::cli::RunCommand(args, zumro::cli::LightCommands(), std::cout, std::cerr);
  }
  // The desktop app, when this build has it, installs its hook
  // (cli::AppHook()) in the engine before the command line runs.
  return RunEngine(args);
}
