// The extension script of the "Copy Zumro link" entry, and how its
// placeholders are filled.
#include <array>
#include <string>
#include <string_view>

#include "explorermenu/explorermenu.h"

namespace zumro::explorermenu {
namespace {

// Each placeholder stands in the template exactly once; nothing else in it
// looks like one.
constexpr std::string_view kTemplate =
    R"PY(# Zumro Drive: the "Copy Zumro link" entry for GNOME Files (Nautilus).
#
# Zumro Drive (roverevodo) writes this file when an account signs in and
# removes it when the account signs out and when Zumro Drive is uninstalled;
# edits are overwritten. It needs the nautilus-python package
# (python3-nautilus on Debian and Ubuntu).
#
# The entry shows in the context menu of exactly one file or folder inside the
# mounted Zumro drive (not the drive's own folder) while Zumro Drive is
# installed. It runs "roverevodo share --copy --notify <path>", which copies a
# share link of the item to the clipboard and says so in a notification.

import json
import os

import gi

try:
    gi.require_version("Nautilus", "4.0")
except ValueError:
    gi.require_version("Nautilus", "3.0")

from gi.repository import GObject, Gio, Nautilus

EXE = @EXE@
ROOTS_FILE = @ROOTS_FILE@
LABEL = @LABEL@


def _roots():
    """The drive's folders, each ending in "/"; none when the list is unreadable."""
    try:
        with open(ROOTS_FILE, encoding="utf-8") as f:
            roots = json.load(f)
    except Exception:
        return []
    if not isinstance(roots, list):
        return []
    return [r for r in roots if isinstance(r, str) and r.endswith("/")]


def _inside(path, roots):
    """Whether path lies strictly inside one of the roots."""
    p = path.rstrip("/") + "/"
    return any(p.startswith(r) and p != r for r in roots)


def _local_path(item):
    if item.get_uri_scheme() != "file":
        return None
    location = item.get_location()
    if location is None:
        return None
    return location.get_path()


def _runnable():
    return os.path.isfile(EXE) and os.access(EXE, os.X_OK)


def _share(_menu_item, path):
    # An argument list, no shell; Gio reaps the child, nobody waits for it.
    flags = Gio.SubprocessFlags.STDOUT_SILENCE | Gio.SubprocessFlags.STDERR_SILENCE
    try:
        Gio.Subprocess.new([EXE, "share", "--copy", "--notify", path], flags)
    except Exception:
        pass


class RoverEvodoCopyLink(GObject.GObject, Nautilus.MenuProvider):
    # Nautilus 4 passes the selected files alone, Nautilus 3 a window first.
    def get_file_items(self, *args):
        files = args[-1] if args else []
        if len(files) != 1:
            return []
        path = _local_path(files[0])
        if not path or not _inside(path, _roots()) or not _runnable():
            return []
        item = Nautilus.MenuItem(
            name="RoverEvodo::CopyLink",
            label=LABEL,
            tip="Copy a link to this item on Zumro",
        )
        item.connect("activate", _share, path)
        return [item]

    def get_background_items(self, *args):
        return []
)PY";

}  // namespace

// Fills the template in one pass from left to right: text up to the next '@' is copied, then the
// placeholder found there is replaced by its value. Inserted values are never scanned again, so a
// path that happens to contain "@LABEL@" stays as it is, which repeated search-and-replace over
// the result would not guarantee.
std::string NautilusExtension(std::string_view exe, std::string_view roots_file) {
  struct Fill {
    std::string_view placeholder;
    std::string value;
  };
  // The template writes EXE = @EXE@ without quotes, so each value has to be a complete Python
  // string literal, not the bare text. A new placeholder needs an entry here as well as its place
  // in the template; without the entry it would stay in the script unreplaced.
  const std::array<Fill, 3> fills{{
      {"@EXE@", PyString(exe)},
      {"@ROOTS_FILE@", PyString(roots_file)},
      {"@LABEL@", PyString(kLabel)},
  }};
  std::string out;
  // Only a hint to avoid regrowth: a value that comes out longer still fits, since the string
  // grows as needed.
  out.reserve(kTemplate.size() + exe.size() + roots_file.size() + 64);
  size_t at = 0;
  while (at < kTemplate.size()) {
    const size_t mark = kTemplate.find('@', at);
    if (mark == std::string_view::npos) break;
    const Fill* hit = nullptr;
    for (const Fill& f : fills) {
      // No placeholder is the beginning of another, so at most one entry matches and the order of
      // fills does not matter.
      if (kTemplate.substr(mark).starts_with(f.placeholder)) hit = &f;
    }
    out.append(kTemplate, at, mark - at);
    if (hit == nullptr) {
      // An '@' that starts no placeholder is copied as text. Moving one past it is what ends the
      // loop: find would otherwise return the same mark again.
      out += '@';
      at = mark + 1;
      continue;
    }
    out += hit->value;
    // Advances by the length of the placeholder, not of the value, because at counts in the
    // template: "@EXE@" moves it 5 on however long the path is.
    at = mark + hit->placeholder.size();
  }
  // The rest after the last '@'. at never exceeds the template's size, and when it equals it
  // nothing is added.
  out.append(kTemplate, at);
  return out;
}

}  // namespace zumro::explorermenu
