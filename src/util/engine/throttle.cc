/*
 * Slows a caller down while the machine is loaded. Each call that is due reads the load average,
 * moves a remembered pause one step up or down and sleeps for it. The pause and the sample time
 * live on between calls, so the delay builds up and fades gradually.
 */
#include "util/engine/throttle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/stdlog.h"
#include "platform/syserr.h"

namespace quarnutil {

std::pair<double, errs::error> getLoadAvgSample(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {0, platform::PathError("open", path, errno)};
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string first;
  if (!(fields >> first)) return {0, errs::New("no load average in the first line of " + path)};
  char* end = nullptr;
  const double v = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || *end != '\0') {
    return {0, errs::New("strconv.ParseFloat: parsing \"" + first + "\": invalid syntax")};
  }
  return {v, nullptr};
}

LoadThrottle::LoadThrottle(Env env) : env_(std::move(env)) {
  if (!env_.now) env_.now = [] { return Clock::now(); };
  if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env_.sample) env_.sample = [] { return getLoadAvgSample(kLoadAvgFile); };
}

void LoadThrottle::monitorLoadAvg(double threshold) {
  const Clock::time_point now = env_.now();
  if (sampled_ && now - last_sample_ <= kSampleEvery) return;
  auto [load, err] = env_.sample();
  // A failed sample leaves the sample time untouched, so the next call tries again at once.
  if (err) {
    stdlog::PrintValues("Error: Error while featch load avg, error: ", err);
    return;
  }
  sampled_ = true;
  last_sample_ = now;
  // From no pause, three high samples sleep 10, 20 and 30 ms; one in the limit then sleeps 20 ms.
  // A load equal to the threshold counts as in the limit.
  if (load > threshold) {
    pause_ms_ = std::min(pause_ms_ + kStepMs, kMaxPauseMs);
    stdlog::PrintValues(" load avg (high):", load, " time interval:", pause_ms_);
    env_.sleep(std::chrono::milliseconds(pause_ms_));
    return;
  }
  pause_ms_ = std::max(pause_ms_ - kStepMs, 0);
  if (pause_ms_ > 0) {
    stdlog::PrintValues(" load avg (in limit):", load, " time interval:", pause_ms_);
    env_.sleep(std::chrono::milliseconds(pause_ms_));
  }
}

LoadThrottle& ProcessThrottle() {
  // Never deleted, so it stays valid while static objects are destroyed at exit.
  static LoadThrottle* t = new LoadThrottle();
  return *t;
}

}  // namespace quarnutil
