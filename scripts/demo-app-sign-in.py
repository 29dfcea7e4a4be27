#!/usr/bin/python3
"""Signs the demo's app in through its Sign In page, as a user would.

    scripts/demo-app-sign-in.py EMAIL PASSWORD SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS):
drives the page over the accessibility bus with the test bed's driver
(tests/testbed/a11y.py), first with a wrong password, then with the right
one, and leaves pictures of the page and of its error in SHOTS_DIR.
"""
import json
import os
import subprocess
import sys

email, password, shots = sys.argv[1:4]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
title = "Zumro Drive — Sign In"
driver = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tests/testbed/a11y.py")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert json.loads(driver.stdout.readline()).get("ready")


def ask(**request):
    driver.stdin.write(json.dumps(request) + "\n")
    driver.stdin.flush()
    answer = json.loads(driver.stdout.readline())
    if not answer.get("ok"):
        sys.exit("demo-app-sign-in: %s: %s" % (request, answer.get("error")))
    return answer


def target(role, name):
    return {"window": title, "role": role, "name": name}


def shoot(name):
    """The Sign In window's picture, as the screen shows it."""
    tree = subprocess.run(["/usr/bin/xwininfo", "-root", "-tree"], capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    for line in tree.splitlines():
        if '"%s"' % title in line:
            window = line.split()[0]
            dump = os.path.join(shots, name + ".xwd")
            subprocess.run(["/usr/bin/xwd", "-silent", "-id", window, "-out", dump], check=True)
            subprocess.run(["/usr/bin/convert", "xwd:" + dump, "png:" + os.path.join(
                shots, name + ".png")], check=True)
            os.remove(dump)
            return
    sys.exit("demo-app-sign-in: no window titled %r" % title)


bad = ("That email and password don't match a Zumro account. Check them and try again. If you "
       "just created your account, open the confirmation email first.")
ask(op="wait", target=target("text", "Email"), timeout_ms=30000)
shoot("sign-in")
ask(op="set_text", target=target("text", "Email"), text=email)
ask(op="set_text", target=target("password text", "Password"), text=password + "-wrong")
ask(op="action", target=target("push button", "Sign In"), name="Press")
ask(op="wait", target=target("label", bad), timeout_ms=60000)
shoot("sign-in-error")
ask(op="wait", target=target("push button", "Sign In"), states=["enabled"], timeout_ms=30000)
ask(op="set_text", target=target("password text", "Password"), text=password)
ask(op="action", target=target("push button", "Sign In"), name="Press")
ask(op="wait", target={"window": title}, gone=True, timeout_ms=120000)
driver.stdin.close()
driver.wait()
