// Faults that tests ask the compatibility layer to show.
//
// A fault set is a JSON object:
//
//   {
//     "never_ready": true,        // run the real rclone but never listen
//     "ignore_sigterm": true,     // the layer ignores SIGTERM (SIGINT still stops it)
//     "methods": {                // per remote-control method, as in the URL path
//       "vfs/stats": {"delay_ms": 3000},            // answer this much later
//       "core/stats": {"drop": true},               // close the connection, no answer
//       "vfs/queue": {"status": 500, "error": "x"}, // rclone's error shape with this text
//       "mount/mount": {"status": 503, "body": "busy"},  // this body as it is (an object
//                                                         // or array is sent as JSON)
//       "core/version": {"status": 500}             // rclone's error shape, a fixed text
//     }
//   }
//
// A delay comes before whatever else the method does (the real call, the
// drop or the fixed answer). "error" or "body" without "status" answer 500.
// Unknown keys and values of the wrong type are errors, so that a misspelt
// fault does not pass unnoticed.
//
// The faults come from the environment variable ZUMRO_COMPAT_FAULTS (read at
// start) merged with the file that ZUMRO_COMPAT_FAULTS_FILE names (read again
// for every call, so a test can change the faults while the layer runs; a
// missing file holds none). The file is laid over the variable as a JSON
// merge patch: its keys replace the variable's, null removes one. Write the
// file whole (a temporary file renamed into place): the layer may read it at
// any moment. "never_ready" and "ignore_sigterm" are read once, at start.
//
// Thread-safe: FaultSource may be used from any number of threads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zumro::testbed::compat {

inline constexpr char kFaultsEnv[] = "ZUMRO_COMPAT_FAULTS";
inline constexpr char kFaultsFileEnv[] = "ZUMRO_COMPAT_FAULTS_FILE";

struct MethodFault {
  base::Duration delay{0};
  bool drop = false;
  // A fixed answer of this status instead of the real one; 0 for none.
  int status = 0;
  // The fixed answer's body as given, or the error text to put in rclone's
  // error shape (neither: a text of the layer's own).
  std::optional<std::string> body;
  bool body_is_json = false;
  std::optional<std::string> error;
};

struct Faults {
  bool never_ready = false;
  bool ignore_sigterm = false;
  std::map<std::string, MethodFault> methods;

  // The fault of a method, or nullptr.
  const MethodFault* For(const std::string& method) const;
};

base::Result<Faults> ParseFaults(const base::Json& v);

class FaultSource {
 public:
  // env_text: the variable's value (empty: none); file: the file's path
  // (empty: none).
  FaultSource(std::string env_text, std::string file);

  // The faults in force now.
  base::Result<Faults> Load() const;

 private:
  base::Result<base::Json> env_;
  std::string file_;
};

}  // namespace zumro::testbed::compat
