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
// Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/backend.h"

namespace zumro::agent {

class FakeBackend : public Backend, public std::enable_shared_from_this<FakeBackend> {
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

  // What Start was given last.
  zumro::Account started_account{};
  config::Settings started_settings{};
  zumro::Info started_info{};

  // A factory for Deps::drive_backend that hands out this backend.
  BackendFactory Factory();

  int Calls(const std::string& op) const;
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

 private:
  void Count(const std::string& op) { ++calls_[op]; }
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
};

}  // namespace zumro::agent
