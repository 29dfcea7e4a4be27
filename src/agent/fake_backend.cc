/*
 * Answers backend calls from fields a test has set and records what was asked. A call with a hook
 * locks twice: first to count itself and copy the hook, then, once the hook has run unlocked, to
 * read the answer. The calls without a hook do their work under a single lock.
 */
#include "agent/fake_backend.h"

#include <cerrno>

namespace zumro::agent {

BackendFactory FakeBackend::Factory() {
  // Needs a shared_ptr to own this object already, else shared_from_this throws. The factory
  // shares that ownership and gives the same backend each time, so counts add up over restarts.
  std::shared_ptr<FakeBackend> self = shared_from_this();
  return [self](const paths::Dirs&, const Deps&, const logging::Logger&) { return self; };
}

int FakeBackend::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  // A lookup that adds no entry: an op not yet counted gives 0.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> FakeBackend::Kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::vector<std::string> FakeBackend::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

Backend::CheckResult FakeBackend::Check(const base::Context&) {
  if (auto hook = Enter("Check", on_check)) hook();
  std::lock_guard lock(mu_);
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
  if (auto hook = Enter("Start", on_start)) hook();
  std::lock_guard lock(mu_);
  // Stored after the hook, so on_start still sees the previous call's values, and stored even when
  // start_result is an error.
  started_account = account;
  started_settings = settings;
  started_info = info;
  return start_result;
}

base::Status FakeBackend::Stop(const base::Context&) {
  if (auto hook = Enter("Stop", on_stop)) hook();
  std::lock_guard lock(mu_);
  return stop_result;
}

Keeper* FakeBackend::AsKeeper() {
  std::lock_guard lock(mu_);
  return keeper_enabled ? this : nullptr;
}

KeepOutcome FakeBackend::Keep(const base::Context&, const std::string& path) {
  // Enter is not used here, so that the count and the path are recorded under one lock.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    Count("Keep");
    kept_.push_back(path);
    hook = on_keep;
  }
  if (hook) hook(path);
  std::lock_guard lock(mu_);
  auto it = keep_results.find(path);
  return it == keep_results.end() ? KeepOutcome{} : it->second;
}

base::Result<bool> FakeBackend::Lookup(const base::Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  Count("Lookup");
  auto it = lookup_results.find(path);
  if (it == lookup_results.end()) return base::Fail(base::PathError("stat", path, ENOENT));
  return it->second;
}

base::Status FakeBackend::Release(const base::Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  Count("Release");
  // Recorded whatever release_result says, so a failed release is listed too.
  released_.push_back(path);
  return release_result;
}

}  // namespace zumro::agent
