/*
 * Turns an iostat report, the load averages and the memory counts into percentages, weighs them
 * into one figure, and can hold a caller until that figure falls below a threshold. The public
 * calls copy the options under g_mu and then measure without the lock, so a slow disk command does
 * not block Configure. Take gathers the three figures, Weighted combines them, and Start repeats
 * that with pauses in between. A source that cannot be read counts as 0 and so lowers the result.
 * The stop token runs through to the disk command, and a figure taken during a stop must not be
 * used.
 */
#include "scanner/load/monitor.h"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "foundation/daemonkit/daemonkit.h"
#include "foundation/gostrings.h"
#include "foundation/qlog.h"
#include "platform/subprocess.h"

namespace scanner::monitor {
namespace {

// A report is a few lines per device; a longer answer is no report.
constexpr size_t kMaxCommandOutput = 1 << 20;
constexpr std::chrono::seconds kCommandTimeout{30};
// The longest "/proc" line read.
constexpr size_t kMaxLine = 4096;

std::shared_mutex g_mu;
Options g_options;  // guarded by g_mu
std::atomic<bool> g_notice_logged{false};

const qlog::LogFields kLog{qlog::kVeskScanner, qlog::kOpScanner, nullptr};

// Prefers the processors this process may run on. sched_getaffinity can fail on hosts with more
// processors than cpu_set_t holds, and hardware_concurrency may return 0, so the last resort is 1
// and LoadFigure never divides by zero.
int AvailableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// strconv.ParseFloat of the whole text; nullopt when it is no number.
std::optional<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12.5" is a number, "12.5%" is not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// strconv.ParseUint(s, 10, 64).
std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ReadLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // The rest of an overlong line is dropped, not returned as the next line.
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  return true;
}

constexpr const char* kMemKeys[] = {"Buffers:",  "Cached:",   "MemTotal:", "MemFree:",
                                    "SwapTotal:", "SwapFree:", "MemUsed:",  "SwapUsed:"};

bool IsMemKey(std::string_view k) {
  for (const char* key : kMemKeys) {
    if (k == key) return true;
  }
  return false;
}

// a - b, or 0 when b is larger (a damaged file must not read as nearly 2^64 kB).
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void Configure(const Options& options) {
  std::unique_lock lk(g_mu);
  g_options = options;
}

// Returns a copy, so one measurement sees a consistent set of options even while Configure runs.
Options CurrentOptions() {
  std::shared_lock lk(g_mu);
  return g_options;
}

void ResetNoticeForTest() { g_notice_logged.store(false); }

// ---- Samples ----

LoadSample getLoadAvgSample(const std::string& path) {
  LoadSample s;
  s.Time = std::chrono::system_clock::now();
  std::ifstream in(path);
  std::string line;
  if (!in || !ReadLine(in, line)) return s;
  const auto fields = gostrings::Fields(line);
  double* slots[] = {&s.One, &s.Five, &s.Fifteen};
  for (size_t i = 0; i < 3 && i < fields.size(); ++i) *slots[i] = ParseFloat(fields[i]).value_or(0);
  return s;
}

uint64_t MemSample::Get(std::string_view key) const {
  auto it = Values.find(key);
  return it == Values.end() ? 0 : it->second;
}

MemSample getMemSample(const std::string& path) {
  MemSample s;
  s.Time = std::chrono::system_clock::now();
  // Every key starts at 0, so the map has all of them even when the file is missing or cut short.
  for (const char* key : kMemKeys) s.Values[key] = 0;
  std::ifstream in(path);
  if (!in) return s;
  for (std::string line; ReadLine(in, line);) {
    const auto fields = gostrings::Fields(line);
    // Takes lines of the form "MemTotal: 16000 kB"; lines without a unit have two fields and are
    // skipped.
    if (fields.size() != 3 || !IsMemKey(fields[0])) continue;
    const auto v = ParseUint(fields[1]);
    if (!v) return s;
    s.Values[std::string(fields[0])] = *v;
  }
  // With MemTotal 16000 and MemFree 4000 this gives 12000. Buffers and cache count as used.
  s.Values["MemUsed:"] = Minus(s.Get("MemTotal:"), s.Get("MemFree:"));
  s.Values["SwapUsed:"] = Minus(s.Get("SwapTotal:"), s.Get("SwapFree:"));
  s.Complete = true;
  return s;
}

// ---- Disk figure ----

std::string ExecCommand(const std::string& commandLine, std::stop_token stop) {
  platform::CommandResult r = platform::RunCommand(
      {"bash", "-c", commandLine},
      {.timeout = kCommandTimeout, .max_output = kMaxCommandOutput, .search_path = true, .keep_stderr = true,
       .stop = stop});
  // Tested before the error, so a requested stop does not log the missing-iostat notice.
  if (r.stopped) return "";
  // Any text on standard error discards the output, even when the command succeeded; r.err may
  // then be null, hence the choice below.
  if (r.err || !r.error_output.empty()) {
    qlog::Info(kNoIostat, r.error_output.empty() ? r.err.Error() : r.error_output);
    return "";
  }
  return std::move(r.output);
}

// With the header "Device r/s %util" and the rows "sda 3 40", "sdb 0 0" and "sdc 9 20", the column
// is 2 and the result is (40 + 20) / 2 = 30.
double DiskUtilFromReport(std::string_view report) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= report.size();) {
    size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  // The header names the columns; the device rows follow it up to the first
  // empty line.
  size_t column = 0;
  size_t row = 0;
  for (; row < lines.size(); ++row) {
    const auto fields = gostrings::Fields(lines[row]);
    size_t i = 0;
    while (i < fields.size() && fields[i] != "%util") ++i;
    if (i < fields.size()) {
      column = i;
      break;
    }
  }
  double sum = 0;
  int count = 0;
  // Steps past the header. Without one, row is already at the end, so the loop does not run and
  // the result is 0.
  for (++row; row < lines.size(); ++row) {
    const auto fields = gostrings::Fields(lines[row]);
    if (fields.empty()) break;
    const double v = column < fields.size() ? ParseFloat(fields[column]).value_or(0) : 0;
    if (v == 0) continue;
    sum += v;
    ++count;
  }
  return count == 0 ? 0 : sum / count;
}

