// The program vitalsprobe: one check of the three daemons, then the health
// file unless a disabled daemon decided the check.
#pragma once

#include <vector>

#include "foundation/error.h"
#include "probe/dashboardhealth.h"

namespace dashboardhealth {

// Writes the health file for `result` with the records of `services`.
errs::error toDashboardView(int result, const std::vector<ServiceStatus>& services);

// The whole run; the exit status (0, or 1 when the health file cannot be
// written, after its line on standard output).
int RunProbe(const Host& host = SystemHost());

}  // namespace dashboardhealth
