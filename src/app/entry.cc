// The app module's entry, as the engine finds it (cli/app_module.h).
#include <memory>

#include "app/ui.h"
#include "cli/runtime.h"

extern "C" __attribute__((visibility("default"))) int zumro_app_run(
    std::shared_ptr<zumro::cli::Runtime>* rt, bool autostart) {
  return zumro::app::Run(*rt, autostart);
}
