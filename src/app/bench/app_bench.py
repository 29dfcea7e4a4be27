#!/usr/bin/python3
"""Start-up figures of the desktop app, in a desktop session of its own.

    tests/testbed/desktop_session.sh --display src/app/bench/app_bench.py BUILD_SRC_DIR [runs]

BUILD_SRC_DIR holds roverevodo and its modules. Prints the median wall time
of `roverevodo --version` and of `roverevodo status` (runs each, 50 by
default) while the app runs, and the time from the app's start to its first
tray menu built from the status (read over dbusmenu from a status-notifier
watcher stand-in on the session bus). Without the app module (an older
build) the daemon stands in for the app and there is no tray figure.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import dbus

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
exe = os.path.join(build, "roverevodo")
has_app = os.path.exists(os.path.join(build, "roverevodo-app.so"))
home = tempfile.mkdtemp(prefix="app-bench-")
env = dict(os.environ, RIDIZAZ_HOME=home + "/zumro", NO_AT_BRIDGE="1")

bus = dbus.SessionBus()
watcher = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "org.kde.StatusNotifierWatcher",
                            "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"],
                           stdout=subprocess.PIPE, text=True)
while not bus.name_has_owner("org.kde.StatusNotifierWatcher"):
    time.sleep(0.01)
mock = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                      "org.freedesktop.DBus.Mock")
mock.AddProperties("org.kde.StatusNotifierWatcher", {
    "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
    "RegisteredStatusNotifierItems": dbus.Array([], signature="s")})
mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", "")


def labels(layout):
    out = [str(layout[1].get("label", ""))]
    for child in layout[2]:
        out += labels(child)
    return out


start = time.monotonic()
app = subprocess.Popen([exe] if has_app else [exe, "daemon"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
tray_ms = None
if has_app:
    item = None
    while tray_ms is None:
        calls = mock.GetCalls()
        for _, method, args in calls:
            if method == "RegisterStatusNotifierItem":
                item = str(args[0])
        if item:
            try:
                menu = bus.get_object(item, "/MenuBar")
                _, layout = menu.GetLayout(0, -1, ["label"],
                                           dbus_interface="com.canonical.dbusmenu")
                got = labels(layout)
                if got and "Starting…" not in got and len(got) > 2:
                    tray_ms = (time.monotonic() - start) * 1000
            except dbus.DBusException:
                pass
        time.sleep(0.002)

# The control socket answers: the commands talk to a running instance.
while subprocess.run([exe, "status"], env=env, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL).returncode != 0:
    time.sleep(0.05)


def median_ms(args):
    times = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run([exe] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.monotonic() - t) * 1000)
    return statistics.median(times)


print(f"{'app' if has_app else 'daemon'}: --version median {median_ms(['--version']):.2f} ms, "
      f"status median {median_ms(['status']):.2f} ms ({runs} runs)")
if tray_ms is not None:
    print(f"start to first tray menu: {tray_ms:.0f} ms")
subprocess.run([exe, "quit", "--force"], env=env, stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
app.wait(timeout=60)
watcher.terminate()
watcher.wait()
