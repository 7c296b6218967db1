// ScopeGuard: runs a clean-up step when the scope ends, however it ends.
//
//   conc::ScopeGuard release([&] { buffers.Put(buf); });
//   ...
//   release.Dismiss();  // when the step is no longer wanted
#pragma once

#include <utility>

namespace conc {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) f_();
  }
  // The step will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace conc
