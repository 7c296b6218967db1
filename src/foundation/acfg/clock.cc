/*
 * Supplies the system's wall and monotonic clocks and a stoppable sleep through one shared,
 * stateless instance.
 */
#include "foundation/acfg/clock.h"

#include <condition_variable>
#include <mutex>

namespace acfg {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so a spurious wake-up resumes waiting; only time-out or stop
    // ends it.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace acfg
