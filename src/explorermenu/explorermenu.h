// The "Copy Zumro link" entry of GNOME Files (Nautilus).
//
// Two files in the user's data folder ($XDG_DATA_HOME when it is absolute,
// else ".local/share" in $HOME) make the entry: an extension script for
// Nautilus's Python extension host (nautilus-python), and the list of the
// drive's folders that the script reads anew for every menu it fills, so a
// new mount folder only rewrites the list and the file manager never needs a
// restart:
//
//   <data>/nautilus-python/extensions/roverevodo_copy_link.py
//   <data>/roverevodo/file-manager-roots.json   ["/home/ann/Zumro/"]
//
// The script offers the entry for exactly one local file or folder strictly
// inside one of the folders while the executable is there, and runs it as
// "<exe> share --copy --notify <path>" from an argument list (never through a
// shell), its output silenced, without waiting.
//
//   if (auto st = explorermenu::Register(exe, {"/home/ann/Zumro"}); !st) ...
//   if (auto st = explorermenu::Unregister(); !st) ...  // on uninstall
//
// Both files are replaced through a temporary file ".roverevodo-<random>"
// beside them, mode 0644, folders made with mode 0755, and only when their
// content changes: Nautilus never reads half a file, and a registration that
// changes nothing touches nothing.
//
// Thread-safe: no state and no lock; callers that may race (the runtime's
// status listener) serialise their calls themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zumro::explorermenu {

// The entry's label.
inline constexpr std::string_view kLabel = "Copy Zumro link";

// Writes or refreshes both files for exe and the drive folders roots, the
// roots file first; with no usable folder (see POSIXRoots) or an empty exe it
// removes them instead (Unregister). The first failure ends it: a roots file
// that cannot be written leaves the script as it was.
base::Status Register(const std::string& exe, const std::vector<std::string>& roots);

// Removes the roots file, the script and the host's compiled copies of it
// ("__pycache__/roverevodo_copy_link.*.pyc"), then that "__pycache__" folder
// when it is empty. A file that is not there is no failure; the other
// failures come back joined, one per line. The "roverevodo" and "extensions"
// folders stay.
base::Status Unregister();

// The two paths.
struct Paths {
  std::string script;
  std::string roots_file;
};
// Fails only when DataHome does.
base::Result<Paths> Files();

// The script for exe and the roots file, each placeholder of the built-in
// template filled once, in one pass.
std::string NautilusExtension(std::string_view exe, std::string_view roots_file);

// The folders as the roots file holds them, in the order given: white space
// around them trimmed, relative ones dropped, cleaned lexically, the file
// system's root dropped, "/" appended, each once.
std::vector<std::string> POSIXRoots(const std::vector<std::string>& roots);

// text as a double-quoted literal that both JSON and Python read back as
// text: the JSON writer's string form without the < > & escapes.
std::string PyString(std::string_view text);

// $XDG_DATA_HOME when it is not empty and absolute, else $HOME/.local/share;
// fails when $HOME is not set either.
base::Result<std::string> DataHome();

// Replaces the file at path with data unless it holds exactly data already
// (false: untouched). Errors: "create <folder>: ..." when the folder cannot
// be made, "write <path>: ..." for the temporary file or its write, close,
// mode change or move (the temporary file is removed).
base::Result<bool> WriteIfChanged(const std::string& path, std::string_view data);

}  // namespace zumro::explorermenu
