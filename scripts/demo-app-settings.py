#!/usr/bin/python3
"""Opens the demo's Settings page and leaves its picture, as a user would.

    scripts/demo-app-settings.py SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS)
once the app is signed in: a second start of the program asks the running
app to show its window, which is then the Settings page; once the plan has
loaded, the page's picture goes to SHOTS_DIR/settings.png.
"""
import json
import os
import subprocess
import sys

shots = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
title = "Zumro Drive — Settings"
driver = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tests/testbed/a11y.py")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert json.loads(driver.stdout.readline()).get("ready")


def ask(**request):
    driver.stdin.write(json.dumps(request) + "\n")
    driver.stdin.flush()
    answer = json.loads(driver.stdout.readline())
    if not answer.get("ok"):
        sys.exit("demo-app-settings: %s: %s" % (request, answer.get("error")))
    return answer


subprocess.run(["roverevodo"], check=True)
ask(op="wait", target={"window": title, "role": "push button", "name": "Save"}, timeout_ms=30000)
ask(op="wait", target={"window": title, "role": "label", "name": "Loading your plan…"},
    gone=True, timeout_ms=60000)
tree = subprocess.run(["/usr/bin/xwininfo", "-root", "-tree"], capture_output=True, text=True,
                      env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
window = next((line.split()[0] for line in tree.splitlines() if '"%s"' % title in line), None)
if window is None:
    sys.exit("demo-app-settings: no window titled %r" % title)
dump = os.path.join(shots, "settings.xwd")
subprocess.run(["/usr/bin/xwd", "-silent", "-id", window, "-out", dump], check=True)
subprocess.run(["/usr/bin/convert", "xwd:" + dump, "png:" + os.path.join(shots, "settings.png")],
               check=True)
os.remove(dump)
driver.stdin.close()
driver.wait()
