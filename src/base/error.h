// Errors as values.
//
// An Error is an immutable, cheaply copied handle: a text, an optional cause
// (wrapping keeps the cause, and the text then reads "context: cause"), an
// optional typed payload, or a list of joined errors (their texts joined by
// newlines). Copies share one representation, which gives every error an
// identity: fixed errors are single static instances compared with Is()
// through the whole chain; errors that carry data are found by type with As().
//
//   inline const Error kErrBadCredentials{"Zumro did not accept that email and password"};
//   if (base::Is(err, kErrBadCredentials)) ...
//   if (auto* p = base::As<PendingUploads>(err)) ... p->files ...
//
// Result<T> is std::expected<T, Error>; Status is Result<void>.
//
// Thread-safe: an Error is immutable after construction.
#pragma once

#include <any>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zumro::base {

class Error {
 public:
  // A new error with this text and nothing behind it.
  explicit Error(std::string text);

  // An error whose text is given in full, with `cause` behind it.
  Error(std::string text, Error cause);

  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.rep_->payload = std::move(payload);
    return e;
  }
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause) {
    Error e(std::move(text), std::move(cause));
    e.rep_->payload = std::move(payload);
    return e;
  }

  // The whole text: for a wrapped error, the context followed by the cause.
  const std::string& Text() const { return rep_->text; }

  // The error directly behind this one, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

  // The errors of a joined error (empty for any other error).
  const std::vector<Error>& Joined() const { return rep_->joined; }

  // The payload of this error itself (not of its causes), or nullptr.
  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&rep_->payload);
  }

  // Same instance (copies of one error are the same instance).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error Join(std::vector<Error> errors);
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::any payload;
  };
  std::shared_ptr<Rep> rep_;
};

// "context: cause", keeping cause behind the new error.
Error Wrap(const Error& cause, std::string_view context);

// Several errors as one; texts joined by newlines. Is and As look into each.
Error Join(std::vector<Error> errors);

// Whether target is err itself or anywhere in its chain (causes and joins).
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain (depth first), or nullptr. The
// pointer is valid while err (or any copy of it) lives.
template <class T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  if (const Error* c = err.Cause()) {
    if (const T* p = As<T>(*c)) return p;
  }
  for (const Error& j : err.Joined()) {
    if (const T* p = As<T>(j)) return p;
  }
  return nullptr;
}

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The failed side of a Result or Status: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Context ended by cancellation, and by its deadline.
inline const Error kErrCanceled{"context canceled"};
inline const Error kErrDeadlineExceeded{"context deadline exceeded"};

// An operating-system failure: errno, as payload of the errors made below.
struct SysError {
  int code = 0;
};

// The system's wording of errno in lower case, as "no such file or directory".
std::string ErrnoText(int code);

// "<op> <path>: <system text>" carrying SysError{code}.
Error PathError(std::string_view op, std::string_view path, int code);

// "<op>: <system text>" carrying SysError{code}.
Error SysErr(std::string_view op, int code);

// The errno of the first SysError in err's chain, or 0.
int ErrnoOf(const Error& err);

// Whether err's chain holds ENOENT.
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace zumro::base
