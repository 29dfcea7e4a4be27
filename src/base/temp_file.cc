/*
 * Creates a file under an unused random name and owns both its descriptor and its name. path_
 * decides the cleanup: while it is set, the destructor unlinks that name, and a move, a successful
 * rename or ForgetName empties it. Callers write, sync and close before RenameTo.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/slashpath.h"

namespace zumro::base {

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view prefix) {
  const std::string stem = JoinSlashPath(dir, prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem + RandomHex(6);
    int fd;
    do {
      // O_EXCL makes a taken name fail with EEXIST, the one error that leads to another attempt
      // with new letters.
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return Fail(PathError("open", name, errno));
  }
  return Fail(PathError("open", stem + "*", EEXIST));
}

// Empties the source's path so that its destructor does not remove the file that now belongs to
// this object.
TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, std::string())) {}

TempFile::~TempFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::Write(std::string_view data) { return WriteAll(fd_.Get(), data, path_); }

Status TempFile::Sync() {
  int rc;
  do {
    rc = ::fsync(fd_.Get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("sync", path_, errno));
  return {};
}

Status TempFile::Close() {
  // Release empties fd_ even when the close fails, so a second call succeeds without doing
  // anything.
  if (!fd_) return {};
  // Not retried on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd_.Release()) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
  return {};
}

Status TempFile::RenameTo(std::string_view target) {
  const std::string to(target);
  if (::rename(path_.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", path_ + " " + to, errno));
  }
  // Renamed away: nothing left to remove, and the name may be another
  // writer's by now.
  path_.clear();
  return {};
}

}  // namespace zumro::base
