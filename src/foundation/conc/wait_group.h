// WaitGroup: waits for a counted set of tasks to finish (Go's sync.WaitGroup).
//
//   conc::WaitGroup wg;
//   wg.Add(1); std::jthread t([&] { Work(); wg.Done(); });
//   wg.Wait();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace conc {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (may be negative) to the counter; waiters wake when it reaches 0.
  // A counter below 0 is a programming error and ends the process.
  void Add(int64_t n) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ < 0) {
      std::fputs("conc::WaitGroup: negative counter\n", stderr);
      std::abort();
    }
    // Signalled under the lock, so a waiter may destroy the group once it wakes.
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  // Waits until the counter is 0.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  // Waits at most `d`; true when the counter reached 0.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // waiters wait here for count_ == 0
  int64_t count_ = 0;           // guarded by mu_
};

}  // namespace conc
