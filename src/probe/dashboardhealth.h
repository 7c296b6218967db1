// The health of the three daemons as the service manager and the process
// table see it, and the health file an outside reader (a dashboard) reads.
//
//   auto services = dashboardhealth::ServiceTable();
//   int result = dashboardhealth::CheckServiceHealth(services);
//   // 2: a disabled daemon decided the check; nothing is written
//   errs::error err = dashboardhealth::ToDashboardView(
//       kTopName, result ? "Unhealthy" : "Healthy", 0, std::nullopt,
//       dashboardhealth::ToServiceHealth(services), platform::Path(platform::kHealthFile));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/gojson.h"
#include "platform/subprocess.h"

namespace dashboardhealth {

inline constexpr int kHealthy = 0;
inline constexpr int kNotActive = 1;
inline constexpr int kDisabled = 2;

inline constexpr const char* kTopName = "Dornwell Tepra Quarn Client";
inline constexpr const char* kMessageKey = "Common_DaemonService2";

// One daemon under examination.
struct ServiceStatus {
  std::string DisplayName;  // shown in the health file
  std::string ServiceName;  // the unit name given to systemctl
  int64_t Uptime = 0;       // start of the unit's main process, Unix seconds; 0 until found
  int Status = kHealthy;    // kHealthy, kNotActive or kDisabled
};

// The three daemons, in the order they are examined.
std::vector<ServiceStatus> ServiceTable();

// One record of the health file.
struct ServiceHealth {
  std::string ServiceName;
  std::string Status;  // "Healthy" or "Unhealthy"
  int64_t Uptime = 0;  // "runningSince"
  std::optional<std::vector<std::string>> AdditionalInfo;
  std::optional<std::vector<ServiceHealth>> Children;
};
constexpr auto GoJsonFields(const ServiceHealth*) {
  return gojson::Record<ServiceHealth>(
      "dashboardhealth.ServiceHealth", gojson::Field("serviceName", &ServiceHealth::ServiceName),
      gojson::Field("status", &ServiceHealth::Status), gojson::Field("runningSince", &ServiceHealth::Uptime),
      gojson::Field("additionalInfo", &ServiceHealth::AdditionalInfo),
      gojson::Field("children", &ServiceHealth::Children));
}

// How the check reaches the host: the tools it runs and the clock.
struct Host {
  std::function<platform::CommandResult(const std::vector<std::string>&)> run;
  std::function<int64_t()> now;  // Unix seconds
  std::string systemctl;         // paths of the tools
  std::string ps;
};
// The real tools (below the sandbox root when one is set), each run with a
// time limit, and the system clock.
Host SystemHost();

// Asks systemctl and ps about every service, fills in its Status and Uptime
// and returns the result: the value set last in table order (2 for a disabled
// unit, 1 for one that is not active, whose main process cannot be asked
// for, or for which systemctl cannot be run at all), 0 when none set it.
int CheckServiceHealth(std::vector<ServiceStatus>& services, const Host& host = SystemHost());

// One health record per service, in table order.
std::vector<ServiceHealth> ToServiceHealth(const std::vector<ServiceStatus>& services);

// Writes the top record as indented JSON to `path`, through a new file in
// the same folder renamed over it, so a reader sees the old or the new file
// whole. A new file gets mode 0666 less the file-creation mask; a file that
// exists keeps its mode and owner. The error's text is the line the program
// prints ("Error Creating <path>", "Error Opening <path>", "Error getting
// file info for <path>", "Unable to Write Health to file <path> with error
// <error>").
errs::error ToDashboardView(const std::string& serviceName, const std::string& status, int64_t uptime,
                            std::optional<std::vector<std::string>> additionalInfo,
                            std::optional<std::vector<ServiceHealth>> children, const std::string& path);

}  // namespace dashboardhealth
