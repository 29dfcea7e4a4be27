/*
 * Provides credential stores that live in memory and fail on demand. Opener returns a factory
 * whose stores each hold a shared pointer to the FakeStores behind them, and so share its maps,
 * lock and failure switches. The switches are consulted at each call, so flipping one also affects
 * stores already open. Put and Values reach the same maps directly, past the switches.
 */
#include "creds/fake_store.h"

namespace zumro::creds {

class FakeStore final : public Store {
 public:
  FakeStore(std::shared_ptr<FakeStores> owner, std::string kind)
      : owner_(std::move(owner)), kind_(std::move(kind)) {}

  base::Status Delete(const std::string& key) override {
    std::lock_guard lock(owner_->mu_);
    if (!owner_->delete_error.empty()) return base::Fail(owner_->delete_error);
    owner_->values_[kind_].erase(key);
    return {};
  }
  base::Result<base::Secret> Get(const std::string& key) override {
    std::lock_guard lock(owner_->mu_);
    // Checked before the lookup, so a failing store hides even a saved key, and its error is
    // distinct from kErrNoSavedPassword.
    if (Fails()) return base::Fail("fake " + kind_ + " store failed");
    auto& m = owner_->values_[kind_];
    auto it = m.find(key);
    if (it == m.end()) return base::Fail(kErrNoSavedPassword);
    return base::Secret(it->second);
  }
  std::string Kind() const override { return kind_; }
  base::Status Set(const std::string& key, const base::Secret& value) override {
    std::lock_guard lock(owner_->mu_);
    if (Fails()) return base::Fail("fake " + kind_ + " store failed");
    owner_->values_[kind_][key] = value.Reveal();
    return {};
  }

 private:
  bool Fails() const {
    return (kind_ == kKindKeyring && owner_->keyring_fails) ||
           (kind_ == kKindFile && owner_->file_fails);
  }
  std::shared_ptr<FakeStores> owner_;
  std::string kind_;
};

std::function<std::unique_ptr<Store>(std::string_view, std::string_view)> FakeStores::Opener() {
  // Requires that a shared_ptr already owns this object; otherwise the call throws
  // std::bad_weak_ptr.
  std::shared_ptr<FakeStores> self = shared_from_this();
  return [self](std::string_view kind, std::string_view) -> std::unique_ptr<Store> {
    std::string k(kind);
    {
      std::lock_guard lock(self->mu_);
      self->opened_.push_back(k);
    }
    // Resolved after the request was recorded: opening "" leaves "" in opened_, yet gives a store
    // whose Kind() is automatic_kind. An unknown kind goes the same way.
    if (k != kKindFile && k != kKindKeyring) k = self->automatic_kind;
    return std::make_unique<FakeStore>(self, k);
  };
}

std::map<std::string, std::string> FakeStores::Values(std::string_view kind) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(std::string(kind));
  return it == values_.end() ? std::map<std::string, std::string>{} : it->second;
}

void FakeStores::Put(std::string_view kind, const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[std::string(kind)][key] = value;
}

std::vector<std::string> FakeStores::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace zumro::creds
