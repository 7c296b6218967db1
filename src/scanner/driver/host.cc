// What the driver calls on the host by default.
#include <condition_variable>
#include <mutex>

#include "foundation/qlog.h"
#include "scanner/driver/state.h"

namespace scanner::driver {

Environment HostEnvironment() {
  Environment env;
  env.VolumesToScan = [](bool) {
    qlog::Errorf("No volume lookup is installed: nothing to scan");
    return std::vector<VolumeToScan>{};
  };
  env.LoadGate = [](std::stop_token stop) { return !stop.stop_requested(); };
  env.WeightedLoad = [] { return 0.0; };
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
