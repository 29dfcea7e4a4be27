#include "cli/app_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>

#include "cli/runtime.h"

namespace zumro::cli {
namespace {

// The file that holds this code: the engine module in the program.
std::string OwnFile() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&AppModulePath), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
}

}  // namespace

std::string AppModulePath() {
  const std::string own = OwnFile();
  const size_t slash = own.rfind('/');
  if (slash == std::string::npos) return "";
  std::string path = own.substr(0, slash + 1) + kAppFile;
  if (::access(path.c_str(), F_OK) != 0) return "";
  return path;
}

void InstallAppModule() {
  const std::string path = AppModulePath();
  if (path.empty()) return;
  const std::string own = OwnFile();
  AppHook() = [path, own](std::shared_ptr<Runtime> rt, bool autostart) -> int {
    // The app module's references to the program's code are resolved
    // against the executable and this module, which is made visible to it.
    if (::dlopen(own.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL) == nullptr) {
      std::cerr << "roverevodo: " << ::dlerror() << "\n";
      return 2;
    }
    void* app = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (app == nullptr) {
      std::cerr << "roverevodo: the desktop app could not be loaded: " << ::dlerror() << "\n";
      return 2;
    }
    auto entry = reinterpret_cast<AppEntry>(::dlsym(app, kAppEntry));
    if (entry == nullptr) {
      std::cerr << "roverevodo: " << ::dlerror() << "\n";
      return 2;
    }
    return entry(&rt, autostart);
  };
}

}  // namespace zumro::cli
