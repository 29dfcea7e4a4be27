#include "agent/reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fake_clock.h"

namespace zumro::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // real-time bound on every wait for a probe thread

// One probe handed to MaybeProbe, answered by the test. It blocks until the
// test answers or its context ends. It counts as finished once the function
// (and every copy of it) is gone: at once when MaybeProbe dropped it, else
// when its thread is done with it, after its result was recorded.
class ScriptedCall {
 public:
  // The probe function for MaybeProbe.
  static std::pair<std::shared_ptr<ScriptedCall>, Reachability::Probe> Make() {
    auto call = std::make_shared<ScriptedCall>();
    auto finish = std::make_shared<Finish>(call);
    return {call, [call, finish](const base::Context& ctx) { return call->Run(ctx); }};
  }

  // Whether the probe was started: waits until it runs or is dropped.
  bool Started() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return started_ || finished_; });
    return started_;
  }

  // Gives the probe its result and waits until its thread is done.
  bool Answer(base::Status result) {
    std::unique_lock lock(mu_);
    answer_ = std::move(result);
    cv_.notify_all();
    return cv_.wait_for(lock, kWait, [&] { return finished_; });
  }

  // Waits until the probe's thread is done without answering it.
  bool WaitFinished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return finished_; });
  }

  // What the probe's context had left when the probe began.
  std::optional<base::Duration> Remaining() {
    std::lock_guard lock(mu_);
    return remaining_;
  }

 private:
  struct Finish {
    std::shared_ptr<ScriptedCall> call;
    ~Finish() {
      std::lock_guard lock(call->mu_);
      call->finished_ = true;
      call->cv_.notify_all();
    }
  };

  base::Status Run(const base::Context& ctx) {
    base::Registration woken = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    remaining_ = ctx.Remaining();
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answer_.has_value() || ctx.Done(); });
    if (answer_) return *answer_;
    return base::Fail(*ctx.Err());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<base::Status> answer_;
  std::optional<base::Duration> remaining_;
};

base::Status Failure(std::string text) { return base::Fail(std::move(text)); }

class ReachabilityTest : public ::testing::Test {
 protected:
  // One poll: hands the Reachability a fresh scripted probe.
  std::shared_ptr<ScriptedCall> Poll() {
    auto [call, probe] = ScriptedCall::Make();
    reach_.MaybeProbe(std::move(probe));
    return call;
  }

  // A poll that must start a probe, answered at once with result.
  void ProbeNow(base::Status result) {
    auto call = Poll();
    ASSERT_TRUE(call->Started());
    ASSERT_TRUE(call->Answer(std::move(result)));
  }

  base::FakeClock clock_;
  const base::Time t0_ = clock_.Now();
  Reachability reach_{clock_};
};

TEST_F(ReachabilityTest, OnlineProbesStartThirtySecondsApart) {
  auto first = Poll();
  ASSERT_TRUE(first->Started());
  EXPECT_EQ(reach_.State(), Reachability::Outcome{}) << "reachable until a probe fails";

  clock_.Advance(5s);
  ASSERT_TRUE(first->Answer({}));
  EXPECT_EQ(reach_.State(), Reachability::Outcome{});

  // Counted from the start of the previous probe, not from its end.
  clock_.Set(t0_.Add(10s));
  EXPECT_FALSE(Poll()->Started());
  clock_.Set(t0_.Add(30s - 1ns));
  EXPECT_FALSE(Poll()->Started());
  clock_.Set(t0_.Add(30s));
  auto second = Poll();
  ASSERT_TRUE(second->Started());
  ASSERT_TRUE(second->Answer({}));
}

