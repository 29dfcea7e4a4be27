// The cache size limit rclone gets at mount, raised by the bytes of the
// pinned items so that keeping them does not push other files (or them) out
// of the cache, and the parser of rclone's size notation it needs.
//
//   CacheBudget("10G", 1)  -> "10241M"
//   CacheBudget("off", 5)  -> "off"    (not a size: left as the user set it)
//
// Neither function depends on the locale.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zumro::agent {

// The bytes of an rclone size: a decimal number (digits, an optional
// fraction, an optional exponent; no sign) followed by one of b, k, m, g, t, p
// in any case (1, 2^10 ... 2^50), white space around it ignored. Without a
// suffix the number counts KiB. The fraction of the product is dropped; a
// product above 2^62 and anything else is not accepted.
std::optional<int64_t> ParseRcloneSize(std::string_view text);

// setting with pinned_bytes added, in MiB rounded up ("<n>M"); setting as it
// is when pinned_bytes is 0 or less, when it is not a size ParseRcloneSize
// accepts, or when the sum does not fit in 64 bits.
std::string CacheBudget(std::string_view setting, int64_t pinned_bytes);

}  // namespace zumro::agent
