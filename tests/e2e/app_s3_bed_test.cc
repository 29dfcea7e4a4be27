// The S3 keys page end to end, past its first key: the desktop app signed in
// on the Swift bed with the account service's stand-in serving the keys, on
// a desktop of the test's own. The page is opened from the tray and driven
// over the accessibility bus; the expiry picker and the Enter key take real
// key presses (xdotool), as a keyboard gives them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiv2/s3access.h"
#include "apiv2/s3keys.h"
#include "base/process.h"
#include "base/testing.h"
#include "base/time.h"
#include "base/timefmt.h"
#include "config/settings.h"
#include "e2e/testing.h"
#include "testbed/account_service.h"
#include "testbed/desktop.h"
#include "testbed/screenshot.h"

namespace zumro::e2e {
namespace {

using namespace std::chrono_literals;
using base::testing::ResultText;
using testbed::A11yTarget;

constexpr char kPage[] = "Zumro Drive \u2014 S3 keys";
constexpr char kNoActiveKeys[] =
    "You have no active S3 keys. Make one for each app that should reach your Zumro storage.";
constexpr char kWrongPassword[] =
    "That password isn't right. Enter the password you use to sign in to Zumro.";
constexpr const char* kExpiryChoices[] = {"Never", "30 days", "90 days", "1 year",
                                          "Custom date\u2026"};

// Alice signed in with the account service's stand-in as her service; the
// app and this test read dates in UTC.
class AppS3BedTest : public AppOnBedTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    AppOnBedTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service_.Listen());
    service_.AddAccount(testbed::kAlice.email, testbed::kAlice.password);
  }

  // A key made at the service directly (restricted with access); its
  // listing.
  base::Json MakeKey(const std::string& name, std::optional<apiv2::S3Access> access = {}) {
    auto key = MakeS3Key(service_.BaseURL(), name, access);
    EXPECT_TRUE(key) << key.error().Text();
    return key ? Listed(key->id) : base::Json();
  }

  // The key with this id as the service lists it now.
  base::Json Listed(const std::string& id) {
    for (const base::Json& k : service_.S3KeysOf(testbed::kAlice.email)) {
      if (k.value("id", "") == id) return k;
    }
    ADD_FAILURE() << "no key " << id;
    return base::Json::object();
  }

  // " · made " and the key's creation day, as its row ends.
  static std::string Made(const base::Json& key) {
    auto at = base::ParseRFC3339(key.value("created_at", ""));
    return " \u00b7 made " + (at ? apiv2::S3Date(*at) : std::string("?"));
  }

  // The app, signed in, with the S3 keys page opened from the tray.
  std::unique_ptr<DaemonProcess> OpenPage() {
    SignIn([&](config::Settings& s) { s.api_url = service_.BaseURL(); });
    auto app = StartApp("app", {"TZ=UTC"});
    WaitMenuWith("S3 Keys\u2026");
    EXPECT_TRUE(desktop_.Tray().Click("S3 Keys\u2026"));
    return app;
  }

  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    auto ran = base::Run(base::Context::Background(), args,
                         {"DISPLAY=" + desktop_.Display(), "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(ran) << ran.error().Text();
    ASSERT_TRUE(ran->status.Success()) << ran->stderr_data;
  }

  // Gives target the keyboard: its window's focus widget (a combo box
  // cannot be asked to take it: it is the focus when it comes first), and
  // the X input focus on its window.
  void Focus(const A11yTarget& target) {
    testbed::Accessibility& a11y = desktop_.A11y();
    auto widget = a11y.Get(target);
    ASSERT_TRUE(widget) << widget.error().Text();
    if (std::ranges::find(widget->actions, "SetFocus") != widget->actions.end()) {
      ASSERT_TRUE(a11y.Action(target, "SetFocus"));
    }
    ASSERT_TRUE(a11y.WaitFor(target, {.states = {"focused"}}))
        << ResultText(a11y.Dump(target.window));
    auto win = testbed::FindXWindow(desktop_.Display(), target.window);
    ASSERT_TRUE(win) << win.error().Text();
    Xdotool({"windowfocus", "--sync", std::to_string(win->id)});
  }

  // Chooses an expiry in the window's picker with the keyboard, as the
  // accessibility bus cannot.
  void ChooseExpiry(const std::string& window, const std::string& choice) {
    testbed::Accessibility& a11y = desktop_.A11y();
    const A11yTarget combo{.window = window, .role = "combo box"};
    ASSERT_NO_FATAL_FAILURE(Focus(combo));
    std::vector<std::string> keys = {"key", "Home"};
    for (const char* c : kExpiryChoices) {
      if (c == choice) break;
      keys.push_back("Down");
    }
    ASSERT_NO_FATAL_FAILURE(Xdotool(keys));
    ASSERT_TRUE(a11y.WaitFor({.window = window, .role = "combo box", .name = choice}))
        << ResultText(a11y.Dump(window));
  }

  // Enter pressed in the entry target.
  void PressEnter(const A11yTarget& target) {
    ASSERT_NO_FATAL_FAILURE(Focus(target));
    Xdotool({"key", "Return"});
  }

  // A wrong password typed into the entry target and sent with Enter: the
  // dialog stays open with the wrong-password sentence, the entry emptied
  // and focused.
  void EnterWrongPassword(const A11yTarget& target) {
    testbed::Accessibility& a11y = desktop_.A11y();
    ASSERT_TRUE(a11y.SetText(target, "not-the-password"));
    ASSERT_NO_FATAL_FAILURE(PressEnter(target));
    ASSERT_TRUE(Shows(target.window, kWrongPassword));
    auto emptied = a11y.WaitFor(target, {.states = {"focused"}});
    ASSERT_TRUE(emptied) << emptied.error().Text();
    EXPECT_EQ(emptied->text, "");
  }

  // Whether a label reading text shows in the window (a failure if not).
  bool Shows(const std::string& window, const std::string& text) {
    auto found = desktop_.A11y().WaitFor({.window = window, .role = "label", .name = text});
    if (!found)
      ADD_FAILURE() << found.error().Text() << "\n" << ResultText(desktop_.A11y().Dump(window));
    return found.has_value();
  }

  testbed::AccountService service_;
};

