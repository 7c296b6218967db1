// Time source for waits of minutes to days (configuration fetch back-off,
// token renewal), so that tests can run a week of retries in milliseconds.
#pragma once

#include <chrono>
#include <stop_token>

namespace acfg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (token expiry is wall-clock time).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Monotonic time for measuring how long something has been going on.
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  // Waits for `d`, or until `stop` is requested; false when stopped early.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The real clocks.
Clock& SystemClock();

}  // namespace acfg
