// quarnscanner's command line, parsed as Go's flag package parses it (see
// foundation/goflag.h), and the default scan interval from the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/goflag.h"

namespace scanner::program {

inline constexpr const char* kScanIntervalEnv = "SCAN_INTERVAL_DAYS";
inline constexpr uint64_t kSecondsPerDay = 86400;
inline constexpr uint64_t kDefaultIntervalDays = 7;
// The longest interval the loop's clock can hold (a count of nanoseconds in
// 64 bits): a little over 292 years.
inline constexpr uint64_t kMaxIntervalSeconds = uint64_t{9223372036};
// The most walker threads one volume may be given.
inline constexpr int64_t kMaxThreads = 4096;

struct ScannerFlags {
  uint64_t interval = kDefaultIntervalDays * kSecondsPerDay;  // seconds, period of the version-1 loop
  int64_t threads = 10;                                        // walker threads per volume
  double threshold = 50;                                       // load threshold of the load gate, in %
  bool filterMirlShadow = true;                                // leave Mirl shadow volumes out
};

// The default of -interval in seconds: SCAN_INTERVAL_DAYS days when it is set,
// not empty and an unsigned decimal number whose seconds fit the loop's clock;
// else 7 days. "0" gives 0, which ParseFlags then refuses.
uint64_t getScanIntervalFromEnv();

// Parses args (without the program name), the default of -interval taken
// from getScanIntervalFromEnv(). Messages and the usage are appended to
// `diag` (what goes to standard error). Refused as bad flags besides Go's own
// errors: an interval of 0 or longer than kMaxIntervalSeconds (the loop would
// have no usable period) and a number of threads outside 1..kMaxThreads.
goflag::Outcome ParseFlags(const std::vector<std::string>& args, const std::string& program, ScannerFlags& flags,
                           std::string& diag);

}  // namespace scanner::program
