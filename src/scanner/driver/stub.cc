// Landing point for the run driver's API; the implementation follows.
#include "scanner/driver/driver.h"

namespace scanner::driver {
void Configure(const Settings&) {}
void startScanner(ScanRunConfig) {}
void stopScanner(uint32_t) {}
void startV1Scanner(std::chrono::nanoseconds, conc::WaitGroup* wg) {
  if (wg) wg->Done();
}
void KillScanner() {}
void Shutdown() {}
}  // namespace scanner::driver
