// A context that ends when the process receives one of some signals (the
// daemon's and the tool server's interrupt and terminate).
//
//   cli::SignalContext run(base::Context::Background(), {SIGINT, SIGTERM});
//   ... run.ctx() ... run.Received() ...
//   run.Release();   // the old dispositions are back; ctx() has ended
//
// While it lives, the signals no longer end the process: their handler only
// notes the signal, and a watcher thread ends the context. One at a time per
// process.
//
// Thread-safe: ctx() and Received() from any thread; Release (and the
// destructor) from the owner.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace zumro::cli {

class SignalContext {
 public:
  SignalContext(const base::Context& parent, std::initializer_list<int> which);
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return ctx_; }
  // The first signal received, or 0.
  int Received() const { return received_.load(); }
  // Restores the signals' earlier handling and ends ctx(). Later calls do
  // nothing.
  void Release();

 private:
  SignalContext(std::pair<base::Context, base::CancelFunc> made, std::initializer_list<int> which);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::pair<int, struct sigaction>> old_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
  std::atomic<int> received_{0};
  bool released_ = false;
};

}  // namespace zumro::cli
