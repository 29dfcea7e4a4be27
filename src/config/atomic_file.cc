#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/slashpath.h"

namespace zumro::config {
namespace {

// The temporary file of one write; removed unless it was renamed away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  base::Status Create(const std::string& dir, const std::string& base_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = base::JoinSlashPath(dir, "." + base_name + ".tmp" + base::RandomHex(6));
      int fd;
      do {
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return {};
      }
      if (errno != EEXIST) return base::Fail(base::PathError("open", name, errno));
    }
    return base::Fail(base::PathError("open", dir + "/." + base_name + ".tmp*", EEXIST));
  }

  base::Status Write(std::string_view data) { return base::WriteAll(fd_, data, name_); }

  base::Status Chmod(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return base::Fail(base::PathError("chmod", name_, errno));
    return {};
  }

  base::Status Sync() {
    int rc;
    do {
      rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::PathError("sync", name_, errno));
    return {};
  }

  base::Status Close() {
    const int fd = fd_;
    fd_ = -1;
    // Not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) != 0) return base::Fail(base::PathError("close", name_, errno));
    return {};
  }

  base::Status RenameTo(const std::string& path) {
    if (::rename(name_.c_str(), path.c_str()) != 0) {
      return base::Fail(base::PathError("rename", name_ + " " + path, errno));
    }
    // Renamed away: nothing left to remove, and the name may be another
    // writer's by now.
    name_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace

base::Status WriteFileAtomic(std::string_view path_view, std::string_view data, mode_t mode) {
  const std::string path(path_view);
  const std::string dir = base::SlashDir(path);
  if (base::Status s = base::MkdirAll(dir, 0700); !s) return s;

  TempFile tmp;
  if (base::Status s = tmp.Create(dir, base::SlashBase(path)); !s) return s;
  if (base::Status s = tmp.Write(data); !s) return s;
  if (base::Status s = tmp.Chmod(mode); !s) return s;
  if (base::Status s = tmp.Sync(); !s) return s;
  if (base::Status s = tmp.Close(); !s) return s;
  return tmp.RenameTo(path);
}

}  // namespace zumro::config
