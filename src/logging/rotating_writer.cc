/*
 * Appends records to the live file and hands full files to a background thread for pruning and
 * compression. Write opens or rotates as needed under mu_, and each rotation or opening calls
 * RequestMill, which starts MillLoop or tells a running one to go round again. mill_mu_ guards
 * only the flags and the thread handle. It may be taken while mu_ is held, but the background
 * thread never takes mu_, so the two cannot deadlock. Backups are not remembered in memory: Mill
 * finds them by name in the folder, including those left by an earlier run.
 */
#include "logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/file.h"
#include "logging/record.h"

namespace zumro::logging {
namespace {

constexpr std::string_view kGz = ".gz";

// lstat does not follow links, so a dangling symbolic link counts as a taken name too.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// "2026-12-18T19-30-00.123": digits where the layout has them.
bool IsStamp(std::string_view s) {
  // A 0 stands for any digit and the other characters must match exactly. Only the shape is
  // checked, not whether the month or hour exists.
  constexpr std::string_view kLayout = "0000-00-00T00-00-00.000";
  if (s.size() != kLayout.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kLayout[i] == '0' ? !digit : s[i] != kLayout[i]) return false;
  }
  return true;
}

// Writes src gzip-compressed to dst through a temporary file, so that dst
// only ever appears complete and flushed; then removes src.
base::Status Compress(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", src, errno));
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return base::Fail(base::PathError("stat", src, e));
  }
  // This name ends in neither the log's extension nor .gz, and what precedes it is no bare stamp,
  // so Mill ignores a leftover. O_TRUNC below lets the next attempt reuse it.
  const std::string tmp = dst + ".tmp";
  mode_t mode = st.st_mode & 07777;
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    close(in);
    return base::Fail(base::PathError("open", tmp, e));
  }
  // open applies the umask, and a leftover temporary file keeps its old mode, so the mode is set
  // explicitly.
  fchmod(out, mode);

  z_stream z{};
  // 15 window bits, +16 for a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    close(in);
    close(out);
    unlink(tmp.c_str());
    return base::Fail("compress " + src + ": zlib initialisation failed");
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  base::Status status;
  int flush = Z_NO_FLUSH;
  // An empty read marks the end and switches to Z_FINISH, which makes zlib write out what it holds
  // and the trailer. A 100 KiB file can thus take three rounds: 64 KiB, 36 KiB and 0 bytes. An
  // interrupted read leaves flush unchanged and simply tries again.
  while (status && flush != Z_FINISH) {
    ssize_t n = read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = base::Fail(base::PathError("read", src, errno));
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean more is waiting, so deflate runs again until it leaves room.
    // By then it has also consumed the input, and ibuf can be refilled.
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        status = base::Fail("compress " + src + ": zlib stream error");
        break;
      }
      size_t have = obuf.size() - z.avail_out;
      status = base::WriteAll(out, {reinterpret_cast<const char*>(obuf.data()), have}, tmp);
    } while (status && z.avail_out == 0);
  }
  deflateEnd(&z);
  close(in);
  // The data must reach the disk before the rename, or a crash could leave an incomplete file
  // under the final name. Later steps keep the first error, but out is closed in either case.
  if (status && fsync(out) != 0) status = base::Fail(base::PathError("fsync", tmp, errno));
  if (close(out) != 0 && status) status = base::Fail(base::PathError("close", tmp, errno));
  if (status && rename(tmp.c_str(), dst.c_str()) != 0) {
    status = base::Fail(base::PathError("rename", tmp, errno));
  }
  if (!status) {
    unlink(tmp.c_str());
    return status;
  }
  // A source that is already gone is the wanted result. If removal fails, both forms remain and a
  // later Mill pass deletes the plain one.
  if (unlink(src.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", src, errno));
  }
  return {};
}

}  // namespace

// Splits the path without touching the disk: "logs/app.log" gives "logs", "app" and ".log", while
// a bare "app" gives ".", "app" and no extension. Only the last dot counts.
RotatingWriter::RotatingWriter(std::string path, RotatingOptions options, base::Clock& clock)
    : path_(std::move(path)), options_(options), clock_(clock) {
  size_t slash = path_.rfind('/');
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  size_t dot = name.rfind('.');
  stem_ = dot == std::string::npos ? name : name.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
}

// Close waits for the background thread, which uses this object's members, before they are
// destroyed.
RotatingWriter::~RotatingWriter() { (void)Close(); }

base::Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Checked before anything is opened, so an oversized record neither creates nor rotates a file.
  if (static_cast<int64_t>(data.size()) > options_.max_size) {
    return base::Fail(fmt::format("write {}: {} bytes exceed the largest log file size of {}",
                                  path_, data.size(), options_.max_size));
  }
  // The size of an unopened file is not known yet, so that branch checks for room itself. A failed
  // rotation leaves fd_ at -1, and the next write comes back through here.
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
  } else if (size_ + static_cast<int64_t>(data.size()) > options_.max_size) {
    if (auto st = Rotate(); !st) return st;
  }
  base::Status st = base::WriteAll(fd_, data, path_);
  // Counted even when cut short: the bytes that made it are in the file.
  size_ += static_cast<int64_t>(data.size());
  return st;
}

