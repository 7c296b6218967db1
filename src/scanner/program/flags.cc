/*
 * Turns the scanner's command line into a ScannerFlags, with the default period read from the
 * environment in days and converted to seconds. ParseFlags binds the flags to their fields, lets
 * the flag set parse the arguments, and then checks the ranges of the interval and the thread
 * count. The environment is read again when an interval of 0 has to be explained, so the message
 * can point at the variable or at the flag.
 */
#include "scanner/program/flags.h"

#include <cstdlib>

#include "foundation/gofmt.h"

namespace scanner::program {

uint64_t getScanIntervalFromEnv() {
  constexpr uint64_t kDefault = kDefaultIntervalDays * kSecondsPerDay;
  const char* v = std::getenv(kScanIntervalEnv);
  if (v == nullptr || *v == '\0') return kDefault;
  uint64_t days = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    // A sign, blank or decimal point anywhere drops the whole value: "+3" gives the 7 day default,
    // not 3 days and not an error.
    if (*p < '0' || *p > '9') return kDefault;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so neither this step nor the final conversion to seconds can
    // overflow. The limit is 9223372036 / 86400 = 106751 days: at 10675 a next digit 1 passes
    // (106750 / 10 = 10675), while a 2 gives 10674 and falls back to the default.
    if (days > (kMaxIntervalSeconds / kSecondsPerDay - digit) / 10) return kDefault;
    days = days * 10 + digit;
  }
  return days * kSecondsPerDay;
}

goflag::Outcome ParseFlags(const std::vector<std::string>& args, const std::string& program, ScannerFlags& f,
                           std::string& diag) {
  goflag::FlagSet fs(program);
  fs.Uint64("interval", &f.interval, getScanIntervalFromEnv(),
            "Default scanner auto-schedule interval in seconds (defaults to SCAN_INTERVAL_DAYS env variable)");
  fs.Int64("threads", &f.threads, 10, "No. of worker threads used by scanner per run");
  fs.Float64("threshold", &f.threshold, 50, "The threshold of load set on the adaptive scan monitor in %");
  fs.Bool("filterMirlShadow", &f.filterMirlShadow, true, "set this flag to false to scan Mirl shadow volumes");
  const goflag::Outcome outcome = fs.Parse(args, diag);
  if (outcome != goflag::Outcome::kOk) return outcome;
  auto bad = [&](const std::string& line) {
    diag += line + "\n" + fs.Usage();
    return goflag::Outcome::kBad;
  };
  if (f.interval == 0) {
    // The variable is named when it is set and itself yields 0. With SCAN_INTERVAL_DAYS=3 and
    // -interval 0 the second call gives 259200, so the flag is named instead.
    return bad(std::getenv(kScanIntervalEnv) != nullptr && f.interval == getScanIntervalFromEnv()
                   ? gofmt::Sprintf("invalid scan interval 0: %s=%q gives no interval; set it to 1 or more days, or "
                                    "give -interval in seconds",
                                    std::string(kScanIntervalEnv), std::string(std::getenv(kScanIntervalEnv)))
                   : std::string("invalid value \"0\" for flag -interval: the interval must be at least 1 second"));
  }
  if (f.interval > kMaxIntervalSeconds) {
    return bad(gofmt::Sprintf("invalid value \"%d\" for flag -interval: the interval must be at most %d seconds",
                              f.interval, kMaxIntervalSeconds));
  }
  if (f.threads < 1 || f.threads > kMaxThreads) {
    return bad(gofmt::Sprintf("invalid value \"%d\" for flag -threads: the number of threads must be 1 to %d",
                              f.threads, kMaxThreads));
  }
  return outcome;
}

}  // namespace scanner::program
