#include "rclone/dirty_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.h"
#include "rclone/vfs_cache.h"

namespace zumro::rclone {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder but "." and "..", in byte order.
base::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::PathError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The record of one file, when it marks the file dirty.
void ReadMeta(const std::string& path, const std::string& name, std::vector<QueueItem>& out) {
  auto meta = ReadCacheMeta(path);
  if (!meta || !meta->dirty) return;
  out.push_back(QueueItem{.name = name, .size = meta->size.value_or(0)});
}

class Walker {
 public:
  explicit Walker(std::vector<QueueItem>& out) : out_(out) {}

  // Visits path (named rel below the root, "" for the root itself).
  base::Status Visit(const std::string& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::Fail(base::PathError("lstat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (rel.empty()) return {};  // a root that is no folder holds nothing
      // Links are followed; fifos, sockets and devices are no metadata (and
      // reading a fifo would never end).
      if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return {};
      if (S_ISREG(st.st_mode)) ReadMeta(path, rel, out_);
      return {};
    }
    auto names = ReadNames(path);
    if (!names) {
      if (base::IsNotExist(names.error())) return {};
      return base::Fail(names.error());
    }
    for (const std::string& name : *names) {
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (auto s = Visit(path + "/" + name, child_rel); !s) return s;
    }
    return {};
  }

 private:
  std::vector<QueueItem>& out_;
};

}  // namespace

DirtyFilesResult DirtyFiles(std::string_view cache_dir) {
  DirtyFilesResult result;
  std::string root(cache_dir);
  if (!root.empty() && root.back() != '/') root += '/';
  root += "vfsMeta";
  result.status = Walker(result.items).Visit(root, "");
  return result;
}

}  // namespace zumro::rclone
