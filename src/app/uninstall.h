// The words of the app's uninstall flow (its dialogs are members of Ui, in
// uninstall.cc): the question about uploads that still wait, and the report
// once the engine's uninstall is done.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <vector>

#include "agent/errors.h"

namespace zumro::app {

// "N file(s) (size) haven't finished uploading to Zumro yet.", a blank
// line, and what uninstalling does to them with or without the data.
std::string PendingUninstallText(const agent::PendingUploads& pending, bool remove_data);

// The report lines, each ended with a full stop on a line of its own, a
// blank line, and how to remove the program file itself.
std::string UninstallReport(const std::vector<std::string>& lines, bool package_managed);

}  // namespace zumro::app
