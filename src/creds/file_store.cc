#include "creds/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "base/slashpath.h"
#include "config/atomic_file.h"

namespace zumro::creds {
namespace {

using Entries = std::map<std::string, std::string>;

base::Result<Entries> Decode(std::string_view text) {
  base::Result<base::Json> v = base::ParseJson(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) {
    return base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(*v)) +
                      " into an object of strings");
  }
  Entries entries;
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) {
      std::string quoted;
      base::AppendJsonString(quoted, key);
      return base::Fail("cannot unmarshal " + std::string(base::JsonTypeName(value)) +
                        " into the string of " + quoted);
    }
    entries[key] = value.get<std::string>();
  }
  return entries;
}

// The entries in the file; none when it does not exist.
base::Result<Entries> Load(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return Entries{};
    return base::Fail(data.error());
  }
  base::Result<Entries> entries = Decode(*data);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "parse " + path));
  return entries;
}

// Writes the entries, or removes the file when none is left.
base::Status Save(const std::string& path, const Entries& entries) {
  if (entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("remove", path, errno));
    }
    return {};
  }
  base::Json obj = base::Json::object();
  for (const auto& [key, value] : entries) obj[key] = value;
  base::Result<std::string> text = base::EncodeJson(obj);
  if (!text) return base::Fail(text.error());
  return config::WriteFileAtomic(path, *text, 0600);
}

// The exclusive lock of the writers of one credentials file, held on
// "<path>.lock" until the value is destroyed.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Closing the descriptor releases the lock.
  ~WriterLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Acquire(const std::string& path) {
    if (base::Status st = base::MkdirAll(base::SlashDir(path), 0700); !st) return st;
    const std::string lock_path = path + ".lock";
    int fd;
    do {
      fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(base::PathError("open", lock_path, errno));
    fd_ = fd;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::PathError("lock", lock_path, errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

base::Result<base::Secret> File::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  // Readers need no file lock: the file is only ever replaced whole.
  base::Result<Entries> entries = Load(path_);
  if (!entries) return base::Fail(entries.error());
  auto it = entries->find(key);
  if (it == entries->end()) return base::Fail(kErrNoSavedPassword);
  return base::Secret(it->second);
}

base::Status File::Set(const std::string& key, const base::Secret& value) {
  std::lock_guard lock(mu_);
  WriterLock writer;
  if (base::Status st = writer.Acquire(path_); !st) return st;
  // Read under the lock, so that what another writer stored meanwhile stays.
  base::Result<Entries> entries = Load(path_);
  if (!entries) return base::Fail(entries.error());
  (*entries)[key] = value.Reveal();
  return Save(path_, *entries);
}

base::Status File::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  // A key that is not there needs no change, no lock and no folder.
  base::Result<Entries> before = Load(path_);
  if (!before) return base::Fail(before.error());
  if (!before->contains(key)) return {};

  WriterLock writer;
  if (base::Status st = writer.Acquire(path_); !st) return st;
  base::Result<Entries> entries = Load(path_);
  if (!entries) return base::Fail(entries.error());
  if (entries->erase(key) == 0) return {};
  return Save(path_, *entries);
}

}  // namespace zumro::creds
