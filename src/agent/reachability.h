// Whether the storage service answers while the drive is mounted.
//
// rclone keeps answering polls while the service is out of reach (the cache
// keeps files open and changes wait), so the rclone backend probes the
// service in the background and reports the outcome in every poll's Stats.
// Reachability is that probe's bookkeeping, one per backend:
//
//   - MaybeProbe, called by every poll, starts the probe on a thread of its
//     own when none is running and the previous one started at least 30 s ago
//     (10 s while the service is unreachable). The caller never waits. Since
//     polls drive it, the actual spacing is the first poll after the interval.
//   - The probe gets a context of its own with a 15 s limit: a poll that
//     stops does not cancel it.
//   - A failed probe makes the service unreachable from the end of the first
//     failure on (`since` stays at that time through later failures), with
//     the ShortReason of the latest error; a successful probe makes it
//     reachable again.
//   - Reset (the drive stopped) starts a new generation: results of probes
//     still running are dropped, and the next mount starts reachable and may
//     probe at once.
//
//   // in Check, after the remote-control calls:
//   reach_.MaybeProbe([client, remote](const base::Context& ctx) -> base::Status {
//     return ...;   // ask the service; an error is the probe's failure
//   });
//   auto seen = reach_.State();
//   stats.offline = seen.offline; ...
//   // in Stop:
//   reach_.Reset();
//
// The probe thread holds the bookkeeping through shared ownership and may run
// on after the Reachability is gone; the function it runs must therefore own
// (or share) whatever it uses. Destroying the Reachability cancels the
// probes' contexts and drops their results; it does not wait for them. The
// clock must outlive the Reachability.
//
// Thread-safe: every operation may be called from any thread. The lock is the
// object's own and is never held while a probe runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace zumro::agent {

// The reason shown to the user for a failed probe's error text: one of four
// fixed sentences when the text names a known kind of failure (checked in
// this order, ignoring case):
//   "no network connection"            no such host, network is unreachable,
//                                      connectex, connection refused, dial tcp
//   "Zumro is not answering"           timeout, deadline exceeded
//   "Zumro storage is unavailable"     " http 5", " 503", " 502", " 504"
//   "Zumro did not accept the sign-in" 401, unauthorized
// Otherwise the text itself; a text longer than 120 bytes is cut to at most
// 117 bytes, never inside a character, followed by "...". Empty gives empty.
std::string ShortReason(std::string_view text);

class Reachability {
 public:
  // Asks the storage service whether it answers; an error is a failure.
  using Probe = std::function<base::Status(const base::Context&)>;

  // What the finished probes tell.
  struct Outcome {
    // The service is unreachable.
    bool offline = false;
    // When the current outage was first seen (the end of its first failed
    // probe); zero while reachable.
    base::Time since;
    // ShortReason of the latest failure; empty while reachable.
    std::string reason;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // Least time between the starts of two probes, while reachable and while
  // unreachable, and the time limit of one probe.
  static constexpr base::Duration kOnlineInterval = std::chrono::seconds(30);
  static constexpr base::Duration kOfflineInterval = std::chrono::seconds(10);
  static constexpr base::Duration kProbeTimeout = std::chrono::seconds(15);

  explicit Reachability(base::Clock& clock = base::SystemClock());
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Starts probe on a thread of its own when it is time (see the top of this
  // file); otherwise does nothing and drops probe. Never waits.
  void MaybeProbe(Probe probe);

  // The outcome of the probes of this generation that have finished.
  Outcome State() const;

  // Starts a new generation: reachable, no probe running or started.
  void Reset();

 private:
  struct Shared;
  static void Run(std::shared_ptr<Shared> shared, uint64_t generation, Probe probe);
  static void Record(Shared& shared, uint64_t generation, const base::Status& result);

  std::shared_ptr<Shared> shared_;
};

}  // namespace zumro::agent
