// The driver's process-wide state: the run flags, the current volume, the
// run-control latch and the bound of stop hand-overs. One lock guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "scanner/driver/driver.h"

namespace scanner::driver {

struct DriverState {
  std::mutex mu;
  Settings settings;                 // guarded by mu
  Environment env;                   // guarded by mu
  std::shared_ptr<PerVol> current;   // guarded by mu; the volume stop codes go to
  std::stop_source latch;            // guarded by mu; the current run's (or loop's) run-control latch
  std::stop_source handoverEnd;      // guarded by mu; fires when the run (or loop) taking codes has ended
  int64_t runStart = 0;              // guarded by mu
  std::atomic<bool> killed{false}, stopped{false};

  // Only one run at a time: a run started while the last one winds down
  // waits for it.
  std::mutex runMu;
};
DriverState& Driver();

// The environment in use (a copy: callers may run it without the lock).
Environment Env();
Settings CurrentSettings();
std::shared_ptr<PerVol> Current();
void SetCurrent(std::shared_ptr<PerVol> vol);
// A stop code the current volume's sender offers now, if any.
std::optional<int> TryTakeStop();
// Any of killed, stopped, service unavailable.
bool AnyRunFlag();
// Hands `code` to the current volume, waiting until it is taken or the run
// (or loop) ends; false when there is no current volume or nobody took it.
bool HandOver(int code);
int64_t Now();

// The host's defaults of the environment.
Environment HostEnvironment();

}  // namespace scanner::driver
