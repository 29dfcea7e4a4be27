/*
 * Gives an installation a lasting identifier and decides from it whether a release applies.
 * InstallID reads or creates the identifier, Bucket turns it and a seed into a number, and
 * Manifest::InRollout compares that number with the clamped percentage. Nothing is cached here:
 * the identifier persists only in its file.
 */
#include "update/rollout.h"

#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/slashpath.h"
#include "base/text.h"
#include "config/atomic_file.h"
#include "update/manifest.h"

namespace zumro::update {
namespace {

constexpr std::string_view kInstallIDFile = "install-id";

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<std::string> InstallID(std::string_view folder) {
  const std::string path = base::JoinSlashPath(folder, kInstallIDFile);
  base::Result<std::string> text = base::ReadFile(path);
  if (text) {
    std::string_view id = base::TrimSpace(*text);
    // IsHex accepts an empty string, so the length test is needed as well. Text that fails either
    // test falls through and is overwritten by a new identifier.
    if (id.size() == 32 && IsHex(id)) return std::string(id);
  } else if (!base::IsNotExist(text.error())) {
    return base::Fail(text.error());
  }
  std::string id = base::RandomHex(16);
  if (base::Status st = base::MkdirAll(folder, 0700); !st) return base::Fail(st.error());
  if (base::Status st = config::WriteFileAtomic(path, id + "\n", 0600); !st) {
    return base::Fail(st.error());
  }
  return id;
}

int Bucket(std::string_view seed, std::string_view install_id) {
  std::string input;
  input.reserve(seed.size() + 1 + install_id.size());
  input.append(seed);
  // The zero byte separates the parts: seed "ab" with "c" and seed "a" with "bc" would otherwise
  // hash alike.
  input.push_back('\0');
  input.append(install_id);
  const base::Sha256Digest d = base::Sha256(input);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return static_cast<int>(v % 100);
}

int Manifest::RolloutPercent() const {
  if (!rollout) return 100;
  // Clamping happens on the 64-bit value, so the cast to int below cannot lose digits.
  if (*rollout < 0) return 0;
  if (*rollout > 100) return 100;
  return static_cast<int>(*rollout);
}

bool Manifest::InRollout(std::string_view install_id) const {
  const int p = RolloutPercent();
  // Tested before the identifier, so a full release also reaches an installation whose identifier
  // is empty.
  if (p >= 100) return true;
  if (p <= 0 || install_id.empty()) return false;
  const std::string_view seed = rollout_salt.empty() ? std::string_view(version) : rollout_salt;
  // At 25 percent, bucket 24 is in and bucket 25 is out.
  return Bucket(seed, install_id) < p;
}

}  // namespace zumro::update
