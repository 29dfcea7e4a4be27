/*
 * Carries out account sign-up, the forgotten-password request and acceptance of the terms. The Cmd
 * functions parse flags, set a time limit, and hand a client or session, a prompter and std::cout
 * to the Run functions, which hold the steps and can therefore be driven with scripted answers and
 * a string stream. Sign-up and terms fetch the legal documents first, print them, settle the
 * agreement, and then send the versions from that same fetch. A successful run ends in Flushed, so
 * output that could not be written turns into a failed command.
 */
#include "cli/signup_cmd.h"

#include <fmt/format.h>

#include <iostream>

#include "apiv2/errors.h"
#include "apiv2/signup.h"
#include "base/secret.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/control.h"
#include "cli/flags.h"
#include "cli/session.h"
#include "cli/signals.h"

namespace zumro::cli {
namespace {

using Args = std::span<const std::string>;

// The deadline starts before the first prompt, so time spent typing counts against it as well as
// the requests.
constexpr base::Duration kSignupLimit = std::chrono::seconds(120);
constexpr base::Duration kForgotLimit = std::chrono::seconds(60);
// The user reads the documents in this time.
constexpr base::Duration kTermsLimit = std::chrono::seconds(600);
constexpr size_t kTermsColumn = 32;
constexpr std::string_view kAgreeQuestion = "Have you read them, and do you agree? [y/N] ";

// Nothing is trimmed here: "YES" agrees, while an empty answer, or "y" with a space still beside
// it, counts as no.
bool Agreed(std::string_view answer) {
  const std::string a = base::ToLower(answer);
  return a == "y" || a == "yes";
}

// Outside text kept to its line breaks: each line through Printable.
std::string PrintableLines(std::string_view text) {
  std::string out;
  for (;;) {
    const size_t nl = text.find('\n');
    // When no line break is left, nl is npos and substr takes the whole rest, so the last piece
    // needs no code of its own. "a\nb" gives "a", the break, then "b"; a text ending in a break
    // keeps it, because the final piece is empty.
    out += Printable(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

std::string DocumentLine(const apiv2::Document& d) {
  return fmt::format("{} (version {}): {}", Printable(d.title), Printable(d.version),
                     Printable(d.url));
}

// Buffered output may fail only when it is flushed, so the stream is tested afterwards. The stream
// keeps its error state, so this also catches a write that failed earlier.
base::Status Flushed(std::ostream& out) {
  out.flush();
  if (!out) return base::Fail("write output: failed");
  return {};
}

std::string PaddedTerms(std::string_view s) {
  std::string line(s);
  // The test guards an unsigned subtraction, which would wrap for text longer than the column. "
  // roverevodo terms" has 18 characters and gets 14 spaces; the --accept form has 27 and gets 5,
  // so both descriptions start in the same column.
  if (line.size() < kTermsColumn) line.append(kTermsColumn - line.size(), ' ');
  return line;
}

}  // namespace

const std::string& TermsUsage() {
  static const std::string usage =
      "Usage:\n" + PaddedTerms("  roverevodo terms") +
      "show Zumro's Terms of Service and Privacy Policy and accept them\n" +
      PaddedTerms("  roverevodo terms --accept") +
      "accept them without being asked (you have read them and agree)\n"
      "\n"
      "Zumro asks every account to accept the current versions once before it shows\n"
      "plans, searches or makes links. The drive itself works either way.\n";
  return usage;
}

base::Status RunSignup(const base::Context& ctx, const apiv2::Client& client,
                       const SignupOpts& opts, Prompter& p, std::ostream& out) {
  // Fetched before any question, so that a service failure costs the user no typing.
  auto legal = apiv2::LegalDocuments(client, ctx);
  if (!legal) return base::Fail(legal.error());
  const std::string name = opts.name.empty() ? p.Line(ctx, "Your name: ") : opts.name;
  const std::string email = opts.email.empty() ? p.Line(ctx, "Email: ") : opts.email;
  auto password = p.Password(ctx, "Choose a password: ");
  if (!password) return base::Fail(password.error());
  // Piped input supplies the password once, so the confirmation starts as a copy and the
  // comparison in ValidateSignup passes. On a terminal the second entry replaces it. It must be a
  // copy, because *password is still needed for the request.
  base::Secret confirmation = *password;
  if (p.terminal) {
    auto again = p.Password(ctx, "Repeat the password: ");
    if (!again) return base::Fail(again.error());
    confirmation = std::move(*again);
  }
  out << "Creating a Zumro account means agreeing to:\n"
      << "  " << DocumentLine(legal->terms) << "\n"
      << "  " << DocumentLine(legal->privacy) << "\n";
  // Prompts go to a different stream, so without this flush the question could appear before the
  // documents it asks about.
  out.flush();
  bool agreed = opts.accept_terms;
  if (!agreed) {
    if (!p.terminal) {
      return base::Fail(
          "read the documents above, then run again with --accept-terms to agree to them");
    }
    agreed = Agreed(p.Line(ctx, kAgreeQuestion));
  }
  // A "no" is not handled on its own: agreed goes in as false and comes back as the validation
  // error. Name and address go in as typed and are trimmed below for the request.
  if (auto st = apiv2::ValidateSignup(name, email, *password, confirmation, agreed); !st) {
    return st;
  }
  const std::string trimmed_email(base::TrimSpace(email));
  if (auto st = apiv2::Signup(client, ctx,
                              {.email = trimmed_email,
                               .password = *password,
                               .name = std::string(base::TrimSpace(name)),
                               .terms_version = legal->terms.version,
                               .privacy_version = legal->privacy.version,
                               .marketing_opt_in = opts.marketing});
      !st) {
    return st;
  }
  out << fmt::format(
      "Account created. We sent a confirmation email to {}: open the link in it (check your "
      "spam folder too),\nthen sign in with `roverevodo login`.\n",
      Printable(trimmed_email));
  return Flushed(out);
}

base::Status RunForgot(const base::Context& ctx, const apiv2::Client& client,
                       std::string_view email_in, Prompter& p, std::ostream& out) {
  // Only an empty argument leads to the prompt; one made of spaces is trimmed to nothing and
  // refused by the check below.
  const std::string email(
      base::TrimSpace(email_in.empty() ? p.Line(ctx, "Email: ") : std::string(email_in)));
  if (email.find('@') == std::string::npos) {
    return base::Fail(apiv2::InvalidInputError("Enter a valid email address."));
  }
  if (auto st = apiv2::ForgotPassword(client, ctx, email); !st) return st;
  out << fmt::format(
      "If {} has a Zumro account, we've emailed it a link to choose a new password.\nCheck your "
      "inbox (and spam folder); the link works for 24 hours.\n",
      Printable(email));
  return Flushed(out);
}

base::Status RunTerms(const base::Context& ctx, apiv2::Session& session, bool accept, Prompter& p,
                      std::ostream& out) {
  auto legal = apiv2::LegalDocuments(session.client(), ctx);
  if (!legal) return base::Fail(legal.error());
  for (const apiv2::Document* d : {&legal->terms, &legal->privacy}) {
    out << DocumentLine(*d) << "\n";
    if (!d->summary_of_changes.empty()) {
      out << "  " << PrintableLines(d->summary_of_changes) << "\n";
    }
  }
  out.flush();
  if (!accept) {
    if (!p.terminal) {
      return base::Fail("read the documents above, then run again with --accept to agree to them");
    }
    if (!Agreed(p.Line(ctx, kAgreeQuestion))) {
      return base::Fail("not accepted; nothing was changed");
    }
  }
  // Takes the documents printed above rather than fetching again, so what is accepted is what the
  // user was shown.
  if (auto st = apiv2::AcceptTerms(session, ctx, *legal); !st) return st;
  out << "Accepted. Plans, search and links work now.\n";
  return Flushed(out);
}

// There are three outcomes: an error, an empty optional after help, and the flag's value. A
// rejected flag is both written to usage_out and returned, whereas an unexpected operand is only
// returned, with the usage inside the error text.
base::Result<std::optional<bool>> ParseTermsArgs(Args args, std::ostream& usage_out) {
  bool accept = false;
  FlagSet flags("terms");
  flags.Bool(&accept, "accept", false, "you have read and agree to the documents shown");
  const FlagSet::ParseResult r = flags.TryParse(args);
  switch (r.outcome) {
    case FlagSet::Outcome::kHelp:
      usage_out << TermsUsage();
      usage_out.flush();
      return std::optional<bool>();
    case FlagSet::Outcome::kRejected:
      usage_out << r.error->Text() << "\n" << TermsUsage();
      usage_out.flush();
      return base::Fail(*r.error);
    case FlagSet::Outcome::kParsed:
      break;
  }
  if (!flags.Args().empty()) {
    return base::Fail(
        fmt::format("unexpected {}\n\n{}", base::Quote(flags.Args().front()), TermsUsage()));
  }
  return std::optional<bool>(accept);
}

base::Status CmdSignup(Args args) {
  SignupOpts o;
  bool password_stdin = false;
  FlagSet flags("signup");
  flags.String(&o.email, "email", "", "email address for the new account");
  flags.String(&o.name, "name", "", "your name");
  flags.Bool(&password_stdin, "password-stdin", false,
             "read the password from standard input (one line)");
  flags.Bool(&o.accept_terms, "accept-terms", false,
             "you have read and agree to the Terms of Service and Privacy Policy shown");
  flags.Bool(&o.marketing, "marketing", false,
             "receive occasional news and offers from Zumro by email");
  if (auto st = flags.Parse(args, std::cerr); !st) return st;
  std::shared_ptr<Prompter> p = StdPrompter();
  // A terminal read like a pipe: the password as one visible line, nothing
  // asked twice, no question.
  if (password_stdin) p->terminal = false;
  // An interrupt during the password ends the read and puts the echo back.
  SignalContext interrupt(base::Context::Background(), {SIGINT});
  // Built on the interrupt's context, so Ctrl-C or the time limit ends the run, whichever comes
  // first.
  auto [ctx, cancel] = base::WithTimeout(interrupt.ctx(), kSignupLimit);
  return RunSignup(ctx, ApiClient(), o, *p, std::cout);
}

base::Status CmdPassword(Args args) {
  if (args.empty() || args[0] != "forgot") {
    return base::Fail(UsageError("password"));
  }
  std::string email;
  FlagSet flags("password forgot");
  flags.String(&email, "email", "", "the account's email address");
  if (auto st = flags.Parse(args.subspan(1), std::cerr); !st) return st;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kForgotLimit);
  return RunForgot(ctx, ApiClient(), email, *StdPrompter(), std::cout);
}

base::Status CmdTerms(Args args) {
  auto accept = ParseTermsArgs(args, std::cerr);
  if (!accept) return base::Fail(accept.error());
  // This tests whether a value is present, not what it is: after help the optional is empty and
  // the command ends successfully, while a plain "terms" holds false and goes on to the question.
  if (!*accept) return {};
  SignalContext interrupt(base::Context::Background(), {SIGINT});
  auto [ctx, cancel] = base::WithTimeout(interrupt.ctx(), kTermsLimit);
  std::shared_ptr<Prompter> p = StdPrompter();
  // The session gets the same prompter as RunTerms, so a sign-in code is read from the same
  // buffered input, after the agreement.
  auto session = ApiSession(p);
  if (!session) return base::Fail(session.error());
  return RunTerms(ctx, **session, **accept, *p, std::cout);
}

}  // namespace zumro::cli
