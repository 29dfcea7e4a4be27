// A scripted Backend for the engine's tests and for the tests of modules that
// drive an Agent.
//
//   auto backend = std::make_shared<agent::FakeBackend>();
//   backend->start_result = agent::Backend::StartResult{"/mnt/zumro", ""};
//   deps.drive_backend = backend->Factory();
//   ... backend->Calls("Start") ...
//
// Every answer is a field the test sets (under Lock() while the engine runs);
// every call is counted by its name.
//
// The Keeper ability is off until keeper_enabled is set; Keep then answers
// from keep_results (a path not listed is kept with nothing in it), Lookup
// from lookup_results (a path not listed does not exist), Release with
// release_result.
//
// Hooks let a test step in while a call runs, to block it until the test is
// ready or to change the answers: each runs on the caller's thread, after
// the call is counted and before its answer is read, without the backend's
// lock (a hook may take Lock()). A test that blocks in a hook must release it
// before the agent goes.
//
//   base::Event stopped;
//   backend->on_stop = [&] { stopped.Set(); };
//   backend->on_keep = [&](const std::string&) { stopped.Wait(ctx); };  // a read hung in the mount
//
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/backend.h"

namespace zumro::agent {

class FakeBackend : public Backend,
                    public Keeper,
                    public std::enable_shared_from_this<FakeBackend> {
 public:
  // Answers.
  CheckResult check_result{};
  base::Result<int64_t> expedite_result{0};
  base::Status forget_result{};
  std::string name{"fake"};
  base::Result<std::vector<rclone::QueueItem>> pending_result{std::vector<rclone::QueueItem>{}};
  base::Status refresh_result{};
  base::Result<StartResult> start_result{StartResult{"/tmp/zumro-fake-mount", ""}};
  base::Status stop_result{};

  // The Keeper ability and its answers.
  bool keeper_enabled = false;
  std::map<std::string, KeepOutcome> keep_results{};
  std::map<std::string, base::Result<bool>> lookup_results{};
  base::Status release_result{};

  // Hooks (see above).
  std::function<void()> on_check{};
  std::function<void()> on_start{};
  std::function<void()> on_stop{};
  std::function<void(const std::string& path)> on_keep{};

  // What Start was given last.
  zumro::Account started_account{};
  config::Settings started_settings{};
  zumro::Info started_info{};

  // A factory for Deps::drive_backend that hands out this backend.
  BackendFactory Factory();

  int Calls(const std::string& op) const;
  // The paths given to Keep and to Release, in call order.
  std::vector<std::string> Kept() const;
  std::vector<std::string> Released() const;
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }

  CheckResult Check(const base::Context& ctx) override;
  base::Result<int64_t> Expedite(const base::Context& ctx) override;
  base::Status Forget(const base::Context& ctx) override;
  std::string Name() override;
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  base::Status Refresh(const base::Context& ctx) override;
  base::Result<StartResult> Start(const base::Context& ctx, const zumro::Account& account,
                                  const config::Settings& settings,
                                  const zumro::Info& info) override;
  base::Status Stop(const base::Context& ctx) override;

  Keeper* AsKeeper() override;
  KeepOutcome Keep(const base::Context& ctx, const std::string& path) override;
  base::Result<bool> Lookup(const base::Context& ctx, const std::string& path) override;
  base::Status Release(const base::Context& ctx, const std::string& path) override;

 private:
  void Count(const std::string& op) { ++calls_[op]; }
  // Counts op and gives its hook, under the lock.
  template <class Hook>
  Hook Enter(const std::string& op, const Hook& hook) {
    std::lock_guard lock(mu_);
    Count(op);
    return hook;
  }

  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<std::string> kept_;
  std::vector<std::string> released_;
};

}  // namespace zumro::agent
