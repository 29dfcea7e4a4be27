#include "update/signature.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "update/key_check.h"

namespace zumro::update {
namespace {

// The value of a Base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Error IllegalAt(size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

base::Result<std::string> DecodeBase64(std::string_view text) {
  // The characters that count, each with its place in text for errors.
  struct Char {
    char c;
    size_t at;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Char quad[4];
  size_t n = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (padding > 0 && c != '=') return base::Fail(IllegalAt(i));
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (n < 2) return base::Fail(IllegalAt(i));
      ++padding;
    } else if (Base64Value(c) < 0) {
      return base::Fail(IllegalAt(i));
    }
    quad[n++] = {c, i};
    if (n < 4) continue;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      v = v << 6 | static_cast<uint32_t>(quad[k].c == '=' ? 0 : Base64Value(quad[k].c));
    }
    out.push_back(static_cast<char>(v >> 16));
    if (padding < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xff));
    n = 0;
    if (padding > 0) {
      // Nothing but line ends may follow the padding.
      for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') return base::Fail(IllegalAt(j));
      }
      return out;
    }
  }
  if (padding > 0) return base::Fail(IllegalAt(quad[2].at));
  if (n != 0) return base::Fail(IllegalAt(text.size()));
  return out;
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view sig) {
  if (sig.size() != 64) return false;
  // OpenSSL takes keys of small order, for which forgeries verify.
  if (!SigningKeyProblem(key).empty()) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace zumro::update