// A list at the plan's limit, then the row actions: rename (the same name
// with blanks sends nothing), a custom expiry date, and revoking one key from
// its row and a restricted one from the Advanced section, which brings the
// new-key buttons back; Enter in the new key's password entry submits and
// keeps the dialog.
TEST_F(AppS3BedTest, AtTheLimitThenRenameExpiryAndRevokeOne) {
  service_.SetS3KeyLimit(testbed::kAlice.email, 2, "Your plan includes 2 S3 keys.");
  const base::Json nas = MakeKey("Backup NAS");
  const base::Json camera =
      MakeKey("Camera", apiv2::S3Access{.allow = {"write"}, .prefixes = {"photos/"}});
  auto app = OpenPage();
  testbed::Accessibility& a11y = desktop_.A11y();
  const A11yTarget new_key{.window = kPage, .role = "push button", .name = "New key\u2026"};
  const A11yTarget new_restricted{
      .window = kPage, .role = "push button", .name = "New restricted key\u2026"};
  ASSERT_TRUE(Shows(kPage,
                    "2 of 2 active keys. Your plan allows no more. Revoke a key you no longer "
                    "use, or upgrade your plan for more."));
  EXPECT_TRUE(a11y.WaitFor(new_key, {.without = {"enabled"}}));
  ASSERT_TRUE(a11y.Action({.window = kPage, .role = "check box", .name = "Advanced"}, "Toggle"));
  EXPECT_TRUE(a11y.WaitFor(new_restricted, {.states = {"showing"}, .without = {"enabled"}}));
  Shoot(kPage, "s3-keys-at-limit.png");

  // Rename: an empty name cannot be sent, the same one with blanks is not.
  const std::string rename = "Rename S3 key";
  const A11yTarget name{.window = rename, .role = "text", .name = "Name"};
  const A11yTarget confirm{.window = rename, .role = "push button", .name = "Rename"};
  const struct {
    std::string typed;
    bool valid;
  } renames[] = {{"", false}, {"  Backup NAS  ", true}, {"Office NAS", true}};
  for (const auto& r : renames) {
    SCOPED_TRACE(r.typed);
    ASSERT_TRUE(a11y.Press({.window = kPage, .role = "push button", .name = "Rename\u2026"}));
    ASSERT_TRUE(a11y.WaitFor(name, {.text = "Backup NAS"})) << ResultText(a11y.Dump(rename));
    ASSERT_TRUE(a11y.SetText(name, r.typed));
    if (!r.valid) {
      ASSERT_TRUE(a11y.WaitFor(confirm, {.without = {"enabled"}}));
      ASSERT_TRUE(a11y.Press({.window = rename, .role = "push button", .name = "Cancel"}));
    } else {
      ASSERT_TRUE(a11y.WaitFor(confirm, {.states = {"enabled"}}));
      if (r.typed == "Office NAS") Shoot(rename, "s3-rename.png");
      ASSERT_TRUE(a11y.Press(confirm));
    }
    ASSERT_TRUE(a11y.WaitGone({.window = rename}));
  }
  ASSERT_TRUE(Shows(kPage, "Office NAS"));
  const auto patches = service_.Requests("PATCH", "/account/s3-keys/" + nas.value("id", ""));
  ASSERT_EQ(patches.size(), 1u) << "the same name sends nothing";
  EXPECT_EQ(base::Json::parse(patches[0].body), base::Json({{"name", "Office NAS"}}));

  // Change expiry: a day that has begun and one past the longest life are
  // refused; a later one is saved as the start of that day.
  const std::string expiry = "Change expiry";
  const A11yTarget date{.window = expiry, .role = "text", .name = "Date"};
  const int year = base::ToLocal(base::Now()).year + 2;
  const std::string day = fmt::format("{}-06-30", year);
  ASSERT_TRUE(a11y.Press({.window = kPage, .role = "push button", .name = "Expiry\u2026"}));
  ASSERT_TRUE(Shows(expiry,
                    "When should \"Office NAS\" stop working? Apps using it are refused from then "
                    "on."));
  ASSERT_TRUE(a11y.WaitFor({.window = expiry, .role = "combo box", .name = "Never"}));
  ASSERT_NO_FATAL_FAILURE(ChooseExpiry(expiry, "Custom date\u2026"));
  ASSERT_TRUE(a11y.WaitFor(date, {.states = {"showing"}}));
  const struct {
    std::string typed;
    std::string refused;
  } refused[] = {{"2001-01-01", "Choose a date after today."},
                 {fmt::format("{}-01-01", year + 10),
                  "A key can last at most 5 years. Choose an earlier date."}};
  for (const auto& r : refused) {
    ASSERT_TRUE(a11y.SetText(date, r.typed));
    ASSERT_TRUE(a11y.Press({.window = expiry, .role = "push button", .name = "Save"}));
    ASSERT_TRUE(Shows(expiry, r.refused));
  }
  ASSERT_TRUE(a11y.SetText(date, day));
  Shoot(expiry, "s3-expiry-custom.png");
  ASSERT_TRUE(a11y.Press({.window = expiry, .role = "push button", .name = "Save"}));
  ASSERT_TRUE(a11y.WaitGone({.window = expiry})) << ResultText(a11y.Dump(expiry));
  ASSERT_TRUE(Shows(kPage, fmt::format("Expires 30 Jun {}", year) + Made(nas)));
  EXPECT_EQ(Listed(nas.value("id", "")).value("expires_at", ""), day + "T00:00:00Z");
  EXPECT_EQ(service_.Requests("PATCH", "/account/s3-keys/" + nas.value("id", "")).size(), 2u)
      << "nothing sent for the refused dates";
  // Opened again, the picker shows that date.
  ASSERT_TRUE(a11y.Press({.window = kPage, .role = "push button", .name = "Expiry\u2026"}));
  ASSERT_TRUE(a11y.WaitFor({.window = expiry, .role = "combo box", .name = "Custom date\u2026"}))
      << ResultText(a11y.Dump(expiry));
  ASSERT_TRUE(a11y.WaitFor(date, {.text = day, .states = {"showing"}}));
  ASSERT_TRUE(a11y.Press({.window = expiry, .role = "push button", .name = "Cancel"}));
  ASSERT_TRUE(a11y.WaitGone({.window = expiry}));

  // Revoke one key: from its row ("at once"), then the restricted one from
  // its Advanced row (the second "Revoke…" once it is the only active key).
  const struct {
    const base::Json& key;
    int button;
    std::string name;
    std::string when;
    std::string after;
    std::string shot;
  } revokes[] = {
      {nas, 0, "Office NAS", "at once", "1 of 2 active keys.", "s3-revoke-one.png"},
      {camera, 1, "Camera", "within 5 minutes", kNoActiveKeys, "s3-revoke-restricted.png"},
  };
  for (const auto& r : revokes) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(a11y.Press(
        {.window = kPage, .role = "push button", .name = "Revoke\u2026", .index = r.button}));
    const std::string ask = "Revoke \"" + r.name + "\"?";
    ASSERT_TRUE(Shows(ask, "Apps using this key (" + r.key.value("access_key_id", "") +
                               ") stop reaching your Zumro storage " + r.when +
                               ". This can't be undone; you can make a new key."));
    Shoot(ask, r.shot);
    ASSERT_TRUE(a11y.Press({.window = ask, .role = "push button", .name = "Yes"}));
    ASSERT_TRUE(Shows(kPage, r.after));
    EXPECT_EQ(Listed(r.key.value("id", "")).value("status", ""), "revoked");
    // Below the limit again: both new-key buttons.
    EXPECT_TRUE(a11y.WaitFor(new_key, {.states = {"enabled"}}));
    EXPECT_TRUE(a11y.WaitFor(new_restricted, {.states = {"enabled"}}));
  }
  ASSERT_TRUE(Shows(kPage, "Revoked and expired"));
  ASSERT_TRUE(Shows(kPage, "You have no restricted keys."));
  auto revoke_buttons = a11y.All({.window = kPage, .role = "push button", .name = "Revoke\u2026"});
  ASSERT_TRUE(revoke_buttons);
  EXPECT_THAT(*revoke_buttons, ::testing::IsEmpty()) << "revoked rows have no buttons";
  Shoot(kPage, "s3-keys-revoked-one.png");

  // Enter in the password entry sends the new key; a wrong password keeps
  // the dialog open, the entry emptied and focused.
  const std::string dialog = "New S3 key";
  const A11yTarget password{.window = dialog, .role = "password text", .name = "Password"};
  ASSERT_TRUE(a11y.Press(new_key));
  ASSERT_TRUE(
      a11y.WaitFor({.window = dialog, .role = "text", .name = "Name"}, {.states = {"focused"}}));
  ASSERT_TRUE(a11y.SetText({.window = dialog, .role = "text", .name = "Name"}, "Laptop"));
  ASSERT_NO_FATAL_FAILURE(EnterWrongPassword(password));
  EXPECT_EQ(service_.Count("POST", "/account/s3-keys"), 2u);
  ASSERT_TRUE(a11y.Press({.window = dialog, .role = "push button", .name = "Cancel"}));
  ASSERT_TRUE(a11y.WaitGone({.window = dialog}));

  Quit(*app);
}

