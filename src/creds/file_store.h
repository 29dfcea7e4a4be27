// The credential store of a computer without a usable keyring:
// "credentials.json" in the configuration root, owner-only.
//
// The file holds one compact JSON object mapping each key to its value, both
// strings. It exists only while it holds a key: deleting the last key removes
// it, and a missing file reads as an empty store. Every write replaces it
// whole through WriteFileAtomic with mode 0600, so it holds either the old or
// the new entries. A file that is not a JSON object of strings fails every
// operation with "parse <path>: <cause>" and is never overwritten: the user
// repairs or removes it.
//
// Writers are serialised across threads and processes by an advisory lock on
// "<path>.lock" beside the file, held while the file is read, changed and
// replaced; so two programs that set different keys at once both keep
// theirs. The lock file stays in place (locking the data file itself would
// not hold: every write renames a new file over it).
//
// Thread-safe: any thread may call; one value's operations run one at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "creds/store.h"

namespace zumro::creds {

class File final : public Store {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}

  base::Status Delete(const std::string& key) override;
  base::Result<base::Secret> Get(const std::string& key) override;
  std::string Kind() const override { return std::string(kKindFile); }
  base::Status Set(const std::string& key, const base::Secret& value) override;

  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace zumro::creds
