// Hashes and random bytes (OpenSSL libcrypto).
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zumro::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// Incremental SHA-256 for streams.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Lower-case hexadecimal of bytes.
std::string HexLower(std::string_view bytes);
template <size_t N>
std::string HexLower(const std::array<uint8_t, N>& bytes) {
  return HexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// n bytes from the cryptographic random source. Aborts when the source fails:
// nothing may go on with guessable secrets.
std::string RandomBytes(size_t n);
// 2n lower-case hex characters of random.
std::string RandomHex(size_t n);

}  // namespace zumro::base
