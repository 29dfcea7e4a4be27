#include "rclone/version_cache.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "config/atomic_file.h"
#include "rclone/daemon.h"

namespace zumro::rclone {
namespace {

// What identifies one state of a program file.
struct FileKey {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;

  friend bool operator==(const FileKey&, const FileKey&) = default;
};

std::optional<FileKey> KeyOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<uint64_t>(st.st_ino)};
}

// The cache file's entries; empty when it is missing or not what it should be.
base::Json ReadEntries(const std::string& cache_file) {
  auto text = base::ReadFile(cache_file);
  if (!text) return base::Json::object();
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return base::Json::object();
  return std::move(*parsed);
}

std::optional<std::string> Remembered(const base::Json& entries, const std::string& path,
                                      const FileKey& key) {
  auto it = entries.find(path);
  if (it == entries.end() || !it->is_object()) return std::nullopt;
  FileKey seen;
  std::string version;
  base::JsonReader r(*it);
  if (!r.Read("size", seen.size)
           .Read("mtime_ns", seen.mtime_ns)
           .Read("inode", seen.inode)
           .Read("version", version)
           .status()) {
    return std::nullopt;
  }
  if (seen != key || version.empty()) return std::nullopt;
  return version;
}

void Remember(const std::string& cache_file, const std::string& path, const FileKey& key,
              const std::string& version) {
  base::Json entries = ReadEntries(cache_file);
  entries.erase(path);
  // Entries keep the order they were written in: the first is the oldest.
  while (entries.size() >= kVersionCacheEntries) entries.erase(entries.begin());
  entries[path] = {
      {"size", key.size}, {"mtime_ns", key.mtime_ns}, {"inode", key.inode}, {"version", version}};
  auto text = base::EncodeJson(entries);
  if (!text) return;
  (void)config::WriteFileAtomic(cache_file, *text + "\n", 0600);
}

}  // namespace

base::Result<std::string> CachedBinaryVersion(const base::Context& ctx, const std::string& path,
                                              const std::string& cache_file) {
  if (cache_file.empty()) return BinaryVersion(ctx, path);
  // Taken before the program runs: a file replaced while it answers does not
  // match the entry written for it.
  const std::optional<FileKey> key = KeyOf(path);
  if (key) {
    if (auto version = Remembered(ReadEntries(cache_file), path, *key)) return *version;
  }
  auto version = BinaryVersion(ctx, path);
  if (version && key) Remember(cache_file, path, *key, *version);
  return version;
}

}  // namespace zumro::rclone
