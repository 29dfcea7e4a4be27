#!/usr/bin/python3
"""Visits the demo's account pages from the app's Sign In page, as a user would.

    scripts/demo-app-account.py SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS):
opens Create Account (once the Terms of Service and Privacy Policy have
arrived) and Forgot Password over the accessibility bus with the test bed's
driver (tests/testbed/a11y.py), leaves a picture of each in SHOTS_DIR, and
goes back to the Sign In page.
"""
import json
import os
import subprocess
import sys

shots = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sign_in = "Zumro Drive — Sign In"
create = "Zumro Drive — Create Account"
forgot = "Zumro Drive — Forgot Password"
driver = subprocess.Popen(["/usr/bin/python3", os.path.join(root, "tests/testbed/a11y.py")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert json.loads(driver.stdout.readline()).get("ready")


def ask(**request):
    driver.stdin.write(json.dumps(request) + "\n")
    driver.stdin.flush()
    answer = json.loads(driver.stdout.readline())
    if not answer.get("ok"):
        sys.exit("demo-app-account: %s: %s" % (request, answer.get("error")))
    return answer


def target(window, role, name):
    return {"window": window, "role": role, "name": name}


def shoot(title, name):
    """The window's picture, as the screen shows it."""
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
    sys.exit("demo-app-account: no window titled %r" % title)


agree = "I have read and agree to the Terms of Service and Privacy Policy"
ask(op="wait", target=target(sign_in, "text", "Email"), timeout_ms=30000)
ask(op="action", target=target(sign_in, "push button", "Create account"), name="Press")
ask(op="wait", target=target(create, "check box", agree), states=["enabled"], timeout_ms=60000)
shoot(create, "create-account")
ask(op="action", target=target(create, "push button", "Back to Sign In"), name="Press")
ask(op="wait", target=target(sign_in, "push button", "Forgot password?"), timeout_ms=30000)
ask(op="action", target=target(sign_in, "push button", "Forgot password?"), name="Press")
ask(op="wait", target=target(forgot, "push button", "Email Me a Reset Link"), timeout_ms=30000)
shoot(forgot, "forgot-password")
ask(op="action", target=target(forgot, "push button", "Back to Sign In"), name="Press")
ask(op="wait", target=target(sign_in, "text", "Email"), timeout_ms=30000)
driver.stdin.close()
driver.wait()
