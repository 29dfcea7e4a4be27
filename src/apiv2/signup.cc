/*
 * Covers an account's start: checking the sign-up form, fetching the legal documents, signing up,
 * asking for recovery or confirmation mail, and accepting new terms. The calls before sign-in go
 * through a Client and name a web page to fall back on; AcceptTerms needs a Session.
 * LegalDocuments supplies the versions that a sign-up or an acceptance sends back. ValidateSignup
 * works locally, and Signup does not call it, so the caller has to.
 */
#include "apiv2/signup.h"

#include <utility>

#include "apiv2/errors.h"
#include "base/text.h"

namespace zumro::apiv2 {
namespace {

constexpr base::JsonReadOptions kLenient{.fold_case = true};

// A success answer that must be a JSON object; its members are not read.
base::Status AnyObject(const base::Json& v) {
  // An array or a string as the answer is an error even when the request succeeded; an empty
  // object passes.
  if (!v.is_object())
    return base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(v)) + " into object");
  return {};
}

base::Json EmailBody(std::string_view email) {
  base::Json body = base::Json::object();
  body["email"] = std::string(email);
  return body;
}

}  // namespace

base::Status DecodeJson(const base::Json& v, Document& out) {
  base::JsonReader r(v, kLenient);
  r.Read("version", out.version)
      .Read("title", out.title)
      .Read("url", out.url)
      .ReadWith("effective_at", IntoOptional(out.effective_at))
      .Read("summary_of_changes", out.summary_of_changes);
  return r.status();
}

base::Status DecodeJson(const base::Json& v, Legal& out) {
  base::JsonReader r(v, kLenient);
  r.Read("terms", out.terms).Read("privacy", out.privacy);
  return r.status();
}

base::Json ToJson(const SignupRequest& request) {
  base::Json body = base::Json::object();
  body["email"] = request.email;
  body["password"] = request.password.Reveal();
  body["name"] = request.name;
  body["terms_version"] = request.terms_version;
  body["privacy_version"] = request.privacy_version;
  body["marketing_opt_in"] = request.marketing_opt_in;
  return body;
}

// Checks in a fixed order and reports only the first failure, so a form with several mistakes gets
// one sentence at a time.
base::Status ValidateSignup(std::string_view name, std::string_view email,
                            const base::Secret& password, const base::Secret& confirmation,
                            bool agreed) {
  email = base::TrimSpace(email);
  // Counts code points after trimming, so a name of two non-Latin letters passes and one letter
  // among spaces does not.
  if (base::RuneCount(base::TrimSpace(name)) < 2) {
    return base::Fail(InvalidInputError("Enter your name."));
  }
  const size_t at = email.rfind('@');
  // Only a rough test of shape: "a@b" passes, "@b" and "a@" do not. The npos test also covers an
  // empty address, before size() - 1 could wrap around. Outer blanks are trimmed already, so a
  // space or tab found here is inside the address.
  if (at == std::string_view::npos || at == 0 || at == email.size() - 1 ||
      email.find_first_of(" \t") != std::string_view::npos) {
    return base::Fail(InvalidInputError("Enter a valid email address."));
  }
  // The password is not trimmed: spaces at its ends count towards the 8 characters and must be in
  // the confirmation too.
  if (base::RuneCount(password.Reveal()) < 8) {
    return base::Fail(InvalidInputError("Choose a password of at least 8 characters."));
  }
  if (confirmation != password) {
    return base::Fail(InvalidInputError("The two passwords don't match."));
  }
  if (!agreed) {
    return base::Fail(InvalidInputError(
        "To create an account, agree to the Terms of Service and Privacy Policy."));
  }
  return {};
}

base::Result<Legal> LegalDocuments(const Client& client, const base::Context& ctx) {
  Legal legal;
  if (auto st = client.Do(ctx, "GET", "/legal/documents", std::nullopt, Into(legal), SignupPage());
      !st) {
    return base::Fail(st.error());
  }
  // Both versions are needed for sign-up and AcceptTerms to send, and both addresses so that the
  // documents can be opened. An answer lacking one of the four fails as a whole.
  if (legal.terms.version.empty() || legal.terms.url.empty() || legal.privacy.version.empty() ||
      legal.privacy.url.empty()) {
    return base::Fail(UnreachableError(
        base::Error("the Terms of Service and Privacy Policy are not available"), SignupPage()));
  }
  return legal;
}

base::Status Signup(const Client& client, const base::Context& ctx, const SignupRequest& request) {
  return client.Do(ctx, "POST", "/account/signup", ToJson(request), AnyObject, SignupPage());
}

base::Status ForgotPassword(const Client& client, const base::Context& ctx,
                            std::string_view email) {
  return client.Do(ctx, "POST", "/account/password/forgot", EmailBody(email), nullptr,
                   RecoveryPage());
}

base::Status ResendConfirmation(const Client& client, const base::Context& ctx,
                                std::string_view email) {
  return client.Do(ctx, "POST", "/account/confirmation/resend", EmailBody(email), nullptr,
                   SignupPage());
}

// Sends the versions held in legal, so pass the record whose documents the user was shown; a newly
// fetched one could name versions they have not seen.
base::Status AcceptTerms(Session& session, const base::Context& ctx, const Legal& legal) {
  base::Json body = base::Json::object();
  body["terms_version"] = legal.terms.version;
  body["privacy_version"] = legal.privacy.version;
  base::Status st = session.Do(ctx, "POST", "/account/terms", body, nullptr);
  if (st) return st;
  const Problem* p = base::As<Problem>(st.error());
  // Only a Problem with status 409 is reworded below; other failures go back unchanged.
  if (p == nullptr || p->status != 409) return st;
  // Status and code are kept, so callers can still test for them; only the wording is replaced.
  // After this error the documents have to be fetched again, since the versions in legal are out
  // of date.
  return base::Fail(ProblemError(Problem{
      .status = p->status,
      .code = p->code,
      .title = "The Terms of Service or Privacy Policy changed just now",
      .detail = "",
      .action = "Open them again and accept the new versions.",
  }));
}

bool TermsRequired(const base::Error& err) { return IsCode(err, "terms_required"); }

}  // namespace zumro::apiv2
