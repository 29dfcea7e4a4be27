// The desktop app lives in a module of its own, roverevodo-app.so beside the
// engine module, so that no command loads the toolkit: the engine sets
// AppHook() to load it only when the app branch is taken.
//
//   cli::InstallAppModule();   // in the engine's entry, before Main
//
// A build without that file has no app hook (the app branch then exits 2).
//
// Thread-safe: InstallAppModule runs once, on the main thread, before any
// command.
#pragma once

#include <memory>
#include <string>

namespace zumro::cli {

class Runtime;

// The module's file name and its entry:
//   extern "C" int zumro_app_run(std::shared_ptr<cli::Runtime>* rt, bool autostart);
inline constexpr char kAppFile[] = "roverevodo-app.so";
inline constexpr char kAppEntry[] = "zumro_app_run";
using AppEntry = int (*)(std::shared_ptr<Runtime>* rt, bool autostart);

// The app module beside the file that holds this code, or "" when there is
// none.
std::string AppModulePath();

// Sets AppHook() to load the app module and run it, when the module is there.
void InstallAppModule();

}  // namespace zumro::cli
