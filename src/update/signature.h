// Ed25519 signatures of release manifests, and the standard Base64 their
// keys and signatures are written in.
//
// Thread-safe: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zumro::update {

// An Ed25519 public key.
using PublicKey = std::array<uint8_t, 32>;

// Decodes standard Base64 (RFC 4648 alphabet with "+" and "/"), padded to a
// multiple of four characters: "=" only at the end, at most two of them.
// Line ends ("\r", "\n") anywhere are skipped; any other character outside
// the alphabet is an error naming its place.
base::Result<std::string> DecodeBase64(std::string_view text);

// Whether sig (64 bytes) is key's Ed25519 signature over message. Any other
// signature length is false, and so is every key that SigningKeyProblem
// refuses (key_check.h).
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view sig);

}  // namespace zumro::update