base::Status RotatingWriter::Close() {
  base::Status status;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && close(fd_) != 0) status = base::Fail(base::PathError("close", path_, errno));
    fd_ = -1;
  }
  // mu_ is already released, so writers are not held up by the wait. A second Close finds no
  // descriptor and an empty thread handle and does nothing.
  std::jthread done;
  {
    std::unique_lock lock(mill_mu_);
    mill_idle_.wait(lock, [&] { return !mill_running_; });
    done = std::move(mill_thread_);
  }
  return status;  // done joins the finished thread
}

base::Status RotatingWriter::OpenExistingOrNew(size_t incoming) {
  RequestMill();
  // Without O_CREAT a missing file shows up as ENOENT, and OpenNew can then create the folder and
  // set the mode.
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OpenNew(0600);
    return base::Fail(base::PathError("open", path_, errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::PathError("stat", path_, e));
  }
  fd_ = fd;
  size_ = st.st_size;
  if (size_ + static_cast<int64_t>(incoming) > options_.max_size) return Rotate();
  return {};
}

// Callers must have closed the previous descriptor, since fd_ is overwritten here.
base::Status RotatingWriter::OpenNew(unsigned mode) {
  if (auto st = base::MkdirAll(dir_, 0700); !st) return st;
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path_, errno));
  fchmod(fd, mode);  // exactly the mode, whatever the umask
  fd_ = fd;
  size_ = 0;
  return {};
}

base::Status RotatingWriter::Rotate() {
  unsigned mode = 0600;
  struct stat st;
  // Read before the rename, after which the path no longer leads to the old file.
  if (stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  base::Time t = clock_.Now();
  std::string backup = BackupName(t);
  // The .gz form counts as taken too: Mill would see a new plain backup beside an older .gz of the
  // same stamp as a leftover and delete it. One millisecond is the smallest step the name can
  // show.
  while (Exists(backup) || Exists(backup + std::string(kGz))) {
    t = t.Add(std::chrono::milliseconds(1));
    backup = BackupName(t);
  }
  // A live file removed by someone else leaves nothing to move, and a new one is started.
  if (rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("rename", path_, errno));
  }
  base::Status opened = OpenNew(mode);
  RequestMill();
  return opened;
}

// The fixed-width stamp makes text order equal time order. IsStamp and the scan in Mill rely on
// this layout, so they must change together.
std::string RotatingWriter::BackupName(base::Time t) const {
  return fmt::format("{}/{}-{}{}", dir_, stem_, FormatUTCMillis(t, '-'), ext_);
}

void RotatingWriter::RequestMill() {
  if (options_.max_backups <= 0 && !options_.compress) return;
  // Joining below while holding the lock cannot block: the old thread cleared mill_running_ under
  // this lock and does not take it again.
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  if (mill_running_) return;
  // The previous thread, if any, has finished its work and is returning.
  if (mill_thread_.joinable()) mill_thread_.join();
  mill_running_ = true;
  mill_thread_ = std::jthread([this] { MillLoop(); });
}

void RotatingWriter::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (mill_pending_) {
    // Cleared before the work, so a request arriving during Mill causes another pass. The lock is
    // released meanwhile because RequestMill runs inside Write, which would otherwise wait for
    // compression.
    mill_pending_ = false;
    lock.unlock();
    Mill();
    lock.lock();
  }
  mill_running_ = false;
  mill_idle_.notify_all();
}

void RotatingWriter::Mill() {
  struct Backup {
    bool plain = false;
    bool gz = false;
  };
  // Backups of this log by their time text; the text sorts by time.
  std::map<std::string, Backup, std::greater<>> backups;
  const std::string prefix = stem_ + "-";
  const std::string gz_ext = ext_ + std::string(kGz);
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    // The compressed form is tested first because an empty ext_ matches the end of any name, .gz
    // files included.
    bool gz = name.ends_with(gz_ext);
    if (gz) {
      name.remove_suffix(gz_ext.size());
    } else if (name.ends_with(ext_)) {
      name.remove_suffix(ext_.size());
    } else {
      continue;
    }
    if (!IsStamp(name)) continue;
    // Both forms of one backup share an entry and count once towards max_backups.
    Backup& b = backups[std::string(name)];
    (gz ? b.gz : b.plain) = true;
  }
  closedir(d);

  int kept = 0;
  // Newest first: with six stamps and max_backups at 5, the sixth and oldest is removed. Both
  // names are tried, and a form that does not exist is no problem.
  for (const auto& [stamp, b] : backups) {
    std::string plain = fmt::format("{}/{}{}{}", dir_, prefix, stamp, ext_);
    std::string gz = plain + std::string(kGz);
    if (options_.max_backups > 0 && kept >= options_.max_backups) {
      unlink(plain.c_str());
      unlink(gz.c_str());
      continue;
    }
    ++kept;
    if (!b.plain || !options_.compress) continue;
    if (b.gz) {
      // A complete .gz is only ever renamed into place: the plain copy is left over.
      unlink(plain.c_str());
    } else {
      // Nobody to tell when this fails: the backup stays uncompressed and
      // the next rotation tries again.
      (void)Compress(plain, gz);
    }
  }
}

}  // namespace zumro::logging
