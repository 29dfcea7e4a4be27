// roverevodo: the Zumro Drive program, every role in one executable.
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "cli/main.h"

int main(int argc, char** argv) {
  // Asked by a launcher that tests whether the program starts at all: it
  // answers before touching anything.
  if (argc == 2 && std::string_view(argv[1]) == "--gl-probe") return 2;
  zumro::base::IgnoreSigpipe();
  zumro::base::RaiseOpenFileLimit();
  zumro::base::HttpGlobalInit();
  // The desktop app, when this build has it, installs its hook here
  // (cli::AppHook()) before the command line runs.
  const std::vector<std::string> args(argv + 1, argv + argc);
  return zumro::cli::Main(args);
}
