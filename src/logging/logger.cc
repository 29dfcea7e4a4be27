/*
 * Formats a record on the calling thread and then writes it, first to the logger's writer and
 * then, if asked, to standard error. Copies of a logger share one Core, and with it the mutex that
 * covers both writes, so both outputs get the records in the same order.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <mutex>

#include "base/file.h"

namespace zumro::logging {

struct Logger::Core {
  std::shared_ptr<Writer> out;
  bool also_stderr = false;
  base::Clock* clock = nullptr;
  std::mutex mu;
};

Logger::Logger(std::shared_ptr<Writer> out, Level level, bool also_stderr, base::Clock& clock)
    : level_(level) {
  // core_ stays null, so Enabled is false and Emit is not reached.
  if (out == nullptr) return;
  core_ = std::make_shared<Core>();
  core_->out = std::move(out);
  core_->also_stderr = also_stderr;
  // Only the address is kept: the clock must outlive this logger and its copies.
  core_->clock = &clock;
}

void Logger::Emit(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  const std::string line = FormatRecord(core_->clock->Now(), level, msg, attrs);
  std::lock_guard lock(core_->mu);
  // Nowhere to report a failed write: the record is lost, and it does not
  // reach standard error either.
  if (!core_->out->Write(line)) return;
  if (!core_->also_stderr) return;
  (void)base::WriteAll(STDERR_FILENO, line, "standard error");
}

std::pair<Logger, std::shared_ptr<RotatingWriter>> New(std::string path, bool also_stderr,
                                                       Level level) {
  auto writer = std::make_shared<RotatingWriter>(std::move(path));
  return {Logger(writer, level, also_stderr), writer};
}

}  // namespace zumro::logging
