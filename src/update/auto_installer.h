// The automatic installer: the policy loop that decides when an update that
// is ready (a downloaded release, or a restart into a version the package
// manager already put in place) is installed without the user's help. It
// waits until no upload or transfer is in progress and, for up to a while,
// until the user has been away, announces the install a fixed time ahead,
// checks everything again and then asks its host to install. It knows nothing
// of packages or processes: all of that comes from the host through AutoEnv.
//
//   update::AutoInstaller installer{.policy = update::DefaultAutoPolicy(),
//                                   .env = env, .log = log};
//   auto [outcome, err] = installer.Run(ctx);
//   log.Info("automatic update", {{"outcome", update::AutoOutcomeString(outcome)}});
//
// Thread-safe: Run blocks its caller; the host runs one at a time. AutoEnv
// methods are called from Run's thread and must be safe against the host's
// other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "logging/logger.h"

namespace zumro::update {

// What an install would do now.
struct AutoTarget {
  // May be empty for a restart whose new version the host cannot name.
  std::string version;
  // The install goes back to an older version.
  bool rollback = false;
  // The new version is installed already; only a restart is needed.
  bool restart = false;

  friend bool operator==(const AutoTarget&, const AutoTarget&) = default;
};

// Activity that blocks an install.
struct Busy {
  int64_t pending_files = 0;
  int64_t pending_bytes = 0;
  int64_t transfers = 0;

  // Files waiting or transfers running; waiting bytes alone do not count.
  bool Any() const { return pending_files > 0 || transfers > 0; }
};

// The host side of the automatic installer.
class AutoEnv {
 public:
  virtual ~AutoEnv() = default;

  // The uploads waiting to be sent and the transfers in progress, now; an
  // error when they cannot be learned.
  virtual base::Result<update::Busy> Busy(const base::Context& ctx) = 0;
  // Whether automatic updates are switched on now.
  virtual bool Enabled() = 0;
  // How long the user has been inactive; none when the host cannot tell.
  virtual std::optional<base::Duration> Idle() = 0;
  // Installs the target now (or restarts into it). An error that is or wraps
  // kErrCanceled counts as a cancellation, any other as a failure.
  virtual base::Status Install(const base::Context& ctx) = 0;
  // Shows the notice to the user, or logs it without a user interface.
  virtual void Notify(std::string_view text) = 0;
  // The update an install would apply now; none when there is none or when
  // it must not be installed any more.
  virtual std::optional<AutoTarget> Target() = 0;
};

struct AutoPolicy {
  // Between the notice and the install.
  base::Duration notice_lead = std::chrono::seconds(60);
  // Pause before looking again while busy, while the user is active, or
  // after a notice that was not followed by an install.
  base::Duration retry = std::chrono::seconds(120);
  // Inactivity that counts as idle.
  base::Duration idle_threshold = std::chrono::seconds(300);
  // Longest wait for idleness, counted from the start of Run.
  base::Duration max_idle_wait = std::chrono::hours(4);
  // "windows" and "darwin" add a platform sentence to the notice; any other
  // name adds none.
  std::string os;
};

// 60 s notice, 120 s retry, 5 min idle threshold, 4 h idle wait, no OS.
AutoPolicy DefaultAutoPolicy();

enum class AutoOutcome : int {
  kInstalled = 0,
  kManual = 1,     // automatic updates off, or nothing to install
  kFailed = 2,     // the install returned an error
  kCancelled = 3,  // the context ended
};

// "installed", "manual", "failed", "cancelled".
std::string_view AutoOutcomeString(AutoOutcome outcome);

struct AutoInstaller {
  AutoPolicy policy = DefaultAutoPolicy();
  std::shared_ptr<AutoEnv> env;
  // Progress messages at info level.
  logging::Logger log{};
  // Time and timers; the wall clock when null. Must outlive Run.
  base::Clock* clock = nullptr;

  // Loops until one of the outcomes: off or no target gives kManual; busy
  // (or not knowing) waits policy.retry; a user active for less than the
  // idle threshold waits policy.retry, until policy.max_idle_wait has passed
  // since the start; then the notice, policy.notice_lead, and when still on,
  // free and with a target, Install: kInstalled, kCancelled for a cancelled
  // install, else kFailed with its error. Busy again after the notice waits
  // policy.retry and starts over (with a new notice). The end of ctx, also
  // during a wait, gives kCancelled with ctx's error.
  std::pair<AutoOutcome, base::Status> Run(const base::Context& ctx) const;
};

// The notice shown policy.notice_lead before an install of version (see
// AutoTarget) to happen in `lead`, with the ending for os.
std::string AutoNotice(std::string_view version, bool rollback, bool restart, base::Duration lead,
                       std::string_view os);

// A duration in words: "a moment" for 0 or less; below a minute in seconds,
// below an hour in minutes, else in hours, rounded (halves up) after the
// unit is chosen: "1 second", "60 seconds", "2 minutes", "3 hours".
std::string HumanDuration(base::Duration d);

}  // namespace zumro::update
