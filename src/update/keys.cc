// The release-signing keys this build was given (see CMakeLists.txt).
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "update/checker.h"
#include "update/key_check.h"
#include "version/endpoints.h"

#ifndef ZUMRO_RELEASE_PUBLIC_KEY
#define ZUMRO_RELEASE_PUBLIC_KEY ""
#endif
#ifndef ZUMRO_RELEASE_EXTRA_KEYS
#define ZUMRO_RELEASE_EXTRA_KEYS ""
#endif

namespace zumro::update {
namespace {

void AddKey(std::string_view text, std::vector<PublicKey>& keys) {
  base::Result<std::string> raw = DecodeBase64(base::TrimSpace(text));
  if (!raw || raw->size() != PublicKey{}.size()) return;
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  // A small-order or malformed point would verify forged signatures.
  if (!SigningKeyProblem(key).empty()) return;
  keys.push_back(key);
}

}  // namespace

std::vector<PublicKey> ParsePublicKeys(std::string_view built_in, std::string_view extra_list) {
  std::vector<PublicKey> keys;
  AddKey(built_in, keys);
  while (!extra_list.empty()) {
    size_t comma = extra_list.find(',');
    AddKey(extra_list.substr(0, comma), keys);
    if (comma == std::string_view::npos) break;
    extra_list.remove_prefix(comma + 1);
  }
  return keys;
}

std::vector<PublicKey> PublicKeys() {
  std::vector<PublicKey> keys = ParsePublicKeys(ZUMRO_RELEASE_PUBLIC_KEY, ZUMRO_RELEASE_EXTRA_KEYS);
  // A development build also trusts the keys its end-to-end tests make, as
  // it takes their service addresses; a release build never reads this.
  if (version::DevEndpoints()) {
    if (const char* extra = std::getenv("ROVEREVODO_DEV_RELEASE_KEYS")) {
      for (const PublicKey& k : ParsePublicKeys("", extra)) keys.push_back(k);
    }
  }
  return keys;
}

}  // namespace zumro::update
