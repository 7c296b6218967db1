// The scanner's load monitor: one weighted percentage of the machine's disk,
// processor-load and memory utilisation, and the load gate that holds a
// volume's scan until that percentage is below the scanner's threshold.
//
//   scanner::monitor::Configure({.threshold = 50});   // start-up, once
//   std::stop_source run;                               // one per scan run
//   if (!scanner::monitor::Start(run.get_token())) ... // stopped before the load fell
//   double now = scanner::monitor::MonitorSystemWeightedAvg();
//
// Figures:
//   disk    the mean "%util" of the devices of one extended iostat report taken
//           over one second, devices at 0 left out (0 without a working iostat)
//   load    the mean of the 1, 5 and 15 minute load averages per processor, in %
//   memory  (MemTotal - MemFree) / MemTotal in % (0 when MemTotal is 0 or missing)
//   weighted = 0.4 disk + 0.4 load + 0.2 memory
//
// The run-control latch: a scan run owns one std::stop_source; a stop of the
// run (stop request, kill, server unavailable) requests it, and every wait of
// the run watches its token. The gate's re-check pause ends at once on it, and
// so does the iostat measurement under way, so a stop never waits for the
// load. Each call is independent; any number of tasks may call at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/acfg/clock.h"
#include "foundation/conc/wait_group.h"

namespace scanner::monitor {

inline constexpr const char* kLoadAvgFile = "/proc/loadavg";
inline constexpr const char* kMemInfoFile = "/proc/meminfo";
// One extended device report over one second, the report since boot left
// out; the C locale keeps the decimal point a point.
inline constexpr const char* kDiskUtilCommand = "LC_ALL=C iostat -x -y -d 1 1";
inline constexpr const char* kNoIostat = "IOSTAT is not installed.Adaptive scanning may not work as expected";
inline constexpr std::chrono::seconds kGatePause{60};
inline constexpr double kDefaultThreshold = 50;

// What the monitor reads and how long the gate pauses; the defaults are the
// host's. Tests point the files and the command at fixtures.
struct Options {
  double threshold = kDefaultThreshold;  // in percent
  std::string loadAvgPath = kLoadAvgFile;
  std::string memInfoPath = kMemInfoFile;
  std::string diskCommand = kDiskUtilCommand;  // a shell command line; "" gives a disk figure of 0
  int processors = 0;                          // 0: the processors available to the process
  std::chrono::nanoseconds gatePause = kGatePause;
  acfg::Clock* clock = nullptr;  // the gate's pauses; null: the real clock
};

// Sets what the process-wide monitor uses (start-up; before any scan).
void Configure(const Options& options);
Options CurrentOptions();

// ---- Samples and figures ----

struct LoadSample {
  double One = 0, Five = 0, Fifteen = 0;
  std::chrono::system_clock::time_point Time;
};
// The three load averages of the file's first line (a field that is no number
// reads as 0; an unreadable file gives three zeros).
LoadSample getLoadAvgSample(const std::string& path);

struct MemSample {
  // "Buffers:", "Cached:", "MemTotal:", "MemFree:", "SwapTotal:", "SwapFree:",
  // "MemUsed:", "SwapUsed:" (kB); the last two are derived.
  std::map<std::string, uint64_t, std::less<>> Values;
  bool Complete = false;  // the file was read to its end and the derived values set
  std::chrono::system_clock::time_point Time;
  uint64_t Get(std::string_view key) const;
};
// Reads the keys above from a "/proc/meminfo" layout. A value that does not
// parse ends the reading without the derived values.
MemSample getMemSample(const std::string& path);

// Runs the command line with "bash -c" and returns its standard output; when
// it cannot run, fails, or writes to standard error, logs kNoIostat with the
// error output (info level) and returns "". A stop request ends it early
// (output "" and nothing logged).
std::string ExecCommand(const std::string& commandLine, std::stop_token stop = {});

// The disk figure of an extended iostat report: the mean of the non-zero
// values of its "%util" column, found by its header; 0 without one.
double DiskUtilFromReport(std::string_view report);
// Runs the command and takes its disk figure; "" gives 0. Empty output logs
// kNoIostat at debug level once per process.
double _getDiskUtil(const std::string& commandLine, std::stop_token stop = {});

// The figures of the configured monitor, in percent.
double GetLoadAvg();
double GetMemUtil();
double GetDiskUtil(std::stop_token stop = {});

// ---- Weighted utilisation and the gate ----

// disk weight * disk + load weight * load + memory weight * memory.
double MonitorSystemCustomWeightedAvg(double diskWeight, double loadWeight, double memWeight,
                                      std::stop_token stop = {});
// The weighted figure (0.4, 0.4, 0.2). Above the threshold the three figures
// are taken once more for a debug line (only when debug lines are written).
double MonitorSystemWeightedAvg(std::stop_token stop = {});

// The load gate: true as soon as the weighted figure is below the threshold
// (strictly); false as soon as `stop` is requested, also during a pause or a
// measurement. Re-checks every gatePause.
bool Start(std::stop_token stop);

// The monitor task: waits until `quit` is requested, logs "Received kill in
// Monitor" (debug) and marks one unit of `wg` done (the caller added it).
// The caller keeps the thread; it ends on its own once `quit` is requested.
std::jthread Init(std::stop_token quit, conc::WaitGroup& wg);

// Forgets that the missing-iostat notice was logged (tests).
void ResetNoticeForTest();

}  // namespace scanner::monitor
