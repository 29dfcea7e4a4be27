// Log levels, key/value attributes and the text form of one record.
//
// A record is one line of key=value pairs, as
//
//   time=2026-12-18T19:30:00.123Z level=INFO msg="mount failed" err="rclone exited" path=/x
//
// time (UTC, milliseconds), level and msg first, then the record's own pairs
// in the order given. A key or value is written raw unless it is empty or
// holds a space, '=', '"' or anything not printable (a newline, a control
// character, an ill-formed byte); then it is quoted with base::Quote, so a
// record never spans lines.
//
// Attr and Value are views for the duration of one logging call: they point
// at the caller's strings (as std::string_view does) and are formatted only
// when the record is written. Do not keep them beyond the call.
//
// Thread-safe: pure functions and plain values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"

namespace zumro::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelString(Level level);

// The level named by s ("debug", "info", "warn", "error", in any case, as
// ROVEREVODO_LOG_LEVEL gives it); info when s is empty or no level name.
Level ParseLevel(std::string_view s);

// One value of a key/value pair. Secrets print as "[redacted]", errors as
// their text, durations in the program's notation ("1m30s"), times in
// RFC 3339.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDouble, kError, kDuration, kTime, kSecret };

  Value(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Value(const char* s) : kind_(Kind::kString), str_(s) {}
  Value(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Value(const std::filesystem::path& p) : kind_(Kind::kString), str_(p.native()) {}
  Value(bool b) : kind_(Kind::kBool), b_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T i) : kind_(Kind::kInt), i_(i) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T u)
      : kind_(Kind::kUint), u_(u) {}
  template <std::floating_point T>
  Value(T d) : kind_(Kind::kDouble), d_(static_cast<double>(d)) {}
  Value(const base::Error& e) : kind_(Kind::kError), err_(e) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), dur_(std::chrono::duration_cast<base::Duration>(d)) {}
  Value(const base::Time& t) : kind_(Kind::kTime), time_(t) {}
  Value(const base::Secret&) : kind_(Kind::kSecret) {}

  Kind kind() const { return kind_; }
  // The text of a string value, without a copy (empty for other kinds).
  std::string_view StringView() const { return kind_ == Kind::kString ? str_ : std::string_view(); }

  // The value's text before quoting.
  std::string Text() const;

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t i_;
    uint64_t u_;
    bool b_;
    double d_;
    base::Duration dur_;
  };
  base::Time time_;
  std::optional<base::Error> err_;  // a handle, so a temporary error is safe
};

struct Attr {
  std::string_view key;
  Value value;
};

// Appends s to out, quoted when it needs to be (see above).
void AppendMaybeQuoted(std::string& out, std::string_view s);

// The record's line, with its final newline.
std::string FormatRecord(const base::Time& t, Level level, std::string_view msg,
                         std::span<const Attr> attrs);

// "2026-12-18T19:30:00.123" in UTC, the time truncated to milliseconds and
// sep between hours, minutes and seconds (':' in records, '-' in file names).
std::string FormatUTCMillis(const base::Time& t, char sep);

}  // namespace zumro::logging
