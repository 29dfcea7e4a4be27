// For the tests of the copy-link entry: a stand-in for the program that the
// extension starts, which records how it was started.
//
//   WriteFileOrDie(exe, explorermenu::testing::kRecordingProgram);  // mode 0755
//   ... the child's environment holds ZUMRO_RECORD=<record> ...
//   EXPECT_THAT(RecordedArgs(ReadFileOrEmpty(record)), ElementsAre("share", ...));
//
// It says something on both standard outputs, which the extension must
// silence, and writes its arguments as NUL-ended fields to $ZUMRO_RECORD:
// whole into a temporary file first, then moved into place, so the record is
// complete once it is there.
#pragma once

#include <string>
#include <vector>

namespace zumro::explorermenu::testing {

inline constexpr char kRecordingProgram[] = R"(#!/bin/sh
echo "stand-in output"
echo "stand-in errors" >&2
printf '%s\0' "$@" > "$ZUMRO_RECORD.tmp" && mv "$ZUMRO_RECORD.tmp" "$ZUMRO_RECORD"
)";

// The arguments of a record.
inline std::vector<std::string> RecordedArgs(const std::string& record) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nul; (nul = record.find('\0', at)) != std::string::npos; at = nul + 1) {
    out.push_back(record.substr(at, nul - at));
  }
  return out;
}

}  // namespace zumro::explorermenu::testing
