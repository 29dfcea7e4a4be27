// Creating an account and getting back into one: the Terms of Service and
// Privacy Policy in their current versions, the sign-up itself, the e-mails
// for a lost password and for confirming the address, and accepting changed
// documents after a sign-in.
//
//   GET  /legal/documents              -> Legal            no sign-in
//   POST /account/signup               SignupRequest      no sign-in
//   POST /account/password/forgot      {"email"}          no sign-in
//   POST /account/confirmation/resend  {"email"}          no sign-in
//   POST /account/terms                {"terms_version", "privacy_version"}
//
// A sign-up shows the documents first, checks the form locally, and sends
// the versions that were shown:
//
//   auto legal = apiv2::LegalDocuments(client, ctx);
//   if (!legal) return Fail(legal.error());
//   ... show legal->terms.url and legal->privacy.url ...
//   if (auto st = apiv2::ValidateSignup(name, email, pw, pw2, agreed); !st) return st;
//   apiv2::Signup(client, ctx, {.email = Trimmed(email), .password = pw, ...,
//                               .terms_version = legal->terms.version, ...});
//
// Once signed in, a call refused because the account has not accepted the
// current documents is TermsRequired; AcceptTerms with the documents shown
// lifts it.
//
// Thread-safe: plain records and calls without state of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::apiv2 {

// One legal document in one version.
struct Document {
  std::string version{};                     // "version": sent back when accepting
  std::string title{};                       // "title": for people
  std::string url{};                         // "url": where the full text is
  std::optional<base::Time> effective_at{};  // "effective_at": when it takes effect
  std::string summary_of_changes{};          // "summary_of_changes": since the version before

  friend bool operator==(const Document&, const Document&) = default;
};

// The Terms of Service and the Privacy Policy.
struct Legal {
  Document terms{};    // "terms"
  Document privacy{};  // "privacy"

  friend bool operator==(const Legal&, const Legal&) = default;
};

// A new account. Every member is always sent.
struct SignupRequest {
  std::string email{};            // "email": trimmed of white space by the caller
  base::Secret password{};        // "password": as chosen
  std::string name{};             // "name": trimmed of white space by the caller
  std::string terms_version{};    // "terms_version": of the Terms the user agreed to
  std::string privacy_version{};  // "privacy_version": of the Privacy Policy agreed to
  bool marketing_opt_in = false;  // "marketing_opt_in"
};

// The records from JSON, leniently (as plans.h reads its records).
base::Status DecodeJson(const base::Json& v, Document& out);
base::Status DecodeJson(const base::Json& v, Legal& out);

// The request as sent, members in the order above.
base::Json ToJson(const SignupRequest& request);

// The sign-up form checked before anything is sent, in this order (the
// e-mail address trimmed of white space first); the first check that fails
// gives its InvalidInput sentence:
//   the name, trimmed, has fewer than 2 characters    "Enter your name."
//   the address has no "@", its last "@" is its first or its last
//   character, or it holds a space or a tab           "Enter a valid email address."
//   the password has fewer than 8 characters          "Choose a password of at least 8
//                                                     characters."
//   the confirmation differs from the password        "The two passwords don't match."
//   agreed is false                                   "To create an account, agree to the
//                                                     Terms of Service and Privacy Policy."
// Characters are code points (base::RuneCount), not bytes.
base::Status ValidateSignup(std::string_view name, std::string_view email,
                            const base::Secret& password, const base::Secret& confirmation,
                            bool agreed);

// GET /legal/documents. An answer without both versions and both addresses
// is an Unreachable "the Terms of Service and Privacy Policy are not
// available" naming the sign-up page, so that nothing is ever accepted with
// an empty version.
base::Result<Legal> LegalDocuments(const Client& client, const base::Context& ctx);

// POST /account/signup; the sign-up page is the fallback. A success answer
// other than 204 must be a JSON object (its members are not read).
base::Status Signup(const Client& client, const base::Context& ctx, const SignupRequest& request);

// POST /account/password/forgot with {"email": email} as given; the
// password-recovery page is the fallback.
base::Status ForgotPassword(const Client& client, const base::Context& ctx, std::string_view email);

// POST /account/confirmation/resend with {"email": email} as given; the
// sign-up page is the fallback.
base::Status ResendConfirmation(const Client& client, const base::Context& ctx,
                                std::string_view email);

// POST /account/terms with the versions of both documents. A 409 (newer
// versions came out meanwhile) becomes a Problem of the same status and
// code, without the service's detail, that reads "The Terms of Service or
// Privacy Policy changed just now. Open them again and accept the new
// versions."
base::Status AcceptTerms(Session& session, const base::Context& ctx, const Legal& legal);

// Whether a signed-in call was refused until the current documents are
// accepted (the Problem code "terms_required").
bool TermsRequired(const base::Error& err);
template <class T>
bool TermsRequired(const base::Result<T>& result) {
  return !result && TermsRequired(result.error());
}

}  // namespace zumro::apiv2
