// The load throttle of quarnutil's walks: before each folder and each file
// task the walking task asks it whether the machine is busy, and it pauses
// the walk in steps of 10 ms (up to 1 s) while the one-minute load average
// stays above the threshold, and eases the pause off again below it.
//
//   quarnutil::LoadThrottle& t = quarnutil::ProcessThrottle();
//   t.monitorLoadAvg(30.0);      // returns at once, or after the pause
//
// At most one sample is taken per 300 ms; between samples the call returns
// at once. Only the walking task calls it, so it has no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "foundation/error.h"

namespace quarnutil {

inline constexpr const char* kLoadAvgFile = "/proc/loadavg";

// The one-minute load average: the first field of the file's first line.
std::pair<double, errs::error> getLoadAvgSample(const std::string& path);

class LoadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // What the throttle reads and how it waits; each empty member takes the
  // real one (the steady clock, a thread sleep, /proc/loadavg).
  struct Env {
    std::function<Clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::pair<double, errs::error>()> sample;
  };

  static constexpr std::chrono::milliseconds kSampleEvery{300};
  static constexpr int kStepMs = 10;
  static constexpr int kMaxPauseMs = 1000;

  explicit LoadThrottle(Env env = {});

  // Samples (when due) and pauses as described above; a failing sample is
  // logged and changes nothing.
  void monitorLoadAvg(double threshold);

  int PauseMs() const { return pause_ms_; }

 private:
  Env env_;
  bool sampled_ = false;            // a good sample was taken
  Clock::time_point last_sample_;   // when
  int pause_ms_ = 0;                // 0..kMaxPauseMs
};

// The process's throttle, shared by every walk of the run.
LoadThrottle& ProcessThrottle();

}  // namespace quarnutil
