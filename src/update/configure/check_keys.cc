// Run by CMake at configure time (see ../CMakeLists.txt) with the release
// signing keys the build is given, one argument each: prints one line
// "refused <key> (<why>)" for every key that decodes to 32 bytes but that
// SigningKeyProblem refuses, then "usable <n>". Keys that do not decode are
// not named: the program skips them too.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "update/key_check.h"

namespace {

std::string Trim(std::string s) {
  const char* space = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// 32 bytes from 44 characters of padded standard Base64 ("=" once at the end).
bool Decode(const std::string& text, std::array<uint8_t, 32>& out) {
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  unsigned char buf[33];
  if (EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) {
    return false;
  }
  std::memcpy(out.data(), buf, 32);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int usable = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string text = Trim(argv[i]);
    std::array<uint8_t, 32> key{};
    if (!Decode(text, key)) continue;
    const std::string_view why = zumro::update::SigningKeyProblem(key);
    if (why.empty()) {
      ++usable;
    } else {
      std::printf("refused %s (%.*s)\n", text.c_str(), static_cast<int>(why.size()), why.data());
    }
  }
  std::printf("usable %d\n", usable);
  return 0;
}
