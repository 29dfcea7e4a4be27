"""What the demo's app scripts (scripts/demo-app-*.py) share.

They run in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS)
and drive the app as a user would: its widgets over the accessibility bus
with the test bed's driver (tests/testbed/a11y.py and its JSON protocol), its
tray menu over dbusmenu as a panel would, and pictures of its windows taken
from the screen, each checked to have the window's size and not to be blank.

    demo = demo_app.Demo("demo-app-settings", shots_dir)
    demo.wait("Zumro Drive — Settings", "push button", "Save")
    demo.press("Zumro Drive — Settings", "push button", "Check for Updates")
    demo.shoot("Zumro Drive is up to date", "update-check")
    demo.close()
"""
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "testbed"))


def target(window, role=None, name=None, index=0):
    """An a11y.py target: the window by its title, a widget in it by role and name."""
    t = {"window": window}
    if role is not None:
        t["role"] = role
    if name is not None:
        t["name"] = name
    if index:
        t["index"] = index
    return t


class Demo:
    def __init__(self, script, shots):
        self.script = script
        self.shots = shots
        self.driver = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests/testbed/a11y.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not json.loads(self.driver.stdout.readline()).get("ready"):
            self.fail("the accessibility driver did not start")

    def fail(self, why):
        sys.exit("%s: %s" % (self.script, why))

    def ask(self, **request):
        """One request to the driver; its answer, or the script ends with its error."""
        self.driver.stdin.write(json.dumps(request) + "\n")
        self.driver.stdin.flush()
        answer = json.loads(self.driver.stdout.readline())
        if not answer.get("ok"):
            self.fail("%s: %s" % (request, answer.get("error")))
        return answer

    def wait(self, window, role=None, name=None, timeout_ms=30000, index=0, **more):
        """Until the widget is there as asked (states, without, text, gone)."""
        return self.ask(op="wait", target=target(window, role, name, index),
                        timeout_ms=timeout_ms, **more).get("widget")

    def press(self, window, role, name, index=0):
        self.ask(op="action", target=target(window, role, name, index), name="Press")

    def action(self, window, role, name, action, index=0):
        self.ask(op="action", target=target(window, role, name, index), name=action)

    def set_text(self, window, role, name, text):
        self.ask(op="set_text", target=target(window, role, name), text=text)

    def labels(self, window):
        """The names of the window's labels now."""
        found = self.ask(op="all", target=target(window, "label"))["widgets"]
        return [w["name"] for w in found]

    def wait_label(self, window, accept, what, timeout_s=60):
        """Until one of the window's labels passes accept (a test on its name); that name."""
        found = []

        def seen():
            found[:] = [n for n in self.labels(window) if accept(n)]
            return bool(found)

        self.until(seen, "%s in %r" % (what, window), timeout_s)
        return found[0]

    def until(self, done, what, timeout_s=60):
        """Until done() is true; the script ends when timeout_s pass first."""
        deadline = time.monotonic() + timeout_s
        while not done():
            if time.monotonic() >= deadline:
                self.fail("timed out waiting for %s" % what)
            time.sleep(0.05)

    def shoot(self, title, name):
        """The picture of the window titled title, as the screen shows it, in
        SHOTS/name.png; the script ends when it is not the window's size or is
        one colour all over."""
        window = viewable_window(title)
        if window is None:
            self.fail("no window titled %r is showing" % title)
        ident, width, height = window
        png = os.path.join(self.shots, name + ".png")
        dump = os.path.join(self.shots, name + ".xwd")
        subprocess.run(["/usr/bin/xwd", "-silent", "-id", ident, "-out", dump], check=True)
        subprocess.run(["/usr/bin/convert", "xwd:" + dump, "png:" + png], check=True)
        os.remove(dump)
        got = subprocess.run(["/usr/bin/identify", "-format", "%w %h %k", png],
                             capture_output=True, text=True, check=True).stdout.split()
        w, h, colours = (int(v) for v in got)
        if (w, h) != (width, height):
            self.fail("%s is %dx%d, the window %dx%d" % (png, w, h, width, height))
        if colours <= 1:
            self.fail("%s is blank" % png)
        return png

    def close(self):
        self.driver.stdin.close()
        self.driver.wait()


def x_env():
    return dict(os.environ, LC_ALL="C.UTF-8")


def viewable_window(title):
    """(id, width, height) of the first window titled title that is mapped, or None."""
    tree = subprocess.run(["/usr/bin/xwininfo", "-root", "-tree"], capture_output=True,
                          text=True, env=x_env()).stdout
    for line in tree.splitlines():
        if '"%s"' % title not in line:
            continue
        ident = line.split()[0]
        info = subprocess.run(["/usr/bin/xwininfo", "-id", ident], capture_output=True,
                              text=True, env=x_env()).stdout
        fields = dict(l.strip().split(":", 1) for l in info.splitlines() if ":" in l)
        if fields.get("Map State", "").strip() != "IsViewable":
            continue
        return ident, int(fields["Width"]), int(fields["Height"])
    return None


def show_main():
    """A second start of the program: the running app shows its window (the
    Settings page once signed in)."""
    subprocess.run(["roverevodo"], check=True)


def tray_click(label, timeout_s=30):
    """Chooses the tray menu's entry shown as label, as a panel does: over
    dbusmenu, from the item that the desktop's tray host (the
    StatusNotifierWatcher) lists last."""
    import dbus
    import tray_host

    bus = dbus.SessionBus()
    watcher = bus.get_object(tray_host.WATCHER, tray_host.WATCHER_PATH, introspect=False)
    deadline = time.monotonic() + timeout_s
    while True:
        items = watcher.Get(tray_host.WATCHER, "RegisteredStatusNotifierItems",
                            dbus_interface=tray_host.PROPS)
        entry = None
        if items:
            ident = str(items[-1])
            slash = ident.index("/")
            name, path = ident[:slash], ident[slash:]
            item = bus.get_object(name, path, introspect=False)
            menu_path = item.Get(tray_host.ITEM_IFACE, "Menu", dbus_interface=tray_host.PROPS)
            menu = bus.get_object(name, menu_path, introspect=False)
            _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                     dbus_interface=tray_host.MENU_IFACE)
            entry = find_entry(tray_host.menu_node(root), label)
        if entry is not None and entry["enabled"]:
            menu.Event(entry["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface=tray_host.MENU_IFACE)
            return
        if time.monotonic() >= deadline:
            sys.exit("the tray menu has no usable entry %r" % label)
        time.sleep(0.1)


def find_entry(node, label):
    for c in node["children"]:
        if not c["visible"]:
            continue
        if c["type"] != "separator" and c["shown"] == label:
            return c
        found = find_entry(c, label)
        if found is not None:
            return found
    return None
