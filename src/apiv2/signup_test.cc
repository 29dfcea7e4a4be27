#include "apiv2/signup.h"

#include <gtest/gtest.h>

#include "apiv2/errors.h"
#include "apiv2/plans.h"
#include "apiv2/testing.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zumro::apiv2 {
namespace {

using testbed::AccountService;
using testbed::Reply;
using testing::kEmail;
using testing::Sentence;

// Where a row breaks several rules, the sentence wanted is that of the earliest one, which pins
// down the order of the checks. The second row breaks all five and must still give the name's
// sentence; the row with "password " and no agreement must give the mismatch.
TEST(ValidateSignupTest, ChecksInOrder) {
  const std::string kName = "Enter your name.";
  const std::string kEmailBad = "Enter a valid email address.";
  const std::string kShort = "Choose a password of at least 8 characters.";
  const std::string kMismatch = "The two passwords don't match.";
  const std::string kAgree =
      "To create an account, agree to the Terms of Service and Privacy Policy.";
  const struct {
    const char* name;
    const char* email;
    const char* password;
    const char* confirmation;
    bool agreed;
    std::string want;
  } kCases[] = {
      {"Ann", "ann@example.com", "password", "password", true, ""},
      // The name first, whatever else is wrong.
      {"A", "not-an-address", "x", "y", false, kName},
      {"  A  ", "ann@example.com", "password", "password", true, kName},
      {"", "ann@example.com", "password", "password", true, kName},
      // Two characters of several bytes each are two characters.
      {"Éé", "ann@example.com", "password", "password", true, ""},
      {"李", "ann@example.com", "password", "password", true, kName},
      // The address.
      {"Ann", "@example.com", "password", "password", true, kEmailBad},
      {"Ann", "ann@", "password", "password", true, kEmailBad},
      {"Ann", "ann.example.com", "password", "password", true, kEmailBad},
      {"Ann", "ann @example.com", "password", "password", true, kEmailBad},
      {"Ann", "ann@exa\tmple.com", "password", "password", true, kEmailBad},
      {"Ann", "", "password", "password", true, kEmailBad},
      {"Ann", "@", "password", "password", true, kEmailBad},
      // Surrounding white space is trimmed first; the last "@" decides.
      {"Ann", "  ann@example.com \t", "password", "password", true, ""},
      {"Ann", " @ann@example.com ", "password", "password", true, ""},
      {"Ann", "ann@example.com@", "password", "password", true, kEmailBad},
      // The password, in code points.
      {"Ann", "ann@example.com", "1234567", "1234567", true, kShort},
      {"Ann", "ann@example.com", "ééééééé", "ééééééé", true, kShort},
      {"Ann", "ann@example.com", "éééééééé", "éééééééé", true, ""},
      {"Ann", "ann@example.com", "12345678", "12345678", true, ""},
      // The confirmation, then the agreement last.
      {"Ann", "ann@example.com", "password", "passwort", true, kMismatch},
      {"Ann", "ann@example.com", "password", "password ", false, kMismatch},
      {"Ann", "ann@example.com", "password", "password", false, kAgree},
  };
  for (const auto& c : kCases) {
    // Confirmation and agreement are not in the trace, so rows that differ in just those print
    // alike and are told apart by the sentence wanted.
    SCOPED_TRACE(std::string(c.name) + " | " + c.email + " | " + c.password);
    EXPECT_EQ(Sentence(ValidateSignup(c.name, c.email, base::Secret(c.password),
                                      base::Secret(c.confirmation), c.agreed)),
              c.want);
  }
}

class SignupTest : public testing::StandInTest {
 protected:
  // A client with no session behind it. Every call builds a new one, but they talk to the same
  // service_, so accounts, accepted versions and logged requests carry over between calls within a
  // test.
  Client Anonymous() { return New(service_.BaseURL()); }
};

TEST_F(SignupTest, SignupWithTheVersionsShownGivesAnAccountThatSignsIn) {
  auto legal = LegalDocuments(Anonymous(), ctx_);
  ASSERT_TRUE(legal) << legal.error().Text();
  // Document's defaulted comparison takes in every member, so a member added to the struct is
  // compared here too.
  EXPECT_EQ(legal->terms, (Document{.version = "2026-01",
                                    .title = "Terms of Service",
                                    .url = "https://zumro.invalid/legal/terms",
                                    .effective_at = *base::ParseRFC3339("2026-01-01T00:00:00Z"),
                                    .summary_of_changes = ""}));
  EXPECT_EQ(legal->privacy.version, "2026-02");
  EXPECT_EQ(legal->privacy.url, "https://zumro.invalid/legal/privacy");

  // ValidateSignup trims its own view of the address and hands nothing back. The request below
  // therefore has to trim again, or the spaces would be sent.
  const std::string email = "  bo@example.com ";
  const base::Secret password("pässwörd-1");
  ASSERT_TRUE(ValidateSignup(" Bo ", email, password, password, true));
  // marketing_opt_in is left at its default, so that the body shows a false being written out and
  // not dropped.
  const SignupRequest request{
      .email = std::string(base::TrimSpace(email)),
      .password = password,
      .name = "Bo",
      .terms_version = legal->terms.version,
      .privacy_version = legal->privacy.version,
  };
  auto st = Signup(Anonymous(), ctx_, request);
  ASSERT_TRUE(st) << st.error().Text();
  // Every member is sent, marketing_opt_in false included.
  const auto sent = Sent("POST", "/account/signup");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, not as parsed JSON, so the order of the members counts as well.
  EXPECT_EQ(sent[0].body,
            R"({"email":"bo@example.com","password":"pässwörd-1","name":"Bo",)"
            R"("terms_version":"2026-01","privacy_version":"2026-02","marketing_opt_in":false})");
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
  EXPECT_EQ(service_.AcceptedTerms("bo@example.com"),
            base::Json({{"terms_version", "2026-01"}, {"privacy_version", "2026-02"}}));

  // The new account signs in.
  Session session(SessionConfig{
      .client = Anonymous(),
      .email = "bo@example.com",
      .password = [password]() -> base::Result<base::Secret> { return password; },
      .clock = &clock_,
  });
  // The test makes no separate sign-in call. Once GetUsage has succeeded, the service must count
  // one active session for the new address.
  auto usage = GetUsage(session, ctx_);
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(service_.ActiveSessions("bo@example.com"), 1u);

  // A second sign-up with the address is the service's refusal.
  st = Signup(Anonymous(), ctx_, request);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCode(st.error(), "email_in_use")) << st.error().Text();
  // The service did answer, so its refusal must not be an Unreachable, which would point the user
  // to a fallback page.
  EXPECT_EQ(base::As<Unreachable>(st.error()), nullptr);
}

