// Which 32-byte texts are usable as Ed25519 release-signing keys.
//
// An Ed25519 verifier that takes a point of small order as a public key lets
// anyone forge signatures for it: with the identity point, or the all-zero
// text (a point of order 4), signatures made without any private key verify.
// OpenSSL 3 takes such keys. A key must therefore be the one canonical
// encoding of a point on the curve whose order does not divide 8; everything
// else is refused before it is ever used.
//
// This file depends on OpenSSL's libcrypto only, so that the build can check
// the keys it is given at configure time with the same code.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zumro::update {

// Why the encoded point cannot be a signing key, or "" when it can:
//   "not a canonical point encoding"  y not below the field prime, or a
//                                     "negative" zero x
//   "not a point on the curve"
//   "a point of small order"          one of the eight points of order 1,
//                                     2, 4 or 8
std::string_view SigningKeyProblem(const std::array<uint8_t, 32>& key);

}  // namespace zumro::update
