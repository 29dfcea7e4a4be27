/*
 * Tests the account commands against a test account service, mostly through the Run functions.
 * ScriptedPrompter supplies the typed answers and records the prompts, out_ collects the results,
 * and the service's request counts show whether a refused run stopped before sending anything.
 * Exact comparisons of prompts and output pin the order of the steps as well as the wording. The
 * last two tests cover argument parsing and the hint printed when another command is refused for
 * want of accepted terms.
 */
#include "cli/signup_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "apiv2/client.h"
#include "apiv2/errors.h"
#include "cli/main.h"
#include "cli/plan_cmd.h"
#include "cli/session.h"
#include "cli/testing.h"
#include "testbed/account_service.h"

namespace zumro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

using testing::kEmail;
using testing::kPassword;
// The password of new accounts.
constexpr char kNewPassword[] = "pw-new-123";

// A prompter over fixed answers: lines from in, passwords (on a terminal)
// from secrets; prompts collected in prompts.
struct ScriptedPrompter {
  // The prompter keeps a pointer to prompts and a lambda holding this, so the object must stay
  // where it was built: a move would leave both pointing at the old one.
  ScriptedPrompter(std::string lines, bool terminal, std::vector<std::string> secrets = {})
      : secrets_(secrets.begin(), secrets.end()) {
    p.in = std::make_shared<BufferedReader>(std::make_unique<StringReader>(std::move(lines)));
    p.out = &prompts;
    p.terminal = terminal;
    p.read_secret = [this](const base::Context&) -> base::Result<base::Secret> {
      // Running out of scripted secrets acts as the end of input, so a password prompt too many
      // fails the run instead of blocking it.
      if (secrets_.empty()) return base::Fail(kErrEndOfInput);
      base::Secret s(secrets_.front());
      secrets_.pop_front();
      return s;
    };
  }
  std::ostringstream prompts;
  Prompter p;

 private:
  std::deque<std::string> secrets_;
};

class AccountCommandTest : public testing::SignedInTest {
 protected:
  apiv2::Client Client() const { return apiv2::New(service_.BaseURL()); }

  std::ostringstream out_;
};

// What sign-up prints before the agreement, with the versions the test service publishes by
// default. The tests also look for these versions in the recorded requests.
constexpr char kDocuments[] =
    "Creating a Zumro account means agreeing to:\n"
    "  Terms of Service (version 2026-01): https://zumro.invalid/legal/terms\n"
    "  Privacy Policy (version 2026-02): https://zumro.invalid/legal/privacy\n";

TEST_F(AccountCommandTest, SignupWithEveryFlagAndAPipedPassword) {
  // With no terminal the password is the next input line. The "\r\n" ending checks that neither
  // character becomes part of the password.
  ScriptedPrompter sp(std::string(kNewPassword) + "\r\n", false);
  ASSERT_TRUE(RunSignup(ctx_, Client(),
                        {.email = "  new@example.com ",
                         .name = " New User ",
                         .accept_terms = true,
                         .marketing = true},
                        sp.p, out_));
  EXPECT_EQ(sp.prompts.str(), "");
  EXPECT_EQ(out_.str(), std::string(kDocuments) +
                            "Account created. We sent a confirmation email to new@example.com: "
                            "open the link in it (check your spam folder too),\nthen sign in "
                            "with `roverevodo login`.\n");
  // The request must carry the trimmed name and the two document versions that were printed, not
  // merely succeed.
  const base::Json sent = service_.SignupOf("new@example.com");
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["name"], "New User");
  EXPECT_EQ(sent["password"], kNewPassword);
  EXPECT_EQ(sent["terms_version"], "2026-01");
  EXPECT_EQ(sent["privacy_version"], "2026-02");
  EXPECT_EQ(sent["marketing_opt_in"], true);
}

