/*
 * Builds the one-line text of a record. FormatRecord writes the time and level raw, then sends the
 * message and each attribute through AppendPair, where key and value are quoted separately if
 * NeedsQuoting says so. Values other than strings are first turned into text by Value::Text, so
 * their text meets the same quoting rule.
 */
#include "logging/record.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zumro::logging {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The first comparison takes in the control characters as well as the space, so tabs and
      // line feeds force quoting.
      if (c <= ' ' || c == 0x7F || c == '=' || c == '"') return true;
      ++i;
      continue;
    }
    size_t len = 1;
    // len tells a decoding failure from a real U+FFFD in the text, which takes three bytes and is
    // judged by IsPrintable instead.
    char32_t r = base::DecodeRune(s, i, len);
    // An ill-formed byte decodes to U+FFFD of length 1.
    if ((r == 0xFFFD && len == 1) || !base::IsPrintable(r)) return true;
    i += len;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  AppendMaybeQuoted(out, key);
  out += '=';
  AppendMaybeQuoted(out, value);
}

}  // namespace

std::string_view LevelString(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a Level cast from a number outside the enumerators.
  return "INFO";
}

Level ParseLevel(std::string_view s) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (base::EqualFoldAscii(s, LevelString(l))) return l;
  }
  return Level::kInfo;
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
      return std::string(str_);
    case Kind::kInt:
      return fmt::to_string(i_);
    case Kind::kUint:
      return fmt::to_string(u_);
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kDouble:
      return fmt::format("{}", d_);
    case Kind::kError:
      return err_->Text();
    case Kind::kDuration:
      return base::FormatDuration(dur_);
    case Kind::kTime:
      return base::FormatRFC3339(time_);
    case Kind::kSecret:
      // The constructor for secrets stores the kind and nothing else, so there is no secret here
      // to print.
      return std::string(base::Secret::kRedacted);
  }
  return "";
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

std::string FormatRecord(const base::Time& t, Level level, std::string_view msg,
                         std::span<const Attr> attrs) {
  std::string out;
  // A rough guess to save reallocations; a longer record still fits, as the string grows.
  out.reserve(64 + msg.size() + attrs.size() * 24);
  out += "time=";
  out += FormatUTCMillis(t, ':');
  out += 'Z';
  out += " level=";
  out += LevelString(level);
  AppendPair(out, "msg", msg);
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::kString) {
      // Strings go in without a copy.
      AppendPair(out, a.key, a.value.StringView());
    } else {
      AppendPair(out, a.key, a.value.Text());
    }
  }
  out += '\n';
  return out;
}

std::string FormatUTCMillis(const base::Time& t, char sep) {
  using namespace std::chrono;
  int64_t sec = t.UnixSeconds();
  int64_t day = sec / 86400;
  int64_t rem = sec % 86400;
  // Division rounds toward zero, so times before 1970 need the day moved back. For -1 second, day
  // 0 and rem -1 become day -1 and rem 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --day;
  }
  year_month_day ymd{sys_days{days{day}}};
  // For 1797622200 seconds, day is 20805 and rem 70200: 70200 / 3600 gives hour 19, and 1170
  // minutes modulo 60 give 30.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}{}{:02d}{}{:02d}.{:03d}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), rem / 3600, sep, rem / 60 % 60,
                     sep, rem % 60, t.Nanos() / 1'000'000);
}

}  // namespace zumro::logging
