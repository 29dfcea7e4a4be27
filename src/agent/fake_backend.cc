#include "agent/fake_backend.h"

namespace zumro::agent {

BackendFactory FakeBackend::Factory() {
  std::shared_ptr<FakeBackend> self = shared_from_this();
  return [self](const paths::Dirs&, const Deps&, const logging::Logger&) { return self; };
}

int FakeBackend::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

Backend::CheckResult FakeBackend::Check(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Check");
  return check_result;
}

base::Result<int64_t> FakeBackend::Expedite(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Expedite");
  return expedite_result;
}

base::Status FakeBackend::Forget(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Forget");
  return forget_result;
}

std::string FakeBackend::Name() {
  std::lock_guard lock(mu_);
  return name;
}

base::Result<std::vector<rclone::QueueItem>> FakeBackend::Pending(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Pending");
  return pending_result;
}

base::Status FakeBackend::Refresh(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Refresh");
  return refresh_result;
}

base::Result<Backend::StartResult> FakeBackend::Start(const base::Context&,
                                                      const zumro::Account& account,
                                                      const config::Settings& settings,
                                                      const zumro::Info& info) {
  std::lock_guard lock(mu_);
  Count("Start");
  started_account = account;
  started_settings = settings;
  started_info = info;
  return start_result;
}

base::Status FakeBackend::Stop(const base::Context&) {
  std::lock_guard lock(mu_);
  Count("Stop");
  return stop_result;
}

}  // namespace zumro::agent
