#include "rclone/log_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sync.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace zumro::rclone {
namespace {

// Bytes read from the log at a time.
constexpr size_t kReadBuffer = 64 * 1024;

// rclone's level words, and the width they are padded to.
constexpr std::array<std::string_view, 8> kLevels = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                                     "WARNING",   "NOTICE", "INFO",     "DEBUG"};
constexpr size_t kLevelWidth = 6;

// "YYYY/MM/DD HH:MM:SS ": 'd' stands for a digit.
constexpr std::string_view kStampShape = "dddd/dd/dd dd:dd:dd ";

constexpr std::string_view kCanceled = ": vfs cache: upload canceled";
constexpr std::string_view kDeleted = ": vfs cache: removed cache file as file deleted";
constexpr std::string_view kRenamed = ": vfs cache: renamed in cache to ";

constexpr std::array<std::string_view, 4> kRefusedUpload = {"failed to copy", "failed to upload",
                                                            "failed to transfer", "put failed"};
constexpr std::array<std::string_view, 4> kNoRoom = {"too large object", "exceeds quota",
                                                     "quota exceeded", "request entity too large"};

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <size_t N>
bool ContainsAny(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [s](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

int64_t ReadLogFrom(const std::string& path, int64_t offset,
                    const std::function<void(std::string_view line)>& handle) {
  int raw_fd;
  do {
    raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return offset == kNoOffset ? 0 : offset;
  base::UniqueFd fd(raw_fd);

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return offset;
  const int64_t size = st.st_size;
  if (offset == kNoOffset) return size;

  // A log shorter than where we were is a new one.
  int64_t pos = size < offset ? 0 : offset;
  if (::lseek(fd.Get(), pos, SEEK_SET) < 0) return pos;

  std::string buf(kReadBuffer, '\0');
  // The line being read: its bytes (while it fits kMaxLogLine) and its length.
  std::string line;
  size_t line_len = 0;
  bool overlong = false;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd.Get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // The end of the file, or a failure: whatever part of a line was read
    // waits for the next look.
    if (n <= 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t at = 0;
    while (at < chunk.size()) {
      const size_t nl = chunk.find('\n', at);
      const size_t end = nl == std::string_view::npos ? chunk.size() : nl + 1;
      const std::string_view piece = chunk.substr(at, end - at);
      line_len += piece.size();
      if (!overlong && line_len > kMaxLogLine) {
        overlong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!overlong) line.append(piece);
      at = end;
      if (nl == std::string_view::npos) continue;
      if (!overlong) handle(line);
      pos += static_cast<int64_t>(line_len);
      line.clear();
      line_len = 0;
      overlong = false;
    }
  }
  return pos;
}

std::optional<LogLine> Message(std::string_view line) {
  line = TrimLineEnd(line);
  if (line.size() < kStampShape.size()) return std::nullopt;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    const char c = line[i];
    if (kStampShape[i] == 'd' ? (c < '0' || c > '9') : c != kStampShape[i]) return std::nullopt;
  }
  const std::string_view rest = line.substr(kStampShape.size());
  for (std::string_view level : kLevels) {
    if (!rest.starts_with(level)) continue;
    const size_t width = std::max(level.size(), kLevelWidth);
    if (rest.size() < width + 2) return std::nullopt;
    for (size_t i = level.size(); i < width; ++i) {
      if (rest[i] != ' ') return std::nullopt;
    }
    if (rest.substr(width, 2) != ": ") return std::nullopt;
    return LogLine{.level = rest.substr(0, level.size()), .message = rest.substr(width + 2)};
  }
  return std::nullopt;
}

std::optional<CancelEvent> CancelParser::Line(std::string_view raw) {
  const std::optional<LogLine> line = Message(raw);
  if (!line) return std::nullopt;
  const std::string_view msg = line->message;
  const base::Time now = clock_.Now();

  if (msg.ends_with(kCanceled)) {
    const std::string_view path = msg.substr(0, msg.size() - kCanceled.size());
    if (path.empty()) return std::nullopt;
    std::erase_if(pending_,
                  [&](const auto& entry) { return now.Sub(entry.second) > kCancelWindow; });
    pending_.insert_or_assign(std::string(path), now);
    return std::nullopt;
  }
  if (msg.ends_with(kDeleted)) {
    std::string path(msg.substr(0, msg.size() - kDeleted.size()));
    if (!Take(path, now)) return std::nullopt;
    return CancelEvent{.path = std::move(path), .new_path = "", .at = now};
  }
  if (const size_t at = msg.find(kRenamed); at != std::string_view::npos) {
    std::string old_path(msg.substr(0, at));
    base::Result<std::string> new_path = base::Unquote(msg.substr(at + kRenamed.size()));
    if (!new_path || *new_path == old_path) return std::nullopt;
    if (!Take(old_path, now)) return std::nullopt;
    return CancelEvent{.path = std::move(old_path), .new_path = std::move(*new_path), .at = now};
  }
  return std::nullopt;
}

bool CancelParser::Take(const std::string& path, base::Time now) {
  auto it = pending_.find(path);
  if (it == pending_.end()) return false;
  const base::Time cancelled = it->second;
  pending_.erase(it);
  return now.Sub(cancelled) <= kCancelWindow;
}

std::optional<RefusalEvent> QuotaRefusal(std::string_view raw, base::Time now) {
  const std::optional<LogLine> line = Message(raw);
  if (!line || line->level != "ERROR") return std::nullopt;
  const std::string lower = base::ToLower(line->message);
  if (!ContainsAny(lower, kRefusedUpload) || !ContainsAny(lower, kNoRoom)) return std::nullopt;

  std::string_view path = line->message.substr(0, line->message.find(": "));
  const std::string lower_path = base::ToLower(path);
  if (lower_path.starts_with("vfs cache") || lower_path.starts_with("failed to")) path = {};
  return RefusalEvent{.path = std::string(path), .at = now};
}

std::optional<base::Time> UploadSucceeded(std::string_view raw, base::Time now) {
  const std::optional<LogLine> line = Message(raw);
  if (!line || line->level != "INFO") return std::nullopt;
  if (line->message.find(": Copied (") == std::string_view::npos) return std::nullopt;
  return now;
}

base::Status WatchUploadLog(const base::Context& ctx, const std::string& log_file,
                            const UploadLogWatch& watch) {
  if (log_file.empty()) return base::Fail("rclone has no log file");
  base::Clock& clock = watch.clock != nullptr ? *watch.clock : base::SystemClock();
  const base::Duration every =
      watch.every > base::Duration::zero() ? watch.every : kLogLookInterval;

  CancelParser parser(clock);
  const auto handle = [&](std::string_view line) {
    if (watch.on_quota) {
      if (std::optional<RefusalEvent> refusal = QuotaRefusal(line, clock.Now())) {
        watch.on_quota(*refusal);
        return;
      }
    }
    if (watch.on_uploaded) {
      if (std::optional<base::Time> at = UploadSucceeded(line, clock.Now())) {
        watch.on_uploaded(*at);
        return;
      }
    }
    if (!watch.on_cancel) return;
    if (std::optional<CancelEvent> cancel = parser.Line(line)) watch.on_cancel(*cancel);
  };

  base::Ticker ticker(clock, every);
  int64_t offset = kNoOffset;
  for (;;) {
    offset = ReadLogFrom(log_file, offset, handle);
    if (!ticker.Wait(ctx)) return {};
  }
}

}  // namespace zumro::rclone
