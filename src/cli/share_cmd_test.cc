/*
 * Checks the share command by the exact texts and service state it leaves behind. Argument,
 * expiry, wording and error functions are called directly, mostly from tables of cases. The link,
 * list and revoke tests go through a fixture that turns arguments into options with the real
 * parser, then hands them to RunShare with a test account, a recording clipboard and a fixed time;
 * what happened is read from the service's shares and two output streams. The notification tests
 * replace the dialog hooks, so a message's route shows up as a posted body, a recorded dialog
 * command, or one after the other.
 */
#include "cli/share_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "apiv2/session.h"
#include "base/fake_clock.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "cli/dialog.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;
using testing::FakeControl;
using testing::kEmail;

// --- parsing -------------------------------------------------------------------

TEST(ShareArgs, TheChecksInOrder) {
  struct Case {
    Args args;
    std::string error;  // "" when accepted
  };
  // The two path-count errors carry the whole usage text after a blank line; the other refusals
  // are a single sentence.
  const std::string usage = ShareUsage();
  // Some rows break two rules and so pin the order: "--revoke s1 --notify" also lacks --copy, yet
  // the complaint is about combining it with --revoke. A limit of 0 is accepted because it means
  // no limit, while -1 is refused. Link options are refused beside --list but accepted beside
  // --revoke.
  const std::vector<Case> cases = {
      {{}, "say what to share\n\n" + usage},
      {{"a", "b"}, "share one path at a time (got 2)\n\n" + usage},
      {{"a", "--json", "b", "--copy"}, "share one path at a time (got 2)\n\n" + usage},
      {{"--revoke", "s1", "--list"}, "--revoke takes only a share ID"},
      {{"a", "--revoke", "s1"}, "--revoke takes only a share ID"},
      {{"a", "--max-downloads", "-1"}, "--max-downloads must be 1 or more"},
      {{"--list", "--view-only"}, "--list cannot be combined with link options"},
      {{"--list", "--expires", "7d"}, "--list cannot be combined with link options"},
      {{"--list", "--copy"},
       "--copy and --notify are for making a link, not with --list or --revoke"},
      {{"--revoke", "s1", "--notify"},
       "--copy and --notify are for making a link, not with --list or --revoke"},
      {{"a", "--notify"}, "--notify needs --copy"},
      {{"a", "--copy", "--notify", "--password"}, "--notify cannot ask for a link password"},
      {{"a", "--max-downloads", "0"}, ""},
      {{"--revoke", "s1", "--json", "--view-only"}, ""},
      {{"--list"}, ""},
      {{"a", "--copy", "--notify"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto r = ParseShareArgs(c.args, err);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    // These refusals travel in the result alone. An unknown flag differs: its complaint also goes
    // to the stream, as the next test shows.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(ShareArgs, FlagsAfterThePathHelpAndRejectedFlags) {
  std::ostringstream err;
  auto r = ParseShareArgs(Args{"Photos/a.jpg", "--json", "--expires", "7d"}, err);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->path, "Photos/a.jpg");
  EXPECT_TRUE((*r)->json);
  EXPECT_EQ((*r)->expires, "7d");

  // Help is a success holding an empty optional, so a caller has to test both the result and the
  // optional before reading any option.
  for (const char* help : {"-h", "-help", "--help"}) {
    std::ostringstream out;
    auto h = ParseShareArgs(Args{"x", help}, out);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->has_value());
    EXPECT_THAT(out.str(), ::testing::StartsWith(ShareUsage()));
    EXPECT_THAT(out.str(), HasSubstr("downloads allowed in total (0 = no limit)"));
  }

  // The complaint comes back as the error and also heads the stream, above the usage. It names the
  // flag with one dash even though two were typed.
  std::ostringstream bad;
  auto b = ParseShareArgs(Args{"x", "--nope"}, bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "flag provided but not defined: -nope");
  EXPECT_THAT(bad.str(),
              ::testing::StartsWith("flag provided but not defined: -nope\n" + ShareUsage()));
  EXPECT_THAT(ShareUsage(), Not(HasSubstr("zumrodrive")));
  EXPECT_THAT(ShareUsage(), HasSubstr("  roverevodo share <path> --copy [--notify]\n"));
}

TEST(ShareExpiry, SpansAndTimes) {
  // This is 2027-01-15T08:00:00Z. The accepted time 10:00+01:00 is 09:00Z, one hour later, so it
  // passes only if the offset is taken into account.
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  const std::string general =
      ": use a duration like 30m, 12h, 7d or 2w, or a time like "
      "2026-12-31T18:00:00Z";
  struct Case {
    std::string text;
    int64_t seconds_after;  // when accepted
    std::string error;      // "" when accepted
  };
  // The refusals fall into three groups. Spans under a minute, and counts over 36500 such as
  // "36501d", get the one-minute message. Text that is neither span nor time, such as "1.5d" or a
  // bare "d", gets the general hint, with surrounding blanks trimmed before it is quoted. A valid
  // time before now is called past.
  const std::vector<Case> cases = {
      {"1m", 60, ""},
      {" 12h ", 12 * 3600, ""},
      {"1h30m", 5400, ""},
      {"7d", 7 * 86400, ""},
      {"2w", 14 * 86400, ""},
      {"+3d", 3 * 86400, ""},
      {"36500d", 36500LL * 86400, ""},
      // Far beyond a nanosecond count, yet exact in seconds: nothing wraps.
      {"36500w", 36500LL * 7 * 86400, ""},
      {"0d", 0, "--expires \"0d\": give at least one minute"},
      {"30s", 0, "--expires \"30s\": give at least one minute"},
      {"-5m", 0, "--expires \"-5m\": give at least one minute"},
      {"-2d", 0, "--expires \"-2d\": give at least one minute"},
      {"36501d", 0, "--expires \"36501d\": give at least one minute"},
      {"99999999999999999999w", 0, "--expires \"99999999999999999999w\": give at least one minute"},
      {"   ", 0, "--expires \"\"" + general},
      {"soon", 0, "--expires \"soon\"" + general},
      {"1.5d", 0, "--expires \"1.5d\"" + general},
      {"d", 0, "--expires \"d\"" + general},
      {"2027-01-15T10:00:00+01:00", 0, ""},
      {"2020-01-01T00:00:00Z", 0, "--expires \"2020-01-01T00:00:00Z\" is in the past"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseExpiry(c.text, now);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), c.error);
    } else if (c.seconds_after > 0) {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->UnixSeconds() - now.UnixSeconds(), c.seconds_after);
    } else {
      // A row with neither seconds nor an error is the RFC 3339 one. The result must format with
      // the offset it was given, so converting it to UTC on the way would fail here.
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(base::FormatRFC3339(*t), "2027-01-15T10:00:00+01:00");
    }
  }
}

