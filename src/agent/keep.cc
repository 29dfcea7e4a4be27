#include "agent/keep.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <string_view>
#include <vector>

#include "agent/mount_folder.h"
#include "base/file.h"
#include "base/unique_fd.h"
#include "rclone/vfs_cache.h"

namespace zumro::agent {
namespace {

namespace fs = std::filesystem;

// Folders the walk leaves out: rclone's trash and segment folders anywhere,
// the thumbnail cache only in the drive's root.
bool Skipped(std::string_view name, bool in_drive_root) {
  return name == ".zumro-trash" || name == ".file-segments" ||
         (in_drive_root && name == ".thumbnails");
}

// The names in a folder in byte order, or the error of opening or reading it.
base::Result<std::vector<std::string>> Names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

class Walk {
 public:
  Walk(const base::Context& ctx, std::string drive_root, const KeepReader& read)
      : ctx_(ctx), drive_root_(std::move(drive_root)), read_(read) {}

  // Visits the entry at path (already looked up with lstat as st); false
  // once ctx has ended.
  bool Visit(const std::string& path, const struct stat& st) {
    if (auto err = ctx_.Err()) {
      Note(*err);
      stopped_ = true;
      return false;
    }
    if (S_ISDIR(st.st_mode)) return Folder(path);
    if (!S_ISREG(st.st_mode)) return true;  // links, devices, pipes, sockets
    out_.result.files += 1;
    out_.result.bytes += st.st_size;
    if (auto got = read_(path, st.st_size); got) {
      out_.result.local_files += 1;
    } else {
      Note(base::Wrap(got.error(), Relative(path)));
    }
    return true;
  }

  KeepOutcome Finish() {
    if (stopped_) out_.status = base::Fail(*ctx_.Err());
    return std::move(out_);
  }

  void Note(const base::Error& err) {
    if (!first_) first_ = err;
    if (out_.status) out_.status = base::Fail(*first_);
  }

  KeepResult& result() { return out_.result; }

 private:
  bool Folder(const std::string& path) {
    auto names = Names(path);
    if (!names) {
      Note(names.error());
      return true;
    }
    const bool in_drive_root = path == drive_root_;
    for (const std::string& name : *names) {
      const std::string child = path == "/" ? "/" + name : path + "/" + name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        // Vanished since the listing, or cannot be looked at.
        if (auto err = ctx_.Err()) {
          Note(*err);
          stopped_ = true;
          return false;
        }
        Note(base::PathError("lstat", child, errno));
        continue;
      }
      if (S_ISDIR(st.st_mode) && Skipped(name, in_drive_root)) continue;
      if (!Visit(child, st)) return false;
    }
    return true;
  }

  std::string Relative(const std::string& path) const {
    std::string_view p = path;
    if (p.starts_with(drive_root_)) {
      p.remove_prefix(drive_root_.size());
      while (p.starts_with('/')) p.remove_prefix(1);
    }
    return std::string(p);
  }

  const base::Context& ctx_;
  const std::string drive_root_;
  const KeepReader& read_;
  KeepOutcome out_;
  std::optional<base::Error> first_;
  bool stopped_ = false;
};

}  // namespace

std::string LocalPath(const std::string& location, const std::string& path) {
  std::string base = location;
  if (IsDriveLetter(base)) base += "\\";
  return fs::path(base).append(path).lexically_normal().string();
}

base::Result<bool> LookupLocal(const std::string& location, const std::string& path) {
  if (location.empty()) return base::Fail(kErrDriveNotRunning);
  const std::string local = LocalPath(location, path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return base::Fail(base::PathError("stat", local, errno));
  return S_ISDIR(st.st_mode);
}

KeepOutcome KeepTree(const base::Context& ctx, const std::string& location, const std::string& path,
                     const KeepReader& read) {
  if (location.empty()) return {{}, base::Fail(kErrDriveNotRunning)};
  std::string drive_root = LocalPath(location, "");
  while (drive_root.size() > 1 && drive_root.ends_with('/')) drive_root.pop_back();
  std::string root = LocalPath(location, path);
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return {{}, base::Fail(base::PathError("stat", root, errno))};
  Walk walk(ctx, drive_root, read);
  walk.result().folder = S_ISDIR(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    walk.Visit(root, st);
  } else {
    // The root itself is looked at without following a link, like every
    // other entry of the walk.
    struct stat own {};
    if (::lstat(root.c_str(), &own) != 0) {
      walk.Note(base::PathError("lstat", root, errno));
    } else {
      walk.Visit(root, own);
    }
  }
  return walk.Finish();
}

base::Status ReadThrough(const base::Context& ctx, const std::string& local_path, int64_t size,
                         const std::string& meta_file) {
  const base::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return base::Fail(base::PathError("open", local_path, errno));
  const int fd = file.Get();
  if (!meta_file.empty() && rclone::VfsCachedWhole(meta_file, size)) {
    // rclone tests its cached copy against the storage at the first read
    // of a handle, not at its open: one byte makes it do so now, while the
    // storage answers, and it keeps what it learns (the MD5 of an object
    // it has just listed) for the reads that come offline. A copy found
    // stale is dropped with its metadata: then the file is read anew.
    char byte = 0;
    ssize_t n;
    do {
      n = ::pread(fd, &byte, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::PathError("read", local_path, errno));
    if (rclone::VfsCachedWhole(meta_file, size)) return {};
  }

  std::array<char, 8192> block;
  int64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", local_path, errno));
    }
    if (n == 0) break;
    total += n;
  }
  if (total != size) return base::Fail(fmt::format("read {} of {} bytes", total, size));
  return {};
}

}  // namespace zumro::agent