// The Advanced section: the restricted rows read the stand-in's limits; a
// new "Upload only" key in photos with its one-time secret; editing a key
// with addresses opens "More limits", where "Use my current address" puts in
// the address the service sees for the page's session and Enter with a wrong
// password keeps what was typed; a key fitting no preset opens on "Custom".
TEST_F(AppS3BedTest, AdvancedRestrictedKeys) {
  const base::Json cam = MakeKey(
      "Cam", apiv2::S3Access{
                 .allow = {"write"}, .prefixes = {"photos/"}, .source_ips = {"198.51.100.0/24"}});
  MakeKey("Mixed", apiv2::S3Access{.allow = {"list", "delete"}, .prefixes = {"a/", "b/"}});
  auto app = OpenPage();
  testbed::Accessibility& a11y = desktop_.A11y();
  ASSERT_TRUE(Shows(kPage, "2 active keys."));
  ASSERT_TRUE(a11y.Action({.window = kPage, .role = "check box", .name = "Advanced"}, "Toggle"));
  ASSERT_TRUE(Shows(kPage, "Upload only, in photos/, from 198.51.100.0/24. Does not expire."));
  ASSERT_TRUE(Shows(kPage, "list, delete, in a/, b/. Does not expire."));
  Shoot(kPage, "s3-advanced.png");

  // A new restricted key: it opens on "Read only" with the folder row, "1
  // year" and "More limits" closed; "Custom" swaps the rows.
  const std::string create = "New restricted key";
  const A11yTarget folder{.window = create, .role = "text", .name = "Folder"};
  const A11yTarget list_box{.window = create, .role = "check box", .name = "list (see file names)"};
  ASSERT_TRUE(
      a11y.Press({.window = kPage, .role = "push button", .name = "New restricted key\u2026"}));
  ASSERT_TRUE(
      a11y.WaitFor({.window = create, .role = "text", .name = "Name"}, {.states = {"focused"}}))
      << ResultText(a11y.Dump(create));
  EXPECT_TRUE(a11y.WaitFor({.window = create, .role = "radio button", .name = "Read only"},
                           {.states = {"checked"}}));
  EXPECT_TRUE(a11y.WaitFor(folder, {.states = {"showing"}}));
  EXPECT_TRUE(a11y.WaitFor({.window = create, .role = "combo box", .name = "1 year"}));
  EXPECT_TRUE(a11y.WaitFor({.window = create, .role = "check box", .name = "More limits"},
                           {.without = {"checked"}}));
  ASSERT_TRUE(a11y.Action({.window = create, .role = "radio button", .name = "Custom"}, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(list_box, {.states = {"showing"}}));
  ASSERT_TRUE(a11y.WaitFor(folder, {.without = {"showing"}}));
  ASSERT_TRUE(
      a11y.Action({.window = create, .role = "radio button", .name = "Upload only"}, "Toggle"));
  ASSERT_TRUE(a11y.WaitFor(folder, {.states = {"showing"}}));
  ASSERT_TRUE(Shows(create,
                    "Upload, but not list, download or delete. It can replace files with the same "
                    "name."));
  ASSERT_TRUE(a11y.SetText({.window = create, .role = "text", .name = "Name"}, "Camera uploads"));
  ASSERT_TRUE(a11y.SetText(folder, "photos"));
  ASSERT_TRUE(a11y.SetText({.window = create, .role = "password text", .name = "Password"},
                           testbed::kAlice.password));
  Shoot(create, "s3-restricted-new.png");
  ASSERT_TRUE(a11y.Press({.window = create, .role = "push button", .name = "Create key"}));

  const std::string secret = "Your new S3 key";
  ASSERT_TRUE(Shows(secret, "Camera uploads"));
  ASSERT_TRUE(Shows(secret,
                    "In your S3 app use endpoint https://s3.zumro.invalid, region eu-central-1, "
                    "bucket drive, and path-style addressing."));
  const base::Json made = service_.S3KeysOf(testbed::kAlice.email).back();
  EXPECT_EQ(made["access"]["allow"], base::Json({"write"}));
  EXPECT_EQ(made["access"]["prefixes"], base::Json({"photos/"}));
  EXPECT_EQ(made["access"]["source_ips"], base::Json::array());
  auto expires = base::ParseRFC3339(made.value("expires_at", ""));
  ASSERT_TRUE(expires) << made.dump();
  const std::string until = apiv2::S3Date(*expires);
  ASSERT_TRUE(Shows(secret, "Expires " + until));
  Shoot(secret, "s3-restricted-secret.png");
  ASSERT_TRUE(a11y.Press({.window = secret, .role = "push button", .name = "Copy", .index = 1}));
  ASSERT_TRUE(a11y.WaitFor({.window = secret, .role = "push button", .name = "Copied"}));
  ASSERT_TRUE(a11y.Press({.window = secret, .role = "push button", .name = "Done"}));
  ASSERT_TRUE(a11y.WaitGone({.window = secret}));
  ASSERT_TRUE(Shows(kPage, "Upload only, in photos/. Stops working on " + until + "."));

  // Editing a key with addresses: its preset and folder, "More limits" open.
  const std::string edit = "Edit \"Cam\"";
  const A11yTarget addresses{.window = edit, .role = "text", .name = "Addresses"};
  const A11yTarget password{.window = edit, .role = "password text", .name = "Password"};
  const A11yTarget my_ip{.window = edit, .role = "push button", .name = "Use my current address"};
  ASSERT_TRUE(a11y.Press({.window = kPage, .role = "push button", .name = "Edit\u2026"}));
  ASSERT_TRUE(a11y.WaitFor({.window = edit, .role = "radio button", .name = "Upload only"},
                           {.states = {"checked"}}))
      << ResultText(a11y.Dump(edit));
  EXPECT_TRUE(a11y.WaitFor({.window = edit, .role = "text", .name = "Folder"},
                           {.text = "photos", .states = {"showing"}}));
  EXPECT_TRUE(a11y.WaitFor({.window = edit, .role = "check box", .name = "More limits"},
                           {.states = {"checked"}}));
  ASSERT_TRUE(a11y.WaitFor(addresses, {.text = "198.51.100.0/24", .states = {"showing"}}));
  Shoot(edit, "s3-restricted-edit.png");

  // The address the service sees for the page's own session, whatever the
  // app's other sessions show.
  const auto loads = service_.Requests("GET", "/account/s3-keys");
  ASSERT_FALSE(loads.empty());
  const std::string page_session = service_.SessionOf(loads.back());
  ASSERT_NE(page_session, "");
  for (const std::string& id : service_.SessionIDs(testbed::kAlice.email)) {
    service_.SetLastIP(id, id == page_session ? "203.0.113.7" : "198.51.100.23");
  }
  ASSERT_TRUE(a11y.SetText(addresses, "192.0.2.1\n192.0.2.2"));
  ASSERT_TRUE(a11y.Press(my_ip));
  ASSERT_TRUE(a11y.WaitFor(addresses, {.text = "203.0.113.7"}));
  ASSERT_TRUE(a11y.WaitFor(my_ip, {.states = {"enabled"}}));
  const size_t asked = service_.Count("GET", "/auth/sessions");

  // Enter with a wrong password: the sentence, the password emptied and
  // focused, the addresses as typed.
  ASSERT_TRUE(a11y.SetText(addresses, "203.0.113.7\n203.0.113.8"));
  ASSERT_NO_FATAL_FAILURE(EnterWrongPassword(password));
  auto typed = a11y.Get(addresses);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->text, "203.0.113.7\n203.0.113.8");
  EXPECT_EQ(service_.Count("GET", "/auth/sessions"), asked) << "Enter asked for the address";

  ASSERT_TRUE(a11y.SetText(password, testbed::kAlice.password));
  ASSERT_TRUE(a11y.Press({.window = edit, .role = "push button", .name = "Save"}));
  ASSERT_TRUE(a11y.WaitGone({.window = edit})) << ResultText(a11y.Dump(edit));
  ASSERT_TRUE(Shows(kPage, "Saved. Takes effect within 5 minutes."));
  ASSERT_TRUE(
      Shows(kPage, "Upload only, in photos/, from 203.0.113.7, 203.0.113.8. Does not expire."));
  EXPECT_EQ(Listed(cam.value("id", ""))["access"]["source_ips"],
            base::Json({"203.0.113.7", "203.0.113.8"}));

  // Limits that fit no preset open on "Custom" with their actions ticked.
  const std::string mixed = "Edit \"Mixed\"";
  ASSERT_TRUE(
      a11y.Press({.window = kPage, .role = "push button", .name = "Edit\u2026", .index = 1}));
  ASSERT_TRUE(a11y.WaitFor({.window = mixed, .role = "radio button", .name = "Custom"},
                           {.states = {"checked"}}))
      << ResultText(a11y.Dump(mixed));
  const struct {
    std::string box;
    bool ticked;
  } boxes[] = {{"list (see file names)", true},
               {"read (download)", false},
               {"write (upload and replace)", false},
               {"delete", true}};
  for (const auto& b : boxes) {
    const A11yTarget box{.window = mixed, .role = "check box", .name = b.box};
    EXPECT_TRUE(b.ticked ? a11y.WaitFor(box, {.states = {"checked", "showing"}})
                         : a11y.WaitFor(box, {.states = {"showing"}, .without = {"checked"}}))
        << b.box;
  }
  EXPECT_TRUE(a11y.WaitFor({.window = mixed, .role = "text", .name = "Folders"},
                           {.text = "a/\nb/", .states = {"showing"}}));
  EXPECT_TRUE(a11y.WaitFor({.window = mixed, .role = "check box", .name = "More limits"},
                           {.without = {"checked"}}));
  Shoot(mixed, "s3-restricted-edit-custom.png");
  ASSERT_TRUE(a11y.Press({.window = mixed, .role = "push button", .name = "Cancel"}));
  ASSERT_TRUE(a11y.WaitGone({.window = mixed}));

  Quit(*app);
}

}  // namespace
}  // namespace zumro::e2e
