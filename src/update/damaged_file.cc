/*
 * Sets a file aside under a numbered name beside it, either by moving it or by writing a copy of
 * its text. Both ways walk the names of DamagedName from 0 and let the kernel refuse a taken one
 * with EEXIST, so no gap lies between testing a name and claiming it. FirstDamaged walks the same
 * order and reports the lowest name in use.
 */
#include "update/damaged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace zumro::update {
namespace {

constexpr int kMaxKept = 100;

std::string DamagedName(std::string_view path, int n) {
  std::string name = std::string(path) + std::string(kDamagedSuffix);
  if (n > 0) name += "." + std::to_string(n);
  return name;
}

}  // namespace

base::Status KeepDamaged(std::string_view path) {
  const std::string from(path);
  for (int n = 0; n < kMaxKept; ++n) {
    const std::string to = DamagedName(path, n);
    // A hard link never replaces what is there; then the old name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // If this fails, both names still lead to the same file, so its content is not lost.
      if (::unlink(from.c_str()) != 0) return base::Fail(base::PathError("unlink", from, errno));
      return {};
    }
    if (errno != EEXIST) return base::Fail(base::PathError("link", from + " " + to, errno));
  }
  return base::Fail(base::PathError("link", from, EEXIST));
}

base::Status KeepDamagedCopy(std::string_view path, std::string_view text) {
  for (int n = 0; n < kMaxKept; ++n) {
    const std::string to = DamagedName(path, n);
    int fd;
    do {
      fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return base::Fail(base::PathError("open", to, errno));
    base::Status st = base::WriteAll(fd, text, to);
    if (::close(fd) != 0 && st) st = base::Fail(base::PathError("close", to, errno));
    // A copy that failed is removed, which also frees its name for a later try.
    if (!st) ::unlink(to.c_str());
    return st;
  }
  return base::Fail(base::PathError("open", DamagedName(path, 0), EEXIST));
}

std::string FirstDamaged(std::string_view path) {
  for (int n = 0; n < kMaxKept; ++n) {
    const std::string name = DamagedName(path, n);
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) return name;
  }
  return "";
}

}  // namespace zumro::update
