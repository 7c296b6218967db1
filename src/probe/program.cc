/*
 * Builds the service table, checks it against the host, and turns the result into a health file
 * and an exit status.
 */
#include "probe/program.h"

#include <cstdio>
#include <string>

#include "platform/paths.h"

namespace dashboardhealth {

errs::error toDashboardView(int result, const std::vector<ServiceStatus>& services) {
  // Any result other than kHealthy is written as Unhealthy, so kDisabled has to be filtered out
  // before this call, as RunProbe does.
  return ToDashboardView(kTopName, result != kHealthy ? "Unhealthy" : "Healthy", 0, std::nullopt,
                         ToServiceHealth(services), platform::Path(platform::kHealthFile));
}

int RunProbe(const Host& host) {
  std::vector<ServiceStatus> services = ServiceTable();
  const int result = CheckServiceHealth(services, host);
  if (result == kDisabled) return 0;
  if (errs::error err = toDashboardView(result, services)) {
    const std::string line = err.Error();  // printed as it is, without a line end
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

}  // namespace dashboardhealth
