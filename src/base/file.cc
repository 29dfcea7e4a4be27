#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zumro::base {
namespace {

// The parent of path as it is written, without the slashes that separate it
// from the last element: "a//b/" gives "a", "/a" gives "/", "a" gives "".
std::string_view ParentOf(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

Status Mkdir(std::string_view path, mode_t mode) {
  const std::string p(path);
  int rc;
  do {
    rc = ::mkdir(p.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(PathError("mkdir", path, errno));
  return {};
}

Status MkdirAll(std::string_view path, mode_t mode) {
  const std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  if (std::string_view parent = ParentOf(path); !parent.empty() && parent != "/") {
    if (Status s = MkdirAll(parent, mode); !s) return s;
  }
  Status made = Mkdir(path, mode);
  if (made) return made;
  // Made meanwhile by someone else, or a name such as "x/.." that mkdir
  // refuses although it names a folder. Anything else that appeared meanwhile
  // is in the way just as one found at the start would be.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  return made;
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(PathError("read", path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string ResolvePath(std::string_view path) {
  const std::string p(path);
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return p;
  std::string out(real);
  ::free(real);
  return out;
}

void RemoveTree(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
}

Status WriteAll(int fd, std::string_view data, std::string_view name_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name_for_errors, errno));
    }
    if (n == 0) return Fail(PathError("write", name_for_errors, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace zumro::base