TEST_F(SignupTest, SignupAnswers) {
  const SignupRequest request{.email = "cy@example.com",
                              .password = base::Secret("password"),
                              .name = "Cy",
                              .terms_version = "2026-01",
                              .privacy_version = "2026-02",
                              .marketing_opt_in = true};
  // A 204 succeeds; a 201 must carry a JSON object.
  service_.Script("POST", "/account/signup", Reply{.status = 204}, 1);
  EXPECT_TRUE(Signup(Anonymous(), ctx_, request));
  service_.Script("POST", "/account/signup", Reply::Json(201, R"({"whatever":[1]})"), 1);
  EXPECT_TRUE(Signup(Anonymous(), ctx_, request));
  // No body at all, an array and a string: none is an object, so each must fail despite the 201
  // status.
  for (const char* body : {"", "[]", "\"ok\""}) {
    SCOPED_TRACE(body);
    service_.Script("POST", "/account/signup", Reply::Json(201, body), 1);
    auto st = Signup(Anonymous(), ctx_, request);
    ASSERT_FALSE(st);
    const auto* u = base::As<Unreachable>(st.error());
    ASSERT_NE(u, nullptr) << st.error().Text();
    EXPECT_EQ(u->err.Text(), "unexpected answer from " + service_.BaseURL());
    EXPECT_EQ(u->fallback, SignupPage());
  }
  // Scripted replies do not keep a request out of the log. The last entry is the one answered with
  // "\"ok\"", and it carries the opt-in like the others.
  EXPECT_TRUE(Sent("POST", "/account/signup").back().body.ends_with(R"("marketing_opt_in":true})"));
}

// Spaces and capitals must arrive untouched: trimming is left to the caller, unlike in
// ValidateSignup.
TEST_F(SignupTest, RecoveryAndConfirmationSendTheAddressAsGiven) {
  const std::string email = " Ann@Example.com ";
  ASSERT_TRUE(ForgotPassword(Anonymous(), ctx_, email));
  ASSERT_TRUE(ResendConfirmation(Anonymous(), ctx_, email));
  for (const char* path : {"/account/password/forgot", "/account/confirmation/resend"}) {
    // This count has to come before the scripted failures below, which send a second request to
    // each route.
    const auto sent = Sent("POST", path);
    ASSERT_EQ(sent.size(), 1u) << path;
    EXPECT_EQ(sent[0].body, R"({"email":" Ann@Example.com "})") << path;
    EXPECT_FALSE(sent[0].headers.Has("Authorization")) << path;
  }

  // Out of reach, each names its own page.
  service_.Script("POST", "/account/password/forgot", Reply::Text(500, "oops"), 1);
  service_.Script("POST", "/account/confirmation/resend", Reply::Text(502, "oops"), 1);
  auto forgot = ForgotPassword(Anonymous(), ctx_, email);
  auto resend = ResendConfirmation(Anonymous(), ctx_, email);
  ASSERT_FALSE(forgot);
  ASSERT_FALSE(resend);
  ASSERT_NE(base::As<Unreachable>(forgot.error()), nullptr);
  ASSERT_NE(base::As<Unreachable>(resend.error()), nullptr);
  // Both failures are Unreachable, so the fallback is what tells them apart: recovery for a lost
  // password, sign-up for a confirmation.
  EXPECT_EQ(base::As<Unreachable>(forgot.error())->fallback, RecoveryPage());
  EXPECT_EQ(base::As<Unreachable>(resend.error())->fallback, SignupPage());
}

