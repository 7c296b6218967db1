// What the driver calls on the host by default.
#include <condition_variable>
#include <mutex>

#include "scanner/load/monitor.h"
#include "scanner/driver/state.h"

namespace scanner::driver {

// Builds the default callbacks through which the driver reaches the host. Sleep waits on a
// condition variable that nobody notifies, with a predicate that stays false, so just the timeout
// or a stop request ends it; it returns false once a stop is requested.
Environment HostEnvironment() {
  Environment env;
  env.VolumesToScan = [](bool filterMirlShadow) { return volumes::GetVolumesToScan(filterMirlShadow); };
  env.LoadGate = [](std::stop_token stop) { return monitor::Start(stop); };
  env.WeightedLoad = [] { return monitor::MonitorSystemWeightedAvg(); };
  env.Sleep = [](std::chrono::nanoseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  return env;
}

}  // namespace scanner::driver
