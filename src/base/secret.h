// A secret text (a password, a token) that never prints as itself.
//
// Every printed form of a Secret — streams, {fmt}, the logger — is
// "[redacted]"; the text comes out only through Reveal(), at the one place
// that must hand it on (a request header, the keyring, rclone's environment).
//
//   base::Secret password{ReadPassword()};
//   log.Info("signing in", {{"user", user}, {"password", password}});  // password=[redacted]
//   request.SetHeader("X-Auth-Key", password.Reveal());
//
// Thread-safe: an immutable value.
#pragma once

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zumro::base {

class Secret {
 public:
  // What every printed form of a secret shows.
  static constexpr std::string_view kRedacted = "[redacted]";

  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}

  // The secret text itself.
  const std::string& Reveal() const { return text_; }
  bool Empty() const { return text_.empty(); }
  // Overwrites the text's bytes in memory, then empties it.
  void Wipe() {
    OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

 private:
  std::string text_;
};

}  // namespace zumro::base

template <>
struct fmt::formatter<zumro::base::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zumro::base::Secret&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zumro::base::Secret::kRedacted, ctx);
  }
};
