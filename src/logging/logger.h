// The structured logger: records of a level, a short lower-case message and
// key/value pairs, written as one line each (see record.h for the form).
//
//   auto [log, closer] = logging::New(dirs.AppLog(), /*also_stderr=*/false, level);
//   log.Info("mount failed", {{"err", err}, {"path", mount_point}, {"attempt", 3}});
//   ...
//   closer->Close();
//
// A Logger is a cheap handle: copies share one output and one lock. Code
// that logs takes a `const logging::Logger&` and keeps a copy when it holds
// on to it; a default-constructed Logger (or Logger::Discard()) drops
// everything, for tests and for code given no logger. Records below the
// logger's level are dropped before anything is formatted.
//
// Thread-safe: every record is formatted on the caller's thread and written
// under the logger's lock in one write, so lines never interleave.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "logging/record.h"
#include "logging/rotating_writer.h"
#include "logging/writer.h"

namespace zumro::logging {

class Logger {
 public:
  // Drops everything.
  Logger() = default;
  static Logger Discard() { return Logger(); }

  // Records at level and above go to out; with also_stderr, each record that
  // out took is then copied to standard error. clock stamps the records.
  Logger(std::shared_ptr<Writer> out, Level level, bool also_stderr = false,
         base::Clock& clock = base::SystemClock());

  // Whether a record at level would be written.
  bool Enabled(Level level) const { return core_ != nullptr && level >= level_; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For pairs gathered beforehand (they must outlive the call, see record.h).
  void LogAttrs(Level level, std::string_view msg, std::span<const Attr> attrs) const {
    if (Enabled(level)) Emit(level, msg, attrs);
  }

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  struct Core;
  void Emit(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<Core> core_;
  Level level_ = Level::kError;
};

// The application log: a logger at level over a RotatingWriter for path
// (5 MiB files, 5 gzip-compressed backups), copied to standard error when
// also_stderr. Cannot fail: the file is opened on the first record. The
// writer is the closer: closing it closes the file (standard error stays
// open), and a later record opens the file again.
std::pair<Logger, std::shared_ptr<RotatingWriter>> New(std::string path, bool also_stderr,
                                                       Level level);

}  // namespace zumro::logging