TEST_F(SignupTest, DocumentsWithoutAVersionOrAnAddressAreNotAvailable) {
  for (const char* doc : {"terms", "privacy"}) {
    for (const char* member : {"version", "url"}) {
      SCOPED_TRACE(std::string(doc) + "." + member);
      // A fresh copy each time round, so that exactly one member is missing in each of the four
      // cases, from terms.version to privacy.url.
      base::Json legal = AccountService::DefaultLegal();
      legal[doc].erase(member);
      service_.SetLegal(legal);
      auto got = LegalDocuments(Anonymous(), ctx_);
      ASSERT_FALSE(got);
      const auto* u = base::As<Unreachable>(got.error());
      ASSERT_NE(u, nullptr) << got.error().Text();
      EXPECT_EQ(u->err.Text(), "the Terms of Service and Privacy Policy are not available");
      EXPECT_EQ(u->fallback, SignupPage());
    }
  }
  // An unusable answer names the sign-up page too.
  service_.Script("GET", "/legal/documents", Reply::Json(200, R"({"terms":"x"})"), 1);
  // Here "terms" is a string where an object belongs and "privacy" is absent. The wording of the
  // error is left open; its type and fallback are what count.
  auto got = LegalDocuments(Anonymous(), ctx_);
  ASSERT_FALSE(got);
  ASSERT_NE(base::As<Unreachable>(got.error()), nullptr);
  EXPECT_EQ(base::As<Unreachable>(got.error())->fallback, SignupPage());
}

TEST_F(SignupTest, TermsRequiredUntilTheCurrentVersionsAreAccepted) {
  Session session(Config());
  service_.RequireTerms(true);
  auto usage = GetUsage(session, ctx_);
  ASSERT_FALSE(usage);
  EXPECT_TRUE(TermsRequired(usage)) << usage.error().Text();
  // The text alone is not enough: a plain error that reads "terms_required" is not a Problem with
  // that code.
  EXPECT_FALSE(TermsRequired(base::Error("terms_required")));

  auto legal = LegalDocuments(Anonymous(), ctx_);
  ASSERT_TRUE(legal) << legal.error().Text();
  auto st = AcceptTerms(session, ctx_, *legal);
  ASSERT_TRUE(st) << st.error().Text();
  const auto sent = Sent("POST", "/account/terms");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"terms_version":"2026-01","privacy_version":"2026-02"})");
  EXPECT_TRUE(GetUsage(session, ctx_));

  // New versions come out: calls wait for them again, and the versions read
  // before are refused with the sentence, not the service's detail.
  base::Json bumped = AccountService::DefaultLegal();
  // Only the Terms move on; the Privacy Policy stays at 2026-02. One changed document is enough to
  // hold calls back again.
  bumped["terms"]["version"] = "2026-03";
  service_.SetLegal(bumped);
  EXPECT_TRUE(TermsRequired(GetUsage(session, ctx_)));
  // legal still holds the Terms version 2026-01 read earlier, which the service now answers with a
  // 409.
  st = AcceptTerms(session, ctx_, *legal);
  ASSERT_FALSE(st);
  const auto* p = base::As<Problem>(st.error());
  ASSERT_NE(p, nullptr) << st.error().Text();
  EXPECT_EQ(p->status, 409);
  // Status and code survive the rewording, so a caller can still branch on them while the user
  // sees the new sentence.
  EXPECT_EQ(p->code, "terms_changed");
  EXPECT_EQ(p->detail, "");
  EXPECT_EQ(st.error().Text(),
            "The Terms of Service or Privacy Policy changed just now. Open them again and accept "
            "the new versions.");

  // Read again and accepted, calls go through.
  legal = LegalDocuments(Anonymous(), ctx_);
  ASSERT_TRUE(legal);
  ASSERT_TRUE(AcceptTerms(session, ctx_, *legal));
  EXPECT_TRUE(GetUsage(session, ctx_));

  // Other refusals pass as they are.
  service_.Script("POST", "/account/terms",
                  AccountService::ProblemReply(400, "bad_version", "No such version"), 1);
  // Only a 409 is reworded. For this 400 the service's detail must come through as the error's
  // text.
  st = AcceptTerms(session, ctx_, *legal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "No such version");
}

}  // namespace
}  // namespace zumro::apiv2
