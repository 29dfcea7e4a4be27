/*
 * Builds the errors account calls end with: each gets a ready-to-show text plus a typed payload,
 * which base::As finds again through any wrapping. The code helpers look at the first Problem in a
 * chain, so they also work on an Unreachable that holds one.
 */
#include "apiv2/errors.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace zumro::apiv2 {

std::string Problem::Text() const {
  std::string text = detail;
  if (text.empty()) text = title;
  if (text.empty()) text = fmt::format("Zumro answered {} ({})", status, code);
  // Full stops are cut only when an action follows: "Slow down..." with "Wait a minute." gives
  // "Slow down. Wait a minute.", while "Detail." alone keeps its stop.
  if (!action.empty() && text.find(action) == std::string::npos) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    text += ". ";
    text += action;
  }
  return text;
}

base::Error ProblemError(Problem problem) {
  // The text must be made before problem is moved into the payload.
  std::string text = problem.Text();
  return base::Error::WithPayload(std::move(text), std::move(problem));
}

base::Error UnreachableError(base::Error cause, std::string fallback) {
  std::string text = fmt::format(
      "Zumro's account service can't be reached right now ({}). You can also do this on the "
      "Zumro dashboard: {}",
      cause.Text(), fallback);
  // The cause goes in twice: in the payload for direct reading, and as the chain that base::Is and
  // base::As follow.
  return base::Error::WithPayload(std::move(text), Unreachable{cause, std::move(fallback)}, cause);
}

base::Error InvalidInputError(std::string sentence) {
  std::string text = sentence;
  return base::Error::WithPayload(std::move(text), InvalidInput{std::move(sentence)});
}

bool IsCode(const base::Error& err, std::string_view code) {
  const Problem* p = base::As<Problem>(err);
  return p != nullptr && p->code == code;
}

bool IsCredentialCode(std::string_view code) {
  static constexpr std::array<std::string_view, 4> kCredentialCodes = {
      "invalid_credentials", "password_invalid", "password_required", "mfa_invalid"};
  for (std::string_view c : kCredentialCodes) {
    if (c == code) return true;
  }
  return false;
}

base::Error WrapByCode(const base::Error& err,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  const Problem* p = base::As<Problem>(err);
  if (p == nullptr) return err;
  for (const auto& [code, sentence] : table) {
    // The first matching row wins if a code is listed twice.
    if (p->code == code) return base::Wrap(err, std::string(sentence));
  }
  return err;
}

}  // namespace zumro::apiv2
