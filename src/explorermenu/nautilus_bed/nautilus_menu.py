#!/usr/bin/python3
"""Opens the context menu of the item Nautilus shows selected and chooses an
entry, through the accessibility bus and the keyboard, each step once the
state it needs is there.

    nautilus_menu.py NAME LABEL

NAME is the selected item's name as Nautilus shows it, LABEL the entry to
choose. Waits until Nautilus reports the item selected, presses Shift+F10 in
its window, waits for the whole menu, prints the labels of the menu's entries in
order as a JSON array on standard output, and then clicks LABEL when it is
there. Exits 0 once the menu was read, 1 when the steps did not happen
within 150 s (a first Nautilus in a fresh home starts its services, which
takes a minute on a busy machine). Each step's time goes to standard error.
"""

import json
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 150.0
START = time.monotonic()


def nodes(node):
    """node and everything below it, depth first, in order."""
    stack = [node]
    while stack:
        n = stack.pop()
        if n is None:
            continue
        yield n
        try:
            count = n.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            try:
                stack.append(n.get_child_at_index(i))
            except Exception:
                pass


def nautiluses():
    """Every application on the bus named as Nautilus: one that has just
    quit can still be listed beside the one now starting."""
    desktop = Atspi.get_desktop(0)
    apps = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_name() == "org.gnome.Nautilus":
                apps.append(app)
        except Exception:
            pass
    return apps


def role_and_name(n):
    try:
        return n.get_role_name(), n.get_name() or ""
    except Exception:
        return "", ""


def note(text):
    print("nautilus_menu.py: %5.1fs %s" % (time.monotonic() - START, text), file=sys.stderr,
          flush=True)


def until(what, find, deadline):
    while time.monotonic() < deadline:
        found = find()
        if found is not None:
            note("%s: seen" % what)
            return found
        time.sleep(0.1)
    sys.exit("nautilus_menu.py: no %s within %ds (last seen: %s; windows: %s)" %
             (what, LIMIT, seen, windows()))


def selected(name):
    prefix = "\u201c%s\u201d selected" % name
    for app in nautiluses():
        for n in nodes(app):
            role, text = role_and_name(n)
            if role == "label" and text.startswith(prefix):
                return app
    return None


seen = []


def menu_items(app):
    """The entries of the open context menu (its submenus' after its own),
    once it is whole: its sections come into the accessibility tree one by
    one, the one with "Properties" last."""
    for n in nodes(app):
        role, _ = role_and_name(n)
        if role != "menu":
            continue
        items = [m for m in nodes(n) if role_and_name(m)[0] == "menu item"]
        if any(role_and_name(m)[1] == "Properties" for m in items):
            return items
        seen[:] = [role_and_name(m)[1] for m in items]
    return None


def windows():
    """Nautilus's windows with their map state, for a failure's message."""
    found = subprocess.run(["xdotool", "search", "--class", "org.gnome.Nautilus"],
                           capture_output=True, text=True).stdout.split()
    out = []
    for w in found:
        info = subprocess.run(["xwininfo", "-id", w], capture_output=True, text=True).stdout
        state = [l.strip() for l in info.splitlines() if "Map State" in l]
        out.append("%s %s" % (w, state[0] if state else "?"))
    return out


def visible_window():
    """Nautilus's mapped window, once there is one: the selection can be
    reported before the window is mapped."""
    found = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--class", "org.gnome.Nautilus"],
        capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def any_menu(app):
    return any(role_and_name(n)[0] == "menu" for n in nodes(app))


def open_menu(app, window, deadline):
    """Presses Shift+F10 in window until the context menu is whole. A press
    that came before the view took keys opens nothing: when no menu at all
    has shown 10 s after a press, it is pressed again."""
    while True:
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "shift+F10"],
                       check=True)
        note("Shift+F10 pressed")
        pressed = time.monotonic()
        while time.monotonic() < deadline:
            items = menu_items(app)
            if items is not None:
                note("context menu: whole")
                return items
            if time.monotonic() - pressed > 10 and not any_menu(app):
                break
            time.sleep(0.1)
        else:
            sys.exit("nautilus_menu.py: no context menu within %ds (last seen: %s)" % (LIMIT, seen))


def main():
    name, label = sys.argv[1], sys.argv[2]
    deadline = time.monotonic() + LIMIT
    app = until("selection of %r" % name, lambda: selected(name), deadline)
    window = until("visible Nautilus window", visible_window, deadline)
    items = open_menu(app, window, deadline)
    labels = [role_and_name(m)[1] for m in items]
    print(json.dumps(labels), flush=True)
    for m in items:
        if role_and_name(m)[1] == label:
            m.get_action_iface().do_action(0)
            break


if __name__ == "__main__":
    main()
