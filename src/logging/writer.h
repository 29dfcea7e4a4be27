// Where the logger's records go.
//
// Thread-safety is the implementation's to state; the logger calls Write
// under its own lock, one record at a time.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zumro::logging {

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes data whole: one record line, in one write where the output allows.
  virtual base::Status Write(std::string_view data) = 0;
};

}  // namespace zumro::logging
