/*
 * Turns configuration text into a login in one pass, reading no files itself. A line's name picks
 * which of three local strings is overwritten, with the drive going through NormaliseDrive first.
 * The check for a user and a key waits until after the loop, so the lines may come in any order
 * and a later empty value undoes an earlier one.
 */
#include "legacy/login_file.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/text.h"

namespace zumro::legacy {

namespace {

// Lines longer than this end the reading.
constexpr size_t kMaxLine = 64 * 1024;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "E:" for e, e:, e:\ and e:/ (ASCII letters only); anything else unchanged.
std::string NormaliseDrive(std::string_view v) {
  if (v.empty() || v.size() > 3 || !IsAsciiLetter(v[0])) return std::string(v);
  if (v.size() >= 2 && v[1] != ':') return std::string(v);
  if (v.size() == 3 && v[2] != '\\' && v[2] != '/') return std::string(v);
  return std::string{AsciiUpper(v[0]), ':'};
}

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

base::Result<Login> Parse(std::string_view contents) {
  std::string user;
  std::string key;
  std::string drive;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t nl = contents.find('\n', pos);
    size_t end = nl == std::string_view::npos ? contents.size() : nl;
    std::string_view line = contents.substr(pos, end - pos);
    // The length still includes a carriage return: 65536 bytes with it pass, 65537 stop the loop.
    // What was gathered before is kept.
    if (line.size() > kMaxLine) break;
    // Without a final line feed this goes one past the size, which ends the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    // White space goes first, since the quotes are at the ends only after that; spaces inside them
    // survive.
    std::string_view value = TrimQuotes(base::TrimSpace(line.substr(eq + 1)));
    if (name == "user") {
      user = value;
    } else if (name == "key") {
      key = value;
    } else if (name == "drive") {
      drive = NormaliseDrive(value);
    }
  }
  if (user.empty() || key.empty()) return base::Fail(kErrNoLegacyLogin);
  return Login{std::move(user), base::Secret(std::move(key)), std::move(drive)};
}

}  // namespace zumro::legacy
