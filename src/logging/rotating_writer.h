// The log file: a writer that rotates the file by size and keeps a few
// gzip-compressed backups.
//
// Before a write would take the live file past max_size, the file is moved
// aside under a backup name (the live name with "-" and the UTC rotation
// time inserted before the extension: "roverevodo-2026-12-18T19-30-00.123.log")
// and a new live file is started with the old one's permissions (0600 for a
// file that did not exist). A write larger than max_size fails. Backup names
// are never reused: when one is taken, the time in the name is moved on a
// millisecond.
//
// A background thread of the writer then deletes backups beyond the newest
// max_backups and compresses the others to "<backup>.gz", removing each
// uncompressed backup once its complete .gz is on disk. It runs after every
// rotation and when the file is first opened, and exits when it has nothing
// to do.
//
// The file (and its folder, 0700) is created on the first write. Close closes
// it and waits for pending compression; a later write opens it again.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "logging/writer.h"

namespace zumro::logging {

struct RotatingOptions {
  // The largest size of the live file, in bytes.
  int64_t max_size = 5 * 1024 * 1024;
  // Backups kept; 0 keeps all.
  int max_backups = 5;
  bool compress = true;
};

class RotatingWriter final : public Writer {
 public:
  // clock gives the rotation times in backup names.
  explicit RotatingWriter(std::string path, RotatingOptions options = {},
                          base::Clock& clock = base::SystemClock());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  base::Status Write(std::string_view data) override;

  // Closes the live file and waits until backups are compressed and pruned.
  base::Status Close();

  const std::string& path() const { return path_; }

 private:
  base::Status OpenExistingOrNew(size_t incoming);
  base::Status OpenNew(unsigned mode);
  base::Status Rotate();
  std::string BackupName(base::Time t) const;
  void RequestMill();
  void MillLoop();
  void Mill();

  const std::string path_;
  const RotatingOptions options_;
  base::Clock& clock_;
  std::string dir_;   // folder of the live file
  std::string stem_;  // live name without its extension
  std::string ext_;   // ".log", or empty

  std::mutex mu_;  // the live file
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;  // the background thread's state
  std::condition_variable mill_idle_;
  bool mill_pending_ = false;
  bool mill_running_ = false;
  std::jthread mill_thread_;
};

}  // namespace zumro::logging