TEST(ShareTexts, CopiedAndDescribed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  apiv2::Share plain{.id = "s1", .allow_download = true};
  // The time zone is set to UTC above because the texts show local time; in another zone this
  // expiry would not read 18:00.
  apiv2::Share limited{.id = "s2",
                       .allow_download = false,
                       .has_password = true,
                       .expires_at = base::Time::FromUnix(1'798'740'000, 0),  // 2026-12-31 18:00
                       .max_downloads = 5};
  EXPECT_EQ(CopiedMessage("Photos/beach.jpg", false, plain), "Link to beach.jpg copied.");
  EXPECT_EQ(CopiedMessage("beach.jpg", true, plain),
            "Link to beach.jpg copied (its existing link).");
  // Notes come in a fixed order: password, view-only, expiry. The download limit of 5 is left out
  // here, while DescribeLink below does state it.
  EXPECT_EQ(CopiedMessage("a/b.jpg", false, limited),
            "Link to b.jpg copied. It needs the link's password; it is view-only; it expires "
            "2026-12-31 18:00.");
  // Without the password, view-only becomes the first note and has to take over the capital letter
  // that opens the sentence.
  apiv2::Share view_only = limited;
  view_only.has_password = false;
  EXPECT_EQ(CopiedMessage("b.jpg", false, view_only),
            "Link to b.jpg copied. It is view-only; it expires 2026-12-31 18:00.");

  // The description gives the path as passed, where the copied message keeps only its last
  // component. A link without limits gets no brackets at all.
  EXPECT_EQ(DescribeLink("Photos/beach.jpg", plain),
            "Anyone with this link can view and download Photos/beach.jpg.\n"
            "Share ID s1; revoke with `roverevodo share --revoke s1`.");
  EXPECT_EQ(DescribeLink("Photos/beach.jpg", limited),
            "Anyone with this link can view (not download) Photos/beach.jpg (password protected, "
            "expires 2026-12-31 18:00 UTC, 5 download(s) allowed).\n"
            "Share ID s2; revoke with `roverevodo share --revoke s2`.");
}

TEST(ShareErrors, ByProblemCode) {
  struct Case {
    std::string code;
    std::string prefix;  // "" when unchanged
  };
  // The "quota" row covers a code with no wording of its own: its text must pass through without a
  // prefix.
  const std::vector<Case> cases = {
      {"not_found",
       "Zumro couldn't find that file or folder (it may have been moved, deleted, or not uploaded "
       "yet): "},
      {"rate_limited", "too many links created in a short time; wait a minute and try again: "},
      {"sharing_disabled", "sharing is switched off for this Zumro account right now: "},
      {"session_revoked", "Zumro Drive could not sign in to share: "},
      {"invalid_credentials", "Zumro Drive could not sign in to share: "},
      {"quota", ""},
  };
  for (const Case& c : cases) {
    const base::Error p = apiv2::ProblemError({.status = 400, .code = c.code, .title = "Nope."});
    EXPECT_EQ(ShareErr(p).Text(), c.prefix + "Nope.") << c.code;
    // Rewording must not hide the code, since callers can still branch on it with IsCode after
    // ShareErr.
    EXPECT_TRUE(apiv2::IsCode(ShareErr(p), c.code));
  }
  // An error without a Problem code has to come back as the same error, which is why SameAs is
  // used rather than a comparison of texts.
  const base::Error other("connection refused");
  EXPECT_TRUE(ShareErr(other).SameAs(other));
}

// --- the work, on the account service's stand-in --------------------------------

class RunShareTest : public testing::SignedInTest {
 protected:
  RunShareTest() : SignedInTest(OnFakeClock{}) {}

  // Builds Photos/beach.jpg and keeps the item IDs for comparison with a share's item_id. The
  // prompter starts with empty input, so a test that needs a password must install its own reader
  // before calling Run.
  void SetUp() override {
    SignedInTest::SetUp();
    root_ = service_.RootID(kEmail);
    photos_ = service_.AddFolder(kEmail, root_, "Photos");
    beach_ = service_.AddFile(kEmail, photos_, "beach.jpg", 10);
    prompter_.in = std::make_shared<BufferedReader>(std::make_unique<StringReader>(""));
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // parse the test goes on with default options instead of reading an empty result.
  ShareOpts Opts(Args args) {
    std::ostringstream err;
    auto r = ParseShareArgs(args, err);
    EXPECT_TRUE(r && *r) << (r ? "help" : r.error().Text());
    return r && *r ? **r : ShareOpts{};
  }

  // Empties both streams first, so each check sees the output of the latest run alone. The
  // clipboard text and the service's shares carry over between runs, which the copy and list tests
  // depend on.
  base::Status Run(const ShareOpts& opts) {
    out_.str("");
    msg_.str("");
    // The clock is fixed so that an expiry can be compared exactly, and the clipboard is a string,
    // so no desktop is needed. A failing clipboard leaves the earlier text in place.
    ShareEnv env{.clipboard = [this](std::string_view t) -> base::Status {
                   if (clipboard_fails_) return base::Fail("no clipboard is available");
                   clipboard_ = t;
                   return {};
                 },
                 .now = [] { return base::Time::FromUnix(1'798'000'000, 0); }};
    return RunShare(ctx_, *session_, prompter_, {}, out_, opts, msg_, env);
  }

  Prompter prompter_;
  std::string root_, photos_, beach_;
  std::ostringstream out_, msg_;
  std::string clipboard_;
  bool clipboard_fails_ = false;
};

TEST_F(RunShareTest, LinkOptionsReachTheRequest) {
  // The password comes from the prompter's input, not from the arguments: --password is a bare
  // switch.
  prompter_.in = std::make_shared<BufferedReader>(std::make_unique<StringReader>("secret-pw\n"));
  auto st = Run(Opts({"zumro:Photos/beach.jpg", "--view-only", "--expires", "2d", "--max-downloads",
                      "5", "--password"}));
  ASSERT_TRUE(st) << st.error().Text();
  const base::Json shares = service_.SharesOf(kEmail);
  ASSERT_EQ(shares.size(), 1u);
  const base::Json& s = shares[0];
  EXPECT_EQ(s["item_id"], beach_);
  EXPECT_EQ(s["kind"], "link");
  EXPECT_EQ(s["allow_download"], false);
  // The expiry below is the fixture's fixed time plus two days: 1'798'000'000 + 172'800 =
  // 1'798'172'800.
  EXPECT_EQ(s["max_downloads"], 5);
  EXPECT_EQ(s["expires_at"],
            base::FormatRFC3339(base::Time::FromUnix(1'798'000'000 + 2 * 86400, 0)));
  EXPECT_EQ(service_.SharePassword(s["id"].get<std::string>()), "secret-pw");
  // The link alone on standard output; the description on the other stream.
  EXPECT_EQ(out_.str(), s["url"].get<std::string>() + "\n");
  EXPECT_THAT(msg_.str(), HasSubstr("Anyone with this link can view (not download) "
                                    "Photos/beach.jpg (password protected, expires"));

  // Without options: allow_download, password, expiry and limit all left out.
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg"})));
  // The second run added a share rather than changing the first, and it sits at index 1. With
  // nothing requested, downloading is allowed and there is no expiry or limit.
  const base::Json second = service_.SharesOf(kEmail)[1];
  EXPECT_EQ(second["allow_download"], true);
  EXPECT_TRUE(second["expires_at"].is_null());
  EXPECT_TRUE(second["max_downloads"].is_null());
}

TEST_F(RunShareTest, CopyTwiceGivesOneLink) {
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg", "--copy"})));
  const std::string first = clipboard_;
  EXPECT_FALSE(first.empty());
  EXPECT_THAT(msg_.str(), HasSubstr("Link to beach.jpg copied.\n"));
  // A plain --copy looks for a link it can reuse, so copying the same file again yields the same
  // address and leaves one share on the account.
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg", "--copy"})));
  EXPECT_EQ(clipboard_, first);
  EXPECT_EQ(out_.str(), first + "\n");
  EXPECT_THAT(msg_.str(), HasSubstr("Link to beach.jpg copied (its existing link).\n"));
  EXPECT_EQ(service_.SharesOf(kEmail).size(), 1u);

  // With an option, always a new link; with --notify the report instead.
  std::vector<std::string> reported;
  ShareOpts o = Opts({"Photos/beach.jpg", "--copy", "--notify"});
  o.report = [&](std::string_view m) { reported.emplace_back(m); };
  ASSERT_TRUE(Run(o));
  // The plain link is found a third time, and the report callback receives the sentence without
  // the newline that the console version has.
  EXPECT_EQ(reported, std::vector<std::string>{"Link to beach.jpg copied (its existing link)."});
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg", "--copy", "--view-only"})));
  EXPECT_NE(clipboard_, first);
  // Three plain copies and one view-only copy leave two shares. Reusing the plain link for
  // --view-only would hand out a link that allows downloads.
  EXPECT_EQ(service_.SharesOf(kEmail).size(), 2u);
}

TEST_F(RunShareTest, AClipboardThatFailsStillPrintsTheLink) {
  clipboard_fails_ = true;
  auto st = Run(Opts({"Photos/beach.jpg", "--copy"}));
  // The run fails, yet the share exists and its link is printed. The error repeats the address
  // too, so it also reaches someone who sees only the error, as with a dialog.
  ASSERT_FALSE(st);
  const std::string url = service_.SharesOf(kEmail)[0]["url"];
  EXPECT_EQ(out_.str(), url + "\n");
  EXPECT_EQ(st.error().Text(), "the link is " + url +
                                   ", but it could not be copied to the clipboard: no clipboard "
                                   "is available");
}

TEST_F(RunShareTest, ListTableAndJSON) {
  // An empty list is a sentence in the table form but "[]" in JSON, so a program can parse the
  // output without a special case.
  ASSERT_TRUE(Run(Opts({"--list"})));
  EXPECT_EQ(out_.str(), "No active shares.\n");
  ASSERT_TRUE(Run(Opts({"--list", "--json"})));
  EXPECT_EQ(out_.str(), "[]\n");

  // A name with a terminal escape in it shows as "?" in the table, and as it
  // is in JSON.
  service_.AddFile(kEmail, photos_, "evil\x1b]0;owned\x07.jpg", 3, "evil");
  // A limit of 10 with nothing downloaded yet shows as "0/10" in the table, and a share without
  // expiry shows "never".
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg", "--max-downloads", "10"})));
  ASSERT_TRUE(Run(Opts({"zumro:Photos/evil\x1b]0;owned\x07.jpg"})));
  ASSERT_TRUE(Run(Opts({"--list"})));
  const std::string table = out_.str();
  EXPECT_THAT(table, ::testing::StartsWith("ID"));
  EXPECT_THAT(table, HasSubstr("KIND"));
  EXPECT_THAT(table, HasSubstr("0/10"));
  EXPECT_THAT(table, HasSubstr("never"));
  EXPECT_THAT(table, HasSubstr("evil?]0;owned?.jpg"));
  // The escape byte and the bell each become "?", while the harmless characters between them stay.
  // A raw escape byte would let a file name control the terminal.
  EXPECT_EQ(table.find('\x1b'), std::string::npos);

  // Two shares exist by now, so a single entry shows that the path narrows the list.
  ASSERT_TRUE(Run(Opts({"--list", "Photos/beach.jpg", "--json"})));
  auto list = base::ParseJson(out_.str());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["item_id"], beach_);
  EXPECT_EQ((*list)[0]["max_downloads"], 10);

  ASSERT_TRUE(Run(Opts({"--list", "zumro:Photos/evil\x1b]0;owned\x07.jpg", "--json"})));
  EXPECT_THAT(out_.str(), HasSubstr("\\u001b]0;owned\\u0007.jpg"));

  // The top folder may be listed, not shared.
  ASSERT_TRUE(Run(Opts({"--list", "zumro:"})));
  auto top = Run(Opts({"zumro:"}));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Text(),
            "your top Zumro folder can't be shared; share a file or folder inside it");
}

TEST_F(RunShareTest, RevokeAndAnUnknownID) {
  ASSERT_TRUE(Run(Opts({"Photos/beach.jpg"})));
  const std::string id = service_.SharesOf(kEmail)[0]["id"];
  ASSERT_TRUE(Run(Opts({"--revoke", id})));
  EXPECT_EQ(out_.str(), "Revoked share " + id + "; its link no longer works.\n");
  // An unknown ID must be an error that names the ID and points to the list, not a silent success.
  auto again = Run(Opts({"--revoke", "no-such-share"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "you have no share with ID no-such-share (see `roverevodo share --list`)");
}

TEST_F(RunShareTest, AMissingPathKeepsItsOwnSentence) {
  auto st = Run(Opts({"Photos/nothing.jpg"}));
  ASSERT_FALSE(st);
  // The error keeps its type as well as its wording; ShareErr's general sentence for not_found
  // must not replace it.
  EXPECT_NE(base::As<apiv2::NotFoundError>(st.error()), nullptr);
  EXPECT_THAT(st.error().Text(), HasSubstr("is not in Zumro"));
}

TEST_F(RunShareTest, LinkPasswordRules) {
  struct Case {
    std::string input;
    bool terminal;
    std::string error;
  };
  // Length counts characters, not bytes: five "é" are ten bytes in UTF-8 and still too short,
  // while six are enough. At the upper end 257 is one too many. The rows with a terminal need two
  // lines, as the password is asked for twice there.
  const std::vector<Case> cases = {
      {"\n", false, "no password entered"},
      {"short\n", false, "a link password needs 6 to 256 characters"},
      {std::string(257, 'p') + "\n", false, "a link password needs 6 to 256 characters"},
      {"ééééé\n", false, "a link password needs 6 to 256 characters"},
      {"éééééé\n", false, ""},
      {"secret-1\nsecret-2\n", true, "the two passwords don't match"},
      {"secret-1\nsecret-1\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Prompter p;
    p.in = std::make_shared<BufferedReader>(std::make_unique<StringReader>(c.input));
    p.terminal = c.terminal;
    std::ostringstream prompts;
    p.out = &prompts;
    // The secret reader gets its own copy of the input, so either way of reading starts at the
    // first line. The shared pointer keeps one position across calls, so the second prompt gets
    // the second line.
    auto shared = std::make_shared<BufferedReader>(std::make_unique<StringReader>(c.input));
    p.read_secret = [shared](const base::Context& ctx) -> base::Result<base::Secret> {
      auto line = shared->ReadLine(ctx);
      return base::Secret(std::string(base::TrimSpace(line.text)));
    };
    auto pw = SharePassword(ctx_, p);
    if (c.error.empty()) {
      EXPECT_TRUE(pw) << pw.error().Text();
    } else {
      ASSERT_FALSE(pw);
      EXPECT_EQ(pw.error().Text(), c.error);
    }
  }
}

// Messages through the running instance, and dialogs around it.
class NotifyUserTest : public ::testing::Test {
 protected:
  // Every environment variable reads ":1" and every program is found under /x/, so the outcome
  // does not depend on the machine running the tests. No real dialog opens; the command is only
  // recorded.
  void SetUp() override {
    SetDialogHooks(DialogHooks{
        .getenv = [](std::string_view) { return std::string(":1"); },
        .look_path = [](std::string_view n) -> base::Result<std::string> {
          return "/x/" + std::string(n);
        },
        .run = [this](const std::string&,
                      const std::vector<std::string>& argv) -> base::Result<base::ExitStatus> {
          // Only the program and its first argument are kept, for example "zenity --info", which
          // is enough to tell the kind of dialog.
          dialogs_.push_back(argv[0] + " " + argv[1]);
          return base::ExitStatus{.code = dialog_exit_};
        },
    });
  }
  // The hooks hold a pointer to this fixture, so they must be replaced before it is destroyed.
  void TearDown() override { SetDialogHooks(DefaultDialogHooks()); }

  FakeControl control_;
  std::vector<std::string> dialogs_;
  int dialog_exit_ = 0;
};

TEST_F(NotifyUserTest, AnInformationGoesToTheRunningInstanceAlone) {
  control_.AnswerOk("POST", "/v1/notify");
  ASSERT_TRUE(control_.Listen());
  NotifyUser(base::Context::Background(), "Link to a.jpg copied.", false, control_.env);
  EXPECT_EQ(control_.Bodies("POST", "/v1/notify"),
            std::vector<std::string>{R"({"Message":"Link to a.jpg copied."})"});
  // Once the running instance accepts the message, a dialog as well would show it to the user
  // twice.
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(NotifyUserTest, ARefusalOrNoInstanceFallsBackToADialog) {
  // The daemon's refusal: it shows no notifications.
  control_.Refuse("POST", "/v1/notify",
                  ipc::ApiError{.error = "this Zumro Drive shows no notifications"}, 501);
  ASSERT_TRUE(control_.Listen());
  NotifyUser(base::Context::Background(), "Link copied.", false, control_.env);
  // One request arrived before the dialog opened: the instance was asked first, and its 501 led to
  // the fallback.
  EXPECT_EQ(control_.Bodies("POST", "/v1/notify").size(), 1u);
  EXPECT_EQ(dialogs_, std::vector<std::string>{"zenity --info"});

  // An error: a dialog first, and nothing else once one showed.
  dialogs_.clear();
  NotifyUser(base::Context::Background(), "Couldn't copy the Zumro link: x", true, control_.env);
  EXPECT_EQ(dialogs_, std::vector<std::string>{"zenity --error"});
  // The count is still 1 from the first message, so the error was never posted once its dialog had
  // shown.
  EXPECT_EQ(control_.Bodies("POST", "/v1/notify").size(), 1u);

  // Nothing running: the dialog.
  FakeControl none;
  dialogs_.clear();
  NotifyUser(base::Context::Background(), "Link copied.", false, none.env);
  EXPECT_EQ(dialogs_, std::vector<std::string>{"zenity --info"});
}

}  // namespace
}  // namespace zumro::cli
