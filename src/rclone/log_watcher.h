// Following rclone's log for the two things it tells only there: uploads
// that rclone cancelled because the file was deleted or renamed here before
// the upload finished (which can leave the object behind in the storage),
// and uploads the storage refused because the account is full or the file
// too large.
//
// rclone writes its log (at level INFO, plain text) as
//
//   2024/05/01 10:00:00 INFO  : docs/a.txt: vfs cache: upload canceled
//   2024/05/01 10:00:00 INFO  : docs/a.txt: vfs cache: removed cache file as file deleted
//   2024/05/01 10:00:07 INFO  : b.txt: vfs cache: renamed in cache to "c.txt"
//   2024/05/01 10:00:09 ERROR : big.iso: Failed to copy: Too Large Object
//
// a date, a time, the level word padded to six characters, ": ", and the
// message; a message about one file begins with its path and ": ".
//
// The log is untrusted input. rclone writes file names raw, so a name with a
// line break spreads one record over several lines and can put any text at
// the start of the lines after the first. Lines are therefore taken only in
// rclone's exact layout (a fragment of a record, such as "x : a.txt: vfs
// cache: upload canceled" after a name "notes\nx", is no line of its own and
// never an event), and the paths an event names are checked against the
// drive by the reaper before anything is deleted (leftovers.h). A name that
// carries a whole line of rclone's layout, date and level included, cannot be
// told from rclone's own line in this log.
//
//   rclone::UploadLogWatch watch{.on_cancel = ..., .on_quota = ...};
//   auto st = rclone::WatchUploadLog(ctx, dirs.RcloneLog(), watch);  // until ctx ends
//
// Thread-safe: the functions keep no state. A CancelParser belongs to one
// thread. WatchUploadLog calls its hooks on the calling thread, one at a time,
// in the order of the log's lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::rclone {

// The read offset before the first look at the log.
inline constexpr int64_t kNoOffset = -1;

// How often the engine looks at the log.
inline constexpr base::Duration kLogLookInterval = std::chrono::milliseconds(500);

// How long a cancelled upload waits for the removal or rename that explains
// it; exactly this long still counts.
inline constexpr base::Duration kCancelWindow = std::chrono::seconds(60);

// Lines longer than this (their line end included) are skipped whole: no
// record of rclone's is that long, and a line is held in memory as it is read.
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Hands each whole line appended to the log at path since offset to handle,
// in file order, with its line end ("\n" or "\r\n"); returns the offset of the
// first byte not handed on. A line without its "\n" yet is left for the next
// look. The first look (offset kNoOffset) hands on nothing and returns the
// log's size, so lines written before watching began are never seen; a log
// that does not exist then gives 0, so that it is read from its start once
// it appears. A log shorter than offset (rotated or truncated) is read from
// its start. A log that cannot be opened or measured leaves the offset as it
// is; a read that fails ends the look as the end of the file would.
int64_t ReadLogFrom(const std::string& path, int64_t offset,
                    const std::function<void(std::string_view line)>& handle);

// One line of rclone's layout, taken apart; views into the line.
struct LogLine {
  std::string_view level;    // "INFO", "ERROR", "NOTICE", ...
  std::string_view message;  // everything after the level's ": "
};

// line (its line end removed) in rclone's layout "YYYY/MM/DD HH:MM:SS LEVEL :
// message", the level one of rclone's words (EMERGENCY, ALERT, CRITICAL,
// ERROR, WARNING, NOTICE, INFO, DEBUG) padded with blanks to six characters;
// nothing for any other line.
std::optional<LogLine> Message(std::string_view line);

// A cancelled upload, explained: the file was deleted (new_path empty) or
// renamed to new_path. at: when the explanation was read.
struct CancelEvent {
  std::string path{};
  std::string new_path{};
  base::Time at{};

  friend bool operator==(const CancelEvent&, const CancelEvent&) = default;
};

// Pairs rclone's "upload canceled" lines with the removal or rename that
// follows within kCancelWindow.
class CancelParser {
 public:
  // clock gives the time of every line; it must outlive the parser.
  explicit CancelParser(base::Clock& clock) : clock_(clock) {}

  // Reads one line of the log (a line end is removed). An "upload canceled"
  // line records its path as pending (a later one replaces the time, and
  // pending paths older than kCancelWindow are dropped); a "removed cache
  // file as file deleted" line, or a "renamed in cache to" line with a
  // well-quoted new name other than the old, of a pending path gives the
  // event. A rename that is not well quoted, or to the same name, leaves the
  // path pending.
  std::optional<CancelEvent> Line(std::string_view raw);

  // Removes path from the pending ones; true when it was pending and now is
  // at most kCancelWindow after its cancellation.
  bool Take(const std::string& path, base::Time now);

  // How many paths wait for their explanation.
  size_t Pending() const { return pending_.size(); }

 private:
  base::Clock& clock_;
  std::map<std::string, base::Time, std::less<>> pending_;
};

// An upload the storage refused for lack of room or for its size; path is
// empty when the line names no file.
struct RefusalEvent {
  std::string path{};
  base::Time at{};

  friend bool operator==(const RefusalEvent&, const RefusalEvent&) = default;
};

// Whether raw is an ERROR line of a refused upload: its message holds, in any
// letter case, one of "failed to copy", "failed to upload", "failed to
// transfer", "put failed", and one of "too large object", "exceeds quota",
// "quota exceeded", "request entity too large". The path is the message up to
// its first ": " (all of it without one), empty when that begins with "vfs
// cache" or "failed to"; at is now.
std::optional<RefusalEvent> QuotaRefusal(std::string_view raw, base::Time now);

// Whether raw is an INFO line of a finished upload ("<path>: Copied (new)",
// "<path>: Copied (replaced existing)"); at is now.
std::optional<base::Time> UploadSucceeded(std::string_view raw, base::Time now);

// What WatchUploadLog does with what it finds.
struct UploadLogWatch {
  // Called for each explained cancellation; without it cancellations are
  // read and dropped.
  std::function<void(const CancelEvent&)> on_cancel{};
  // Called for each refusal, which is then not read as anything else;
  // without it refusal lines go to the cancellation parser like any line.
  std::function<void(const RefusalEvent&)> on_quota{};
  // Called, with its time, for each finished upload (the storage took a
  // file, so it has room again); such a line is read as nothing else.
  std::function<void(base::Time)> on_uploaded{};
  // Time between two looks.
  base::Duration every = kLogLookInterval;
  // The clock of the looks and of the events; the wall clock when null.
  std::shared_ptr<base::Clock> clock{};
};

// Follows the log at log_file until ctx ends, then returns success: a look at
// once and one every `every` after (ReadLogFrom from kNoOffset on, with a
// parser of its own), each line handed to QuotaRefusal and then to the
// CancelParser as said above. A log that is missing or cannot be read is
// looked at again next time. Fails at once with "rclone has no log file" when
// log_file is empty.
base::Status WatchUploadLog(const base::Context& ctx, const std::string& log_file,
                            const UploadLogWatch& watch);

}  // namespace zumro::rclone