TEST_F(ReachabilityTest, FailureTakesTheServiceOfflineAndProbesEveryTenSeconds) {
  auto first = Poll();
  ASSERT_TRUE(first->Started());
  clock_.Advance(4s);
  ASSERT_TRUE(
      first->Answer(Failure(R"(Post "https://x/v2.0/tokens": dial tcp: connection refused)")));
  // Offline from the end of the first failed probe.
  EXPECT_EQ(reach_.State(),
            (Reachability::Outcome{
                .offline = true, .since = t0_.Add(4s), .reason = "no network connection"}));

  clock_.Set(t0_.Add(10s - 1ns));
  EXPECT_FALSE(Poll()->Started());
  clock_.Set(t0_.Add(10s));
  auto second = Poll();
  ASSERT_TRUE(second->Started());
  clock_.Advance(2s);
  ASSERT_TRUE(second->Answer(Failure("bucket listing went wrong")));
  // A later failure keeps the first time and takes its own reason.
  EXPECT_EQ(reach_.State(),
            (Reachability::Outcome{
                .offline = true, .since = t0_.Add(4s), .reason = "bucket listing went wrong"}));

  clock_.Set(t0_.Add(20s));
  auto third = Poll();
  ASSERT_TRUE(third->Started());
  ASSERT_TRUE(third->Answer({}));
  EXPECT_EQ(reach_.State(), Reachability::Outcome{}) << "back online clears time and reason";

  // Online again: the spacing is 30 s once more.
  clock_.Set(t0_.Add(40s));
  EXPECT_FALSE(Poll()->Started());
  clock_.Set(t0_.Add(50s));
  auto fourth = Poll();
  ASSERT_TRUE(fourth->Started());
  ASSERT_TRUE(fourth->Answer({}));
}

TEST_F(ReachabilityTest, SlowProbeIsNotStartedTwice) {
  auto slow = Poll();
  ASSERT_TRUE(slow->Started());
  for (auto at : {3s, 30s, 60s, 300s}) {
    clock_.Set(t0_.Add(at));
    EXPECT_FALSE(Poll()->Started()) << "poll at " << at.count() << " s";
  }
  ASSERT_TRUE(slow->Answer(Failure("context deadline exceeded")));
  EXPECT_EQ(reach_.State().reason, "Zumro is not answering");

  // Well past the interval since the slow one started: the next poll probes.
  auto next = Poll();
  ASSERT_TRUE(next->Started());
  ASSERT_TRUE(next->Answer({}));
}

TEST_F(ReachabilityTest, ResultOfAProbeFromBeforeResetIsDropped) {
  auto old = Poll();
  ASSERT_TRUE(old->Started());
  reach_.Reset();

  // The new generation may probe at once, beside the old probe.
  auto fresh = Poll();
  ASSERT_TRUE(fresh->Started());

  ASSERT_TRUE(old->Answer(Failure("dial tcp: no such host")));
  EXPECT_EQ(reach_.State(), Reachability::Outcome{});
  // Nor did the old result end the new generation's probe.
  clock_.Advance(60s);
  EXPECT_FALSE(Poll()->Started());

  ASSERT_TRUE(fresh->Answer(Failure("HTTP 503 Service Unavailable")));
  EXPECT_EQ(reach_.State(),
            (Reachability::Outcome{
                .offline = true, .since = t0_.Add(60s), .reason = "Zumro storage is unavailable"}));
}

TEST_F(ReachabilityTest, ResetEndsAnOutage) {
  ProbeNow(Failure("401 Unauthorized"));
  ASSERT_TRUE(reach_.State().offline);

  reach_.Reset();
  EXPECT_EQ(reach_.State(), Reachability::Outcome{});
  // No waiting for the offline interval either.
  ProbeNow({});
}

TEST_F(ReachabilityTest, ClockSetBackDoesNotStopProbing) {
  ProbeNow({});
  clock_.Set(t0_.Add(-1h));
  auto call = Poll();
  ASSERT_TRUE(call->Started());
  ASSERT_TRUE(call->Answer({}));
  // The spacing counts from the new start.
  clock_.Advance(10s);
  EXPECT_FALSE(Poll()->Started());
}

TEST_F(ReachabilityTest, ProbeHasFifteenSecondsOfItsOwn) {
  auto call = Poll();
  ASSERT_TRUE(call->Started());
  const auto remaining = call->Remaining();
  ASSERT_TRUE(remaining.has_value()) << "the probe's context has no deadline";
  EXPECT_LE(*remaining, 15s);
  EXPECT_GT(*remaining, 14s);
  ASSERT_TRUE(call->Answer({}));
}

// A clock that counts how often it is read.
class CountingClock final : public base::Clock {
 public:
  base::Time Now() const override {
    ++reads;
    return inner.Now();
  }
  base::Registration At(base::Time t, std::function<void()> fn) override {
    return inner.At(t, std::move(fn));
  }

  base::FakeClock inner;
  mutable std::atomic<int> reads = 0;
};

TEST(ReachabilityLifetimeTest, ProbeRunningWhenTheOwnerGoesIsCancelledAndIgnored) {
  CountingClock clock;
  auto reach = std::make_unique<Reachability>(clock);
  auto [call, probe] = ScriptedCall::Make();
  reach->MaybeProbe(std::move(probe));
  ASSERT_TRUE(call->Started());

  const int reads = clock.reads;
  reach.reset();
  // The probe's context ends with its owner; the probe thread records
  // nothing and leaves the clock alone.
  ASSERT_TRUE(call->WaitFinished());
  EXPECT_EQ(clock.reads, reads);
}

TEST(ShortReasonTest, Table) {
  const std::string long120(120, 'x');
  const std::string tail(20, 'z');
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      // No network.
      {R"(Get "https://id.example/v2.0": dial tcp: lookup id.example: no such host)",
       "no network connection"},
      {"connect: network is unreachable", "no network connection"},
      {"dial tcp 10.0.0.1:443: connectex: No connection could be made", "no network connection"},
      {"connect: Connection Refused", "no network connection"},
      // The first row wins over a later one.
      {"dial tcp 10.0.0.1:443: i/o timeout", "no network connection"},
      // Not answering.
      {"context deadline exceeded", "Zumro is not answering"},
      {"net/http: TLS handshake Timeout", "Zumro is not answering"},
      {"HTTP 503 after timeout", "Zumro is not answering"},
      // Unavailable; each phrase needs its leading space.
      {"about failed: HTTP 503 Service Unavailable", "Zumro storage is unavailable"},
      {"storage answered http 500", "Zumro storage is unavailable"},
      {"status 502 bad gateway", "Zumro storage is unavailable"},
      {"upstream said 504", "Zumro storage is unavailable"},
      {"code503", "code503"},
      // Sign-in refused.
      {"about failed: HTTP error 401", "Zumro did not accept the sign-in"},
      {"Unauthorized", "Zumro did not accept the sign-in"},
      // Anything else, as it is.
      {"Couldn't List Directory", "Couldn't List Directory"},
      {long120, long120},
      {long120 + "y", std::string(117, 'x') + "..."},
      {std::string(200, 'q'), std::string(117, 'q') + "..."},
      // Never cut inside a character: one that ends at byte 117 stays, one
      // that runs past it goes.
      {std::string(115, 'a') + "\xc3\xa9" + tail, std::string(115, 'a') + "\xc3\xa9..."},
      {std::string(116, 'a') + "\xc3\xa9" + tail, std::string(116, 'a') + "..."},
      {std::string(116, 'a') + "\xe2\x82\xac" + tail, std::string(116, 'a') + "..."},
      {std::string(114, 'a') + "\xf0\x9f\x98\x80" + tail, std::string(114, 'a') + "..."},
      {std::string(113, 'a') + "\xf0\x9f\x98\x80" + tail,
       std::string(113, 'a') + "\xf0\x9f\x98\x80..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortReason(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zumro::agent
