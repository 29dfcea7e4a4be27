#!/usr/bin/python3
"""Visits the demo's account pages from the app's Sign In page, as a user would.

    scripts/demo-app-account.py SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS):
opens Create Account (once the Terms of Service and Privacy Policy have
arrived) and Forgot Password, leaves a picture of each in SHOTS_DIR, and goes
back to the Sign In page.
"""
import sys

import demo_app

sign_in = "Zumro Drive — Sign In"
create = "Zumro Drive — Create Account"
forgot = "Zumro Drive — Forgot Password"
agree = "I have read and agree to the Terms of Service and Privacy Policy"

demo = demo_app.Demo("demo-app-account", sys.argv[1])
demo.wait(sign_in, "text", "Email")
demo.press(sign_in, "push button", "Create account")
demo.wait(create, "check box", agree, states=["enabled"], timeout_ms=60000)
demo.shoot(create, "create-account")
demo.press(create, "push button", "Back to Sign In")
demo.wait(sign_in, "push button", "Forgot password?")
demo.press(sign_in, "push button", "Forgot password?")
demo.wait(forgot, "push button", "Email Me a Reset Link")
demo.shoot(forgot, "forgot-password")
demo.press(forgot, "push button", "Back to Sign In")
demo.wait(sign_in, "text", "Email")
demo.close()
