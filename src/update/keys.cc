// The release-signing keys this build was given (see CMakeLists.txt).
#include <algorithm>
#include <string>

#include "base/text.h"
#include "update/checker.h"
#include "update/key_check.h"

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
  return ParsePublicKeys(ZUMRO_RELEASE_PUBLIC_KEY, ZUMRO_RELEASE_EXTRA_KEYS);
}

}  // namespace zumro::update
