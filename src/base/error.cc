/*
 * Builds errors and searches what lies behind them. Causes and joined errors are kept as handles,
 * so putting an Error inside another shares its representation, and the identity that Is compares
 * survives. The system-error makers format a text and attach a SysError, which ErrnoOf later finds
 * through As.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zumro::base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>()) { rep_->text = std::move(text); }

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  rep_->cause = std::make_shared<const Error>(std::move(cause));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Error(std::move(text), cause);
}

Error Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].Text();
  }
  Error e(std::move(text));
  // Moved only now, since the loop above still reads the texts. An empty list gives an empty text.
  e.rep_->joined = std::move(errors);
  return e;
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  if (const Error* c = err.Cause(); c != nullptr && Is(*c, target)) return true;
  for (const Error& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Only a capital not followed by another is lowered: "No such file" becomes "no such file",
  // while a text opening with two capitals stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(code);
  return Error::WithPayload(std::move(text), SysError{code});
}

Error SysErr(std::string_view op, int code) {
  std::string text(op);
  text += ": ";
  text += ErrnoText(code);
  return Error::WithPayload(std::move(text), SysError{code});
}

int ErrnoOf(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s == nullptr ? 0 : s->code;
}

}  // namespace zumro::base
