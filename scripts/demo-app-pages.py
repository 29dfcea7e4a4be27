#!/usr/bin/python3
"""Visits the signed-in app's other pages and leaves pictures of them.

    scripts/demo-app-pages.py PASSWORD SHOTS_DIR

Runs in the demo desktop's environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS)
once the app is signed in and its terms are accepted (demo-app-settings.py),
with the account service's stand-in seeded by scripts/demo-account-seed.json:

  activity       Account activity from Settings: the seeded events and the
                 two devices (this computer and old-laptop)
  s3-keys-empty, s3-new-key, s3-secret, s3-restricted, s3-keys
                 S3 keys from the tray: an ordinary key made on the page with
                 its one-time secret (copied, then Done), and a restricted
                 "Upload only" key in photos from the Advanced section
  badges, badge-detail
                 Badges from the tray: one earned badge, progress on the
                 others, the earned badge's detail dialog
  update-check   Settings' "Check for Updates" against the demo's release
                 feed, which has nothing newer
"""
import os
import sys

import demo_app

password, shots = sys.argv[1:3]
settings = "Zumro Drive — Settings"
activity = "Zumro Drive — Account activity"
s3 = "Zumro Drive — S3 keys"
new_key = "New S3 key"
new_restricted = "New restricted key"
secret = "Your new S3 key"
badges = "Zumro Drive — Badges"

demo = demo_app.Demo("demo-app-pages", shots)

# Account activity, from Settings.
demo_app.show_main()
demo.wait(settings, "push button", "Account activity…", states=["enabled"])
demo.press(settings, "push button", "Account activity…")
demo.wait(activity, "label", "Activity is kept for one year.", timeout_ms=60000)
demo.wait(activity, "push button", "Sign out old-laptop", timeout_ms=60000)
demo.wait_label(activity, lambda name: name.endswith("(this computer)") or
                "(this computer) · " in name, "this computer's line")
demo.wait_label(activity, lambda name: name.startswith("Uploaded: Holiday photos.zip"),
                "the seeded events")
demo.shoot(activity, "activity")

# S3 keys, from the tray: an ordinary key, then a restricted one.
demo_app.tray_click("S3 Keys…")
demo.wait(s3, "label", "You have no active S3 keys. Make one for each app that should reach "
          "your Zumro storage.", timeout_ms=60000)
demo.wait(s3, "push button", "New key…", states=["enabled"])
demo.shoot(s3, "s3-keys-empty")
demo.press(s3, "push button", "New key…")
demo.wait(new_key, "text", "Name", states=["focused"])
demo.set_text(new_key, "text", "Name", "Backup NAS")
demo.set_text(new_key, "password text", "Password", password)
demo.shoot(new_key, "s3-new-key")
demo.press(new_key, "push button", "Create key")
demo.wait(secret, "push button", "Done", timeout_ms=60000)
demo.shoot(secret, "s3-secret")
# The secret's "Copy" is the second, after the access key ID's.
demo.press(secret, "push button", "Copy", index=1)
demo.wait(secret, "push button", "Copied")
demo.press(secret, "push button", "Done")
demo.wait(secret, gone=True)
demo.wait(s3, "label", "1 active key.", timeout_ms=60000)

demo.action(s3, "check box", "Advanced", "Toggle")
demo.wait(s3, "push button", "New restricted key…", states=["showing", "enabled"])
demo.press(s3, "push button", "New restricted key…")
demo.wait(new_restricted, "text", "Name", states=["focused"])
demo.action(new_restricted, "radio button", "Upload only", "Toggle")
demo.set_text(new_restricted, "text", "Name", "Camera uploads")
demo.set_text(new_restricted, "text", "Folder", "photos")
demo.set_text(new_restricted, "password text", "Password", password)
demo.shoot(new_restricted, "s3-restricted")
demo.press(new_restricted, "push button", "Create key")
demo.wait(secret, "push button", "Done", timeout_ms=60000)
demo.press(secret, "push button", "Copy", index=1)
demo.wait(secret, "push button", "Copied")
demo.press(secret, "push button", "Done")
demo.wait(secret, gone=True)
demo.wait(s3, "label", "2 active keys.", timeout_ms=60000)
demo.wait_label(s3, lambda name: name.startswith("Upload only, in photos/."),
                "the restricted key's limits")
demo.shoot(s3, "s3-keys")

# Badges, from the tray, and the earned badge's detail.
demo_app.tray_click("Badges…")
demo.wait(badges, "label", "You have earned 1 badge. Click a badge to see what it takes.",
          timeout_ms=60000)
demo.wait(badges, "label", "Still to earn")
# Every card's icon has arrived once the badge cache holds it.
icons = os.path.join(os.environ["RIDIZAZ_HOME"], "cache", "badges", "icons")


def cached_icons():
    return sum(f.endswith(".svg") for _, _, files in os.walk(icons) for f in files)


demo.until(lambda: cached_icons() >= 3, "the three badge icons in " + icons)
demo.wait(badges, "label", "Still to earn")
demo.shoot(badges, "badges")
detail = "Uploader (Bronze)"
demo.press(badges, "push button", detail)
demo.wait(detail, "push button", "Close")
demo.wait_label(detail, lambda name: name == "4 GB of 10 GB for Silver", "the progress")
demo.shoot(detail, "badge-detail")
demo.press(detail, "push button", "Close")
demo.wait(detail, gone=True)

# Check for Updates, from Settings.
demo_app.show_main()
demo.wait(settings, "push button", "Check for Updates")
demo.press(settings, "push button", "Check for Updates")
done = "Zumro Drive is up to date"
demo.wait(done, "push button", "OK", timeout_ms=60000)
demo.shoot(done, "update-check")
demo.press(done, "push button", "OK")
demo.wait(done, gone=True)
demo.close()
