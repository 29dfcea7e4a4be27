#include "agent/reachability.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"

namespace zumro::agent {
namespace {

struct ReasonRule {
  std::span<const std::string_view> phrases;
  std::string_view reason;
};

constexpr std::string_view kNoNetwork[] = {"no such host", "network is unreachable", "connectex",
                                           "connection refused", "dial tcp"};
constexpr std::string_view kNotAnswering[] = {"timeout", "deadline exceeded"};
constexpr std::string_view kUnavailable[] = {" http 5", " 503", " 502", " 504"};
constexpr std::string_view kRefused[] = {"401", "unauthorized"};

// The first rule with a phrase in the text decides.
constexpr std::array<ReasonRule, 4> kReasonRules = {{
    {kNoNetwork, "no network connection"},
    {kNotAnswering, "Zumro is not answering"},
    {kUnavailable, "Zumro storage is unavailable"},
    {kRefused, "Zumro did not accept the sign-in"},
}};

// Texts longer than kLongReason bytes are cut to at most kCutReason bytes and
// "...".
constexpr size_t kLongReason = 120;
constexpr size_t kCutReason = 117;

}  // namespace

std::string ShortReason(std::string_view text) {
  if (text.empty()) return "";
  const std::string lower = base::ToLower(text);
  for (const ReasonRule& rule : kReasonRules) {
    for (std::string_view phrase : rule.phrases) {
      if (lower.find(phrase) != std::string::npos) return std::string(rule.reason);
    }
  }
  if (text.size() <= kLongReason) return std::string(text);
  // Cut behind the last whole character that fits, so that the reason stays
  // well-formed UTF-8 wherever the text was.
  size_t end = 0;
  while (end < text.size()) {
    size_t len = 0;
    base::DecodeRune(text, end, len);
    if (end + len > kCutReason) break;
    end += len;
  }
  return std::string(text.substr(0, end)) + "...";
}

// The bookkeeping, shared by the owner and every probe thread it started.
struct Reachability::Shared {
  explicit Shared(base::Clock& c) : clock(&c) {}

  // Read only under mu and only for the current generation: the owner raises
  // the generation when it goes, so no thread reads the clock after that.
  base::Clock* clock;
  // Every probe's context derives from this one; the owner ends it when it
  // goes, and nothing else does.
  const std::pair<base::Context, base::CancelFunc> life =
      base::WithCancel(base::Context::Background());

  // State below is protected by mu.
  std::mutex mu;
  // Raised by every Reset and by the owner's end.
  uint64_t gen = 0;
  // A probe of the current generation is running.
  bool probing = false;
  // When the latest probe started; zero when none has.
  base::Time last;
  // When the current outage was first seen; zero while reachable.
  base::Time since;
  // ShortReason of the latest failure; empty while reachable.
  std::string reason;
};

Reachability::Reachability(base::Clock& clock) : shared_(std::make_shared<Shared>(clock)) {}

Reachability::~Reachability() {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->gen;
    shared_->probing = false;
  }
  // Outside the lock: ending the context runs the probes' callbacks here.
  shared_->life.second();
}

void Reachability::MaybeProbe(Probe probe) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mu);
    const base::Time now = shared_->clock->Now();
    const base::Duration interval = shared_->since.IsZero() ? kOnlineInterval : kOfflineInterval;
    if (shared_->probing) return;
    if (!shared_->last.IsZero()) {
      const base::Duration elapsed = now.Sub(shared_->last);
      // A wall clock set back makes the gap negative: probe now rather than
      // wait until the clock has caught up with the last start.
      if (elapsed >= base::Duration::zero() && elapsed < interval) return;
    }
    shared_->probing = true;
    shared_->last = now;
    generation = shared_->gen;
  }
  try {
    std::thread(&Reachability::Run, shared_, generation, std::move(probe)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: no probe this time; a later poll tries again once
    // the interval has passed.
    std::lock_guard lock(shared_->mu);
    if (shared_->gen == generation) shared_->probing = false;
  }
}

void Reachability::Run(std::shared_ptr<Shared> shared, uint64_t generation, Probe probe) {
  base::Status result;
  {
    auto [ctx, cancel] = base::WithTimeout(shared->life.first, kProbeTimeout);
    result = probe(ctx);
    cancel();
  }
  Record(*shared, generation, result);
  // Whatever the probe holds goes only once its result is in.
  probe = nullptr;
}

void Reachability::Record(Shared& shared, uint64_t generation, const base::Status& result) {
  std::lock_guard lock(shared.mu);
  // A probe of an earlier generation: the drive stopped meanwhile (or the
  // owner went), and Reset has cleared probing already.
  if (generation != shared.gen) return;
  shared.probing = false;
  if (result) {
    shared.since = base::Time();
    shared.reason.clear();
    return;
  }
  if (shared.since.IsZero()) shared.since = shared.clock->Now();
  shared.reason = ShortReason(result.error().Text());
}

Reachability::Outcome Reachability::State() const {
  std::lock_guard lock(shared_->mu);
  return Outcome{
      .offline = !shared_->since.IsZero(), .since = shared_->since, .reason = shared_->reason};
}

void Reachability::Reset() {
  std::lock_guard lock(shared_->mu);
  ++shared_->gen;
  shared_->probing = false;
  shared_->last = base::Time();
  shared_->since = base::Time();
  shared_->reason.clear();
}

}  // namespace zumro::agent