// All cases reach the question, even those with a bad name or differing passwords, because the
// local checks run after it. That is why one expected prompt text serves for all of them.
TEST_F(AccountCommandTest, SignupOnATerminalAsksInOrderAndChecksAfterTheQuestion) {
  struct Case {
    std::string name;
    std::string lines;  // name, e-mail, the answer
    std::vector<std::string> secrets;
    std::string error;  // "" for a new account
  };
  const std::vector<Case> cases = {
      {"yes in any case", "Ann\nann1@example.com\nYES\n", {kNewPassword, kNewPassword}, ""},
      {"Enter alone",
       "Ann\nann2@example.com\n\n",
       {kNewPassword, kNewPassword},
       "To create an account, agree to the Terms of Service and Privacy Policy."},
      {"two passwords",
       "Ann\nann3@example.com\ny\n",
       {kNewPassword, "other-pw-1"},
       "The two passwords don't match."},
      {"one letter",
       " a \nann4@example.com\ny\n",
       {kNewPassword, kNewPassword},
       "Enter your name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's stream is shared by the cases, so earlier output has to go before the
    // StartsWith check means anything.
    out_.str("");
    ScriptedPrompter sp(c.lines, true, c.secrets);
    base::Status st = RunSignup(ctx_, Client(), {}, sp.p, out_);
    EXPECT_EQ(sp.prompts.str(),
              "Your name: Email: Choose a password: Repeat the password: Have you read them, and "
              "do you agree? [y/N] ");
    EXPECT_THAT(out_.str(), ::testing::StartsWith(kDocuments));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
  // Of the four cases only the first passes the local checks, so exactly one request may have been
  // sent.
  EXPECT_EQ(service_.Count("POST", "/account/signup"), 1u);
}

TEST_F(AccountCommandTest, SignupFailures) {
  // Without a terminal or --accept-terms: the documents, then the sentence.
  ScriptedPrompter piped(std::string(kNewPassword) + "\n", false);
  base::Status st = RunSignup(ctx_, Client(), {.email = kEmail, .name = "Ann"}, piped.p, out_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "read the documents above, then run again with --accept-terms to agree to them");
  EXPECT_EQ(out_.str(), kDocuments);

  // The password input exhausted.
  ScriptedPrompter empty("", false);
  // The agreement is given by flag here, so the missing password is what ends the run, before the
  // documents are printed. Only the error is compared, since out_ still holds the previous output.
  st = RunSignup(ctx_, Client(), {.email = kEmail, .name = "Ann", .accept_terms = true}, empty.p,
                 out_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read password: EOF");

  // No documents: nothing asked, nothing printed.
  out_.str("");
  service_.Script("GET", "/legal/documents",
                  testbed::AccountService::ProblemReply(503, "unavailable"));
  // Answers are available for both password prompts, so the empty prompt text shows that the
  // failed fetch stopped the run, not a lack of input.
  ScriptedPrompter terminal("", true, {kNewPassword, kNewPassword});
  EXPECT_FALSE(RunSignup(ctx_, Client(), {}, terminal.p, out_));
  EXPECT_EQ(terminal.prompts.str(), "");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(service_.Count("POST", "/account/signup"), 0u);
}

TEST_F(AccountCommandTest, ServiceTextIsShownHarmlessly) {
  base::Json legal = testbed::AccountService::DefaultLegal();
  // The title and summary contain terminal control sequences. The expected text has "?" for each
  // control byte and leaves the rest as ordinary characters, so a terminal would not act on them.
  legal["terms"]["title"] = "Terms\x1b]0;owned\x07";
  legal["terms"]["summary_of_changes"] = "New \x1b[2Jclauses.\nSecond line.";
  service_.SetLegal(legal);
  // Without a terminal or the accept flag this run ends in an error, but only after printing the
  // documents. That output is all the test needs, so the result is dropped.
  ScriptedPrompter sp(std::string(kNewPassword) + "\n", false);
  (void)RunSignup(ctx_, Client(), {.email = kEmail, .name = "Ann"}, sp.p, out_);
  EXPECT_THAT(out_.str(), HasSubstr("  Terms?]0;owned? (version 2026-01)"));

  out_.str("");
  ScriptedPrompter none("", false);
  // The line break in the summary must survive while the escape byte in the same text is replaced,
  // which is the purpose of PrintableLines.
  ASSERT_TRUE(RunTerms(ctx_, *session_, true, none.p, out_));
  EXPECT_EQ(out_.str(),
            "Terms?]0;owned? (version 2026-01): https://zumro.invalid/legal/terms\n"
            "  New ?[2Jclauses.\nSecond line.\n"
            "Privacy Policy (version 2026-02): https://zumro.invalid/legal/privacy\n"
            "Accepted. Plans, search and links work now.\n");
}

TEST_F(AccountCommandTest, ForgotTrimsAndChecksTheAddress) {
  ScriptedPrompter none("", false);
  ASSERT_TRUE(RunForgot(ctx_, Client(), "  ann@example.com\t", none.p, out_));
  EXPECT_EQ(out_.str(),
            "If ann@example.com has a Zumro account, we've emailed it a link to choose a new "
            "password.\nCheck your inbox (and spam folder); the link works for 24 hours.\n");
  auto sent = service_.Requests("POST", "/account/password/forgot");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(base::Json::parse(sent[0].body)["email"], kEmail);

  // An empty argument leads to the prompt, and "nobody" has no "@", so the refusal is local: the
  // request count at the end stays at the one from the first half.
  ScriptedPrompter asked("  nobody \n", true);
  base::Status st = RunForgot(ctx_, Client(), "", asked.p, out_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Enter a valid email address.");
  EXPECT_NE(base::As<apiv2::InvalidInput>(st.error()), nullptr);
  EXPECT_EQ(asked.prompts.str(), "Email: ");
  EXPECT_EQ(service_.Count("POST", "/account/password/forgot"), 1u);
}

TEST_F(AccountCommandTest, TermsAsksBeforeTheSignInAndItsCode) {
  service_.AddAccount(kEmail, kPassword, "424242");
  service_.RequireTerms(true);
  // On a terminal: the question, then the two-step code of the first
  // signed-in request.
  auto sp = std::make_shared<ScriptedPrompter>("y\n424242\n", true);
  // This pointer shares ownership of the whole ScriptedPrompter while pointing at its member p.
  // Whoever holds it also keeps the prompt stream and the secrets alive.
  std::shared_ptr<Prompter> p(sp, &sp->p);
  apiv2::Session session(apiv2::SessionConfig{
      .client = Client(),
      .email = kEmail,
      .password = []() -> base::Result<base::Secret> { return base::Secret(kPassword); },
      .mfa_code = MfaPrompt(p)});
  ASSERT_TRUE(RunTerms(ctx_, session, false, *p, out_));
  // The agreement comes before the code, which shows that reading the documents needed no sign-in.
  // Both answers come from the same scripted input, "y" first and then 424242.
  EXPECT_EQ(sp->prompts.str(),
            "Have you read them, and do you agree? [y/N] Two-step sign-in code (or a recovery "
            "code): ");
  EXPECT_EQ(service_.AcceptedTerms(kEmail)["terms_version"], "2026-01");

  struct Case {
    std::string lines;
    bool terminal;
    std::string error;
  };
  // The empty input on a terminal shows that the end of input counts as a refusal. In the last
  // case a "y" is waiting, but without a terminal the question is not asked.
  for (const Case& c : std::vector<Case>{
           {"n\n", true, "not accepted; nothing was changed"},
           {"", true, "not accepted; nothing was changed"},
           {"y\n", false,
            "read the documents above, then run again with --accept to agree to them"},
       }) {
    ScriptedPrompter q(c.lines, c.terminal);
    base::Status st = RunTerms(ctx_, session, false, q.p, out_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_EQ(service_.Count("POST", "/account/terms"), 1u);
}

TEST(TermsArgs, HelpOperandsAndFlags) {
  struct Case {
    Args args;
    std::string usage_out;  // what the parser writes
    std::string error;      // "" when accepted
    // Compared only when no error is expected. There nullopt means help was shown, which must
    // differ from false, the result of giving no flag.
    std::optional<bool> accept;
  };
  const std::string usage = TermsUsage();
  const std::vector<Case> cases = {
      {{}, "", "", false},
      {{"--accept"}, "", "", true},
      {{"-h"}, usage, "", std::nullopt},
      {{"now"}, "", "unexpected \"now\"\n\n" + usage, std::nullopt},
      {{"--bogus"},
       "flag provided but not defined: -bogus\n" + usage,
       "flag provided but not defined: -bogus",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    auto r = ParseTermsArgs(c.args, err);
    EXPECT_EQ(err.str(), c.usage_out);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.accept);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Pins the column: the 27 characters of the indented command are followed by five spaces, up to
  // column 32.
  EXPECT_THAT(usage, HasSubstr("\n  roverevodo terms --accept     accept them without"));
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("zumrodrive")));
}

TEST_F(AccountCommandTest, ARefusalForTermsEndsWithTheHint) {
  service_.RequireTerms(true);
  base::Status st = RunPlan(ctx_, *session_, out_, PlanOpts{});
  ASSERT_FALSE(st);
  std::ostringstream err;
  // The error is wrapped first, as a command might do, and "read plan" must not show up in the
  // output: the hint takes the place of the whole message.
  EXPECT_EQ(ExitStatus("plan", base::Fail(base::Wrap(st.error(), "read plan")), err), 1);
  EXPECT_EQ(err.str(),
            "roverevodo: accept Zumro's Terms of Service and Privacy Policy first: run "
            "`roverevodo terms`, or in the Zumro Drive app choose Settings > Review terms\n");
}

}  // namespace
}  // namespace zumro::cli
