// The test bed's Python helpers (PythonHelper: the command line of one), and
// a helper program of the test bed that answers requests one JSON object a
// line: a request on its standard input, its answer on its standard output,
// {"ok": true, ...} or {"ok": false, "error": "..."}. The first line it writes
// says it is ready. Its standard error goes to the test's, so that what it
// complains about shows in the test's log.
//
//   testbed::LineHelper h;
//   ASSERT_TRUE(h.Start(testbed::PythonHelper("a11y.py"), env));
//   auto answer = h.Call({{"op", "windows"}}, 5s);
//
// Stop (and the destructor) closes its input, which ends it, and waits for it;
// one that is still there after a few seconds is killed.
//
// Thread-safe: no; one test's main thread uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace zumro::testbed {

// The command line that runs script, a Python program in the test bed's
// folder, with Debian's python3, followed by args.
std::vector<std::string> PythonHelper(std::string_view script,
                                      const std::vector<std::string>& args = {});

class LineHelper {
 public:
  LineHelper() = default;
  ~LineHelper() { Stop(); }
  LineHelper(const LineHelper&) = delete;
  LineHelper& operator=(const LineHelper&) = delete;

  // Starts argv (argv[0] a path) with exactly env and waits for its first
  // line (at most ready_timeout).
  base::Status Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds ready_timeout = std::chrono::seconds(30));

  // Sends request and waits for its answer (at most timeout). An answer with
  // "ok" false is an error with its text; one that does not come in time, a
  // line that is no JSON or a helper that ended is an error as well, after
  // which the helper takes no more requests.
  base::Result<base::Json> Call(const base::Json& request, std::chrono::milliseconds timeout);

  bool Running() const { return process_.has_value(); }
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  void Stop();

 private:
  base::Result<base::Json> ReadLine(std::chrono::steady_clock::time_point deadline);
  base::Status Broken(std::string why);

  std::optional<base::Process> process_;
  std::string name_;
  std::string buffer_;
  std::optional<base::Error> broken_;
};

}  // namespace zumro::testbed
