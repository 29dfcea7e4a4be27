// The account service's errors, in the three kinds every account call ends
// with when it does not succeed:
//
//   Problem: the service understood the request and refused it with a
//     machine-readable code; found with base::As<Problem>, tested with IsCode.
//   Unreachable: the service was out of reach or answered unusably (no
//     connection, a time-out, an answer that is not what was asked for, or
//     the service saying it is unavailable). It names the dashboard page where
//     the user can do the same by hand, and keeps its cause behind it, so a
//     Problem, an ended context or a network error is still found through it.
//   InvalidInput: a ready-to-show sentence from a local check, made before
//     anything is sent.
//
//   if (IsCode(err, "terms_required")) ...
//   if (auto* u = base::As<Unreachable>(err)) ... u->fallback ...
//
// Thread-safe: immutable values and pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zumro::apiv2 {

// The service's error answer, {"status", "code", "title", "detail", "action"}.
struct Problem {
  // The HTTP status of the reply (whatever the body's "status" said).
  int64_t status = 0;
  // Machine-readable reason, as "invalid_credentials" or "not_found".
  std::string code{};
  // A short sentence for people.
  std::string title{};
  // A longer sentence for people.
  std::string detail{};
  // What the user can do next.
  std::string action{};

  // The detail, else the title, else "Zumro answered <status> (<code>)";
  // then, when the action is not empty and the text does not hold it
  // already, the text without its final full stops, ". " and the action.
  std::string Text() const;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// The error of a Problem: its Text, with the Problem as payload.
base::Error ProblemError(Problem problem);

// The payload of an Unreachable error.
struct Unreachable {
  // Why the service could not be used (also the error's cause).
  base::Error err;
  // The full address of the dashboard page where the user can do the same.
  std::string fallback;
};

// "Zumro's account service can't be reached right now (<cause>). You can
// also do this on the Zumro dashboard: <fallback>", with cause behind it.
base::Error UnreachableError(base::Error cause, std::string fallback);

// The payload of an InvalidInput error.
struct InvalidInput {
  // One complete sentence, ending in a full stop.
  std::string sentence;
};

// An error whose text is the sentence itself.
base::Error InvalidInputError(std::string sentence);

// Whether the first Problem in err's chain has exactly this code. An
// Unreachable made from an "unavailable" answer holds its Problem, so
// IsCode(err, "unavailable") is true for it.
bool IsCode(const base::Error& err, std::string_view code);
template <class T>
bool IsCode(const base::Result<T>& result, std::string_view code) {
  return !result && IsCode(result.error(), code);
}

// err wrapped with the sentence its first Problem's code names in table
// ("<sentence>: <err>", err kept behind it), or err unchanged when it holds
// no Problem or its code is not in the table.
base::Error WrapByCode(const base::Error& err,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> table);

// Whether a Problem code says the credentials themselves were refused:
// "invalid_credentials", "password_invalid", "password_required",
// "mfa_invalid". A signed-in call refused with one of them is not retried.
bool IsCredentialCode(std::string_view code);

// A session without an account, or without a saved password.
inline const base::Error kErrAPINotSignedIn{
    "Zumro Drive is not signed in; run `roverevodo login` first"};
// A two-step sign-in where nobody can be asked for the code.
inline const base::Error kErrTwoStepNeedsTerminal{
    "this Zumro account uses two-step sign-in; run the command in a terminal once to enter "
    "your code"};

}  // namespace zumro::apiv2
