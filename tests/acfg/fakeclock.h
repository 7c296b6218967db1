// A clock for tests. In auto mode every sleep returns at once after moving
// time forward by its length; otherwise a sleeper waits until the test
// moves time past its deadline with Advance().
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/acfg/clock.h"

namespace acfgtest {

class FakeClock : public acfg::Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit FakeClock(bool autoAdvance) : auto_(autoAdvance) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard lock(mu_);
    return mono0_ + offset_;
  }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    if (auto_) {
      offset_ += d;
      return true;
    }
    const Duration deadline = offset_ + d;
    deadlines_.push_back(deadline);
    cv_.notify_all();
    const bool ok = cv_.wait(lock, stop, [&] { return offset_ >= deadline; });
    deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
    cv_.notify_all();
    return ok;
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // Time passed since the start.
  Duration Elapsed() {
    std::lock_guard lock(mu_);
    return offset_;
  }
  std::vector<Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits (real time, up to 10 s) until someone sleeps towards exactly
  // `deadline` (time since the start).
  bool WaitForDeadline(Duration deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(deadlines_.begin(), deadlines_.end(), deadline) != deadlines_.end();
    });
  }
  // Waits (real time, up to 10 s) until someone sleeps towards a deadline
  // that has not come yet; returns that deadline as time since the start.
  std::optional<Duration> NextDeadline() {
    std::unique_lock lock(mu_);
    std::optional<Duration> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& d : deadlines_)
        if (d > offset_ && (!found || d < *found)) found = d;
      return found.has_value();
    });
    return found;
  }

 private:
  const bool auto_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // GUARDED_BY(mu_):
  Duration offset_{0};
  std::vector<Duration> sleeps_;
  std::vector<Duration> deadlines_;
  const std::chrono::system_clock::time_point wall0_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::chrono::steady_clock::time_point mono0_ = std::chrono::steady_clock::now();
};

}  // namespace acfgtest
