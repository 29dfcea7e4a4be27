/*
 * Runs a helper program and talks to it in JSON, one line each way over its stdin and stdout.
 * Start waits for a first line that says it is ready, Call writes a request and reads the answer,
 * and Stop ends the process. An answer is matched to its request only by being the next line, so
 * after a timeout or a failed pipe broken_ is set and later calls fail at once, before a late
 * answer can be taken for theirs.
 */
#include "testbed/line_helper.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testbed/reap.h"

#ifndef ZUMRO_TESTBED_DIR
#error "ZUMRO_TESTBED_DIR must name the test bed's folder"
#endif

namespace zumro::testbed {

std::vector<std::string> PythonHelper(std::string_view script,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ZUMRO_TESTBED_DIR "/") + std::string(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A failed wait for the ready line leaves the process held, so Stop must be called before another
// Start.
base::Status LineHelper::Start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env,
                               std::chrono::milliseconds ready_timeout) {
  if (process_) return base::Fail("the helper runs already");
  // After an interpreter, argv[1] is the script, which tells more in an error message.
  name_ = argv.size() > 1 ? argv[1] : argv.at(0);
  auto child = base::Spawn(base::SpawnOptions{
      .argv = argv,
      .env = env,
      .stdin_io = base::Stdio::Pipe(),
      .stdout_io = base::Stdio::Pipe(),
      .stderr_io = base::Stdio::Fd(STDERR_FILENO),
      .parent_death_signal = SIGTERM,
  });
  if (!child) return base::Fail(child.error());
  process_.emplace(std::move(*child));
  buffer_.clear();
  broken_.reset();
  auto ready = ReadLine(std::chrono::steady_clock::now() + ready_timeout);
  if (!ready) return base::Fail(ready.error());
  return {};
}

base::Status LineHelper::Broken(std::string why) {
  broken_ = base::Error(name_ + ": " + why);
  return base::Fail(*broken_);
}

// Takes a full line from buffer_ if there is one and keeps what follows it for the next call.
// Otherwise it polls, working out the time left anew in each round.
base::Result<base::Json> LineHelper::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      auto v = base::ParseJson(line);
      if (!v || !v->is_object()) return base::Fail(Broken("not a JSON object: " + line).error());
      // A refusal is still a proper answer, so broken_ stays unset and the helper can be called
      // again.
      if (!v->value("ok", false)) {
        return base::Fail(name_ + ": " + v->value("error", std::string("failed without a reason")));
      }
      return std::move(*v);
    }
    // Rounded down to whole milliseconds, so less than 1 ms left counts as out of time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(Broken("no answer in time").error());
    pollfd p{process_->StdoutPipe(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Broken(std::string("poll: ") + std::strerror(errno)).error());
    // The check at the top of the loop reports the timeout.
    if (n == 0) continue;
    char buf[65536];
    const ssize_t got = ::read(process_->StdoutPipe(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // On end of file the helper's exit status goes into the message.
    if (got <= 0) {
      auto status = process_->Wait();
      return base::Fail(
          Broken("ended (" + (status ? status->String() : status.error().Text()) + ")").error());
    }
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

base::Result<base::Json> LineHelper::Call(const base::Json& request,
                                          std::chrono::milliseconds timeout) {
  if (!process_) return base::Fail(name_ + ": not started");
  if (broken_) return base::Fail(*broken_);
  std::string line = request.dump() + "\n";
  size_t done = 0;
  // A write may take only part of a long line; the rest is sent from done on.
  while (done < line.size()) {
    const ssize_t n = ::write(process_->StdinPipe(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(Broken(std::string("write: ") + std::strerror(errno)).error());
    done += static_cast<size_t>(n);
  }
  // The helper's own wait ends at timeout; its answer may take a little longer.
  return ReadLine(std::chrono::steady_clock::now() + timeout + std::chrono::seconds(10));
}

void LineHelper::Stop() {
  if (!process_) return;
  // A helper that reads requests until end of file can now end by itself.
  process_->CloseStdin();
  StopChild(*process_, std::chrono::seconds(5), /*signal=*/0);
  process_.reset();
}

}  // namespace zumro::testbed
