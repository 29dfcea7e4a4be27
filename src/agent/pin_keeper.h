// The pinned paths of the signed-in account and the keep loop that holds
// them on this computer.
//
// The Agent owns one PinKeeper and forwards Pin, Unpin, Pinned and KeepPass
// to it; what it needs of the engine (the signed-in address, the current
// backend, the drive's state) it asks through Hooks, never while it holds its
// own lock. The list itself is PinList's (pins.h), read and changed only
// under the pins lock, which comes after the Agent's operation lock and
// before its state lock.
//
//   agent::PinKeeper keeper(dirs.PinsFile(), log, clock, interval, hooks);
//   keeper.Start(ctx);                     // the keep thread
//   auto pin = keeper.Pin(ctx, "Photos");  // wakes it
//   keeper.Stop();
//
// Thread-safe: every call may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/backend.h"
#include "agent/pins.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "logging/logger.h"

namespace zumro::agent {

class PinKeeper {
 public:
  // What the keeper reads of the engine and tells it.
  struct Hooks {
    // The signed-in account's address; empty when signed out.
    std::function<std::string()> email;
    // The current backend, or null.
    std::function<std::shared_ptr<Backend>()> backend;
    // The drive's state word.
    std::function<std::string()> state;
    // A new pin was added (not one an older pin covered).
    std::function<void()> added;
    // The pins file was damaged and kept aside at kept_at (PinList's hook).
    PinList::DamagedHook damaged;
  };

  // file: the pins file; interval: the keep loop's period on clock.
  PinKeeper(std::string file, logging::Logger log, base::Clock& clock, base::Duration interval,
            Hooks hooks);
  // Stops the keep thread.
  ~PinKeeper();
  PinKeeper(const PinKeeper&) = delete;
  PinKeeper& operator=(const PinKeeper&) = delete;

  // See Agent::Pin, Agent::Unpin and Agent::Pinned.
  base::Result<PinStatus> Pin(const base::Context& ctx, std::string_view path);
  base::Status Unpin(const base::Context& ctx, std::string_view path);
  std::vector<PinStatus> Pinned();
  // Deletes the pins file (sign-out).
  void Forget();

  // One walk over the pins, keeping each local while the drive is mounted.
  void KeepPass(const base::Context& ctx);

  // Starts the keep thread (nothing when it runs): a pass at each interval
  // and at each Poke, until ctx ends or Stop.
  void Start(const base::Context& ctx);
  // Ends the keep thread and waits for it.
  void Stop();
  // Wakes the keep loop; a pending wake is enough.
  void Poke() { wake_.Notify(); }

 private:
  void Loop(const base::Context& ctx);

  const logging::Logger log_;
  base::Clock& clock_;
  const base::Duration interval_;
  const Hooks hooks_;
  base::WakeSignal wake_;

  // State below is protected by mu_, the pins lock.
  std::mutex mu_;
  PinList pins_;

  // State below is protected by thread_mu_: the keep thread, started by
  // Start and joined by Stop, and the cancel of its context.
  std::mutex thread_mu_;
  std::jthread thread_;
  base::CancelFunc cancel_;
};

}  // namespace zumro::agent
