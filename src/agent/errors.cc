/*
 * Builds errors whose typed payload lets callers tell them apart without reading the text.
 */
#include "agent/errors.h"

#include <fmt/format.h>

#include "agent/status.h"

namespace zumro::agent {

base::Error PendingUploadsError(int64_t files, int64_t bytes) {
  return base::Error::WithPayload(
      fmt::format("{} file(s) ({}) have not finished uploading to Zumro", files, HumanBytes(bytes)),
      PendingUploads{files, bytes});
}

base::Error MakeConfigError(const base::Error& err) {
  // The payload is empty: its type alone is the mark.
  return base::Error::WithPayload(err.Text(), ConfigError{}, err);
}

}  // namespace zumro::agent
