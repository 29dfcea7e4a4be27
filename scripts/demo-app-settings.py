#!/usr/bin/python3
"""Opens the demo's Settings page, accepts the terms there, and leaves pictures.

    scripts/demo-app-settings.py SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS)
once the app is signed in: a second start of the program asks the running
app to show its window, which is then the Settings page. The demo account
has yet to accept the current terms: the page says so instead of the plan
(settings-terms.png); "Review terms…" opens the Terms page (terms.png),
ticked and accepted it returns to Settings, whose plan loads (settings.png).
"""
import sys

import demo_app

settings = "Zumro Drive — Settings"
terms = "Zumro Drive — Terms"
agree = "I have read and agree to the Terms of Service and Privacy Policy"

demo = demo_app.Demo("demo-app-settings", sys.argv[1])
demo_app.show_main()
demo.wait(settings, "push button", "Save")
demo.wait(settings, "push button", "Review terms…", states=["showing"], timeout_ms=60000)
demo.shoot(settings, "settings-terms")

demo.press(settings, "push button", "Review terms…")
demo.wait(terms, "check box", agree, states=["enabled"], timeout_ms=60000)
demo.wait(terms, "push button", "Terms of Service (2026-01)")
demo.wait(terms, "push button", "Accept", without=["enabled"])
demo.shoot(terms, "terms")
demo.action(terms, "check box", agree, "Toggle")
demo.wait(terms, "push button", "Accept", states=["enabled"])
demo.press(terms, "push button", "Accept")

demo.wait(settings, "push button", "Save", timeout_ms=60000)
demo.wait_label(settings, lambda name: name.startswith("Plan: "), "the plan")
demo.shoot(settings, "settings")
demo.close()
