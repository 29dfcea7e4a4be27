#!/usr/bin/python3
"""Signs the demo's app in through its Sign In page, as a user would.

    scripts/demo-app-sign-in.py EMAIL PASSWORD SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS):
first with a wrong password, then with the right one, and leaves pictures of
the page and of its error in SHOTS_DIR.
"""
import sys

import demo_app

email, password, shots = sys.argv[1:4]
title = "Zumro Drive — Sign In"
bad = ("That email and password don't match a Zumro account. Check them and try again. If you "
       "just created your account, open the confirmation email first.")

demo = demo_app.Demo("demo-app-sign-in", shots)
demo.wait(title, "text", "Email")
demo.shoot(title, "sign-in")
demo.set_text(title, "text", "Email", email)
demo.set_text(title, "password text", "Password", password + "-wrong")
demo.press(title, "push button", "Sign In")
demo.wait(title, "label", bad, timeout_ms=60000)
demo.shoot(title, "sign-in-error")
demo.wait(title, "push button", "Sign In", states=["enabled"])
demo.set_text(title, "password text", "Password", password)
demo.press(title, "push button", "Sign In")
demo.wait(title, gone=True, timeout_ms=120000)
demo.close()