double _getDiskUtil(const std::string& commandLine, std::stop_token stop) {
  if (commandLine.empty()) return 0;
  const std::string out = ExecCommand(commandLine, stop);
  // The exchange comes last, so a stopped or successful run does not use up the one notice.
  if (out.empty() && !stop.stop_requested() && !g_notice_logged.exchange(true)) qlog::Debugf(kNoIostat);
  return DiskUtilFromReport(out);
}

// ---- Figures of the configured monitor ----

namespace {

// Loads of 2, 4 and 6 on 8 processors give 4 / 8 * 100 = 50. The figure can exceed 100.
double LoadFigure(const Options& o) {
  const LoadSample s = getLoadAvgSample(o.loadAvgPath);
  const int cpus = o.processors > 0 ? o.processors : AvailableProcessors();
  return (s.One + s.Five + s.Fifteen) / 3 / cpus * 100;
}

double MemFigure(const Options& o) {
  const MemSample s = getMemSample(o.memInfoPath);
  const uint64_t total = s.Get("MemTotal:");
  if (total == 0) return 0;
  return static_cast<double>(s.Get("MemUsed:")) / static_cast<double>(total) * 100;
}

struct Figures {
  double disk = 0, load = 0, mem = 0;
};

Figures Take(const Options& o, const std::stop_token& stop) {
  Figures f;
  f.disk = _getDiskUtil(o.diskCommand, stop);
  f.load = LoadFigure(o);
  f.mem = MemFigure(o);
  return f;
}

// Disk 60, load 50 and memory 75 give 24 + 20 + 15 = 59.
double Weighted(const Options& o, const std::stop_token& stop) {
  const Figures f = Take(o, stop);
  const double avg = 0.4 * f.disk + 0.4 * f.load + 0.2 * f.mem;
  if (avg > o.threshold && qlog::CurrentLevel() >= qlog::DebugLevel && !stop.stop_requested()) {
    // This runs the disk command again. The logged parts come from the second reading and avg from
    // the first, so they need not add up.
    const Figures again = Take(o, stop);
    kLog.Debugf("Disk util : %v,Load util : %v,Mem util : %v , Weighted Avg %v", 0.4 * again.disk,
                0.4 * again.load, 0.2 * again.mem, avg);
  }
  return avg;
}

}  // namespace

double GetLoadAvg() { return LoadFigure(CurrentOptions()); }
double GetMemUtil() { return MemFigure(CurrentOptions()); }
double GetDiskUtil(std::stop_token stop) { return _getDiskUtil(CurrentOptions().diskCommand, stop); }

// The weights are not normalised: 1, 1, 1 on figures of 60, 50 and 75 give 185.
double MonitorSystemCustomWeightedAvg(double diskWeight, double loadWeight, double memWeight, std::stop_token stop) {
  const Figures f = Take(CurrentOptions(), stop);
  return diskWeight * f.disk + loadWeight * f.load + memWeight * f.mem;
}

double MonitorSystemWeightedAvg(std::stop_token stop) { return Weighted(CurrentOptions(), stop); }

bool Start(std::stop_token stop) {
  // Copied once, so a later Configure does not reach a gate that is already waiting.
  const Options o = CurrentOptions();
  acfg::Clock& clock = o.clock != nullptr ? *o.clock : daemonkit::PauseClock();
  for (;;) {
    if (stop.stop_requested()) return false;
    const double avg = Weighted(o, stop);
    // A stop cuts the disk measurement short and its figure becomes 0, which could push avg below
    // the threshold; without this second check the gate would open on a stop.
    if (stop.stop_requested()) return false;
    if (avg < o.threshold) return true;
    if (!clock.SleepFor(o.gatePause, stop)) return false;
  }
}

// The thread ignores its own stop token, so destroying the returned jthread blocks until quit is
// requested. wg is held by reference and must outlive the thread.
std::jthread Init(std::stop_token quit, conc::WaitGroup& wg) {
  return std::jthread([quit, &wg] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // Nothing notifies cv and the predicate stays false, so only the request on quit ends the
    // wait.
    cv.wait(lk, quit, [] { return false; });
    kLog.Debugf("Received kill in Monitor");
    wg.Done();
  });
}

}  // namespace scanner::monitor
