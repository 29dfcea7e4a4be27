// The account commands that deal with the account itself: "roverevodo
// signup" creates one (the current Terms of Service and Privacy Policy shown
// first, then whatever the flags left open asked for, the agreement
// recorded), "roverevodo password forgot" has the service e-mail a link for
// a new password, and "roverevodo terms" shows the current documents to the
// signed-in account and accepts them.
//
//   signup [--email E] [--name N] [--password-stdin] [--accept-terms] [--marketing]
//   password forgot [--email E]
//   terms [--accept]
//
// Results and the documents go to the output; prompts go through the
// prompter (standard error). Texts from the service go through Printable.
//
// Not thread-safe: a command runs once, on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "apiv2/client.h"
#include "apiv2/session.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/prompt.h"

namespace zumro::cli {

base::Status CmdSignup(std::span<const std::string> args);
base::Status CmdPassword(std::span<const std::string> args);
base::Status CmdTerms(std::span<const std::string> args);

struct SignupOpts {
  std::string email;
  std::string name;
  bool accept_terms = false;
  bool marketing = false;
};

// The documents, the form's questions in order (name, e-mail, password, its
// repeat on a terminal), the documents printed, the agreement (asked on a
// terminal only), the local checks, the sign-up, the result.
base::Status RunSignup(const base::Context& ctx, const apiv2::Client& client,
                       const SignupOpts& opts, Prompter& p, std::ostream& out);

// The e-mail address (asked when empty), checked for an "@", the request,
// the same sentence whether or not the address has an account.
base::Status RunForgot(const base::Context& ctx, const apiv2::Client& client,
                       std::string_view email, Prompter& p, std::ostream& out);

// The documents, the agreement (accept, or asked on a terminal), then the
// acceptance: the first signed-in request, so a two-step code is asked for
// after the agreement.
base::Status RunTerms(const base::Context& ctx, apiv2::Session& session, bool accept, Prompter& p,
                      std::ostream& out);

// The terms usage text from "Usage:" to its last line.
const std::string& TermsUsage();

// --accept, or none for a help request (the usage written to usage_out, as
// are the parser's complaints).
base::Result<std::optional<bool>> ParseTermsArgs(std::span<const std::string> args,
                                                 std::ostream& usage_out);

}  // namespace zumro::cli
