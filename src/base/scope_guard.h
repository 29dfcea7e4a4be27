// Runs a function when a scope ends, however it ends, unless dismissed.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, limit);
//   base::ScopeGuard end(cancel);
//   base::ScopeGuard remove([&] { RemoveTree(scratch); });
//   ...
//   remove.Dismiss();  // the folder is the caller's now
//
// Guards end in the reverse order of their making, as any locals do. The
// function must not throw.
//
// Thread-compatible: a guard belongs to the scope that made it.
#pragma once

#include <utility>

namespace zumro::base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) f_();
  }

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace zumro::base
