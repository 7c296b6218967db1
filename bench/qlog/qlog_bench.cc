// Cost of the logging layer against its baselines, measured in one run:
//   - a call suppressed by the level against an empty call with the same
//     arguments (the filter must cost about one comparison);
//   - an enabled line against a raw write(2) of the same bytes to the same
//     file (formatting and locking on top of the system call).
// The ratios are worked out by scripts reading the JSON output, or by eye.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/qlog.h"

namespace {

const std::string kPath = "/vol1/projects/report.docx";

// The baseline of a suppressed call: a call that the compiler cannot drop,
// with the same arguments, that does nothing.
[[gnu::noinline]] void EmptyCall(const char* format, int n, const std::string& s) {
  benchmark::DoNotOptimize(format);
  benchmark::DoNotOptimize(n);
  benchmark::DoNotOptimize(&s);
}

void BM_EmptyCall(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) EmptyCall("copied %d chunks of %s", ++n, kPath);
}
BENCHMARK(BM_EmptyCall);

void BM_SuppressedDebugf(benchmark::State& state) {
  qlog::ResetForTest();
  qlog::QlogInit({open("/dev/null", O_WRONLY | O_CLOEXEC), "error", "BENCH"});
  int n = 0;
  for (auto _ : state) qlog::Debugf("copied %d chunks of %s", ++n, kPath);
}
BENCHMARK(BM_SuppressedDebugf);

void BM_SuppressedDebugList(benchmark::State& state) {
  qlog::ResetForTest();
  qlog::QlogInit({open("/dev/null", O_WRONLY | O_CLOEXEC), "error", "BENCH"});
  int n = 0;
  for (auto _ : state) qlog::Debug("copied", ++n, kPath);
}
BENCHMARK(BM_SuppressedDebugList);

// Output targets: 0 = /dev/null (the system call alone), 1 = a regular file
// under TMPDIR (truncated now and then so it stays small).
struct Target {
  int fd = -1;
  std::string path;
  explicit Target(int kind) {
    if (kind == 0) {
      path = "/dev/null";
      fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      const char* dir = std::getenv("TMPDIR");
      path = std::string(dir && *dir ? dir : "/tmp") + "/qlog_bench_XXXXXX";
      fd = mkstemp(path.data());
      close(fd);
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
  }
  ~Target() {
    close(fd);
    if (path != "/dev/null") unlink(path.c_str());
  }
  void Trim(int64_t i) {
    if ((i & 0xffff) == 0 && path != "/dev/null" && ftruncate(fd, 0) != 0) std::abort();
  }
};

void BM_RawWrite(benchmark::State& state) {
  Target target(static_cast<int>(state.range(0)));
  std::string line;
  qlog::detail::AppendLine(line, true, qlog::detail::FormatTime(time(nullptr)), qlog::InfoLevel,
                           "copied 42 chunks of " + kPath, "");
  int64_t i = 0;
  for (auto _ : state) {
    target.Trim(++i);
    if (write(target.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RawWrite)->Arg(0)->Arg(1);

void BM_EnabledInfof(benchmark::State& state) {
  Target target(static_cast<int>(state.range(0)));
  qlog::ResetForTest();
  qlog::QlogInit({target.fd, "info", "BENCH"});
  int64_t i = 0;
  for (auto _ : state) {
    target.Trim(++i);
    qlog::Infof("copied %d chunks of %s", 42, kPath);
  }
  qlog::ResetForTest();
}
BENCHMARK(BM_EnabledInfof)->Arg(0)->Arg(1);

// The enabled line and the raw write of the same bytes, alternated inside
// one loop, so that a busy machine slows both alike; the counters give the
// mean of each and their ratio.
void BM_PairedEnabledVsRawWrite(benchmark::State& state) {
  Target target(static_cast<int>(state.range(0)));
  qlog::ResetForTest();
  qlog::QlogInit({target.fd, "info", "BENCH"});
  std::string line;
  qlog::detail::AppendLine(line, true, qlog::detail::FormatTime(time(nullptr)), qlog::InfoLevel,
                           "copied 42 chunks of " + kPath, "");
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  };
  int64_t raw_ns = 0, qlog_ns = 0, i = 0;
  for (auto _ : state) {
    target.Trim(++i);
    int64_t t0 = now();
    if (write(target.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    int64_t t1 = now();
    qlog::Infof("copied %d chunks of %s", 42, kPath);
    int64_t t2 = now();
    raw_ns += t1 - t0;
    qlog_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ns"] = static_cast<double>(raw_ns) / n;
  state.counters["qlog_ns"] = static_cast<double>(qlog_ns) / n;
  state.counters["ratio"] = static_cast<double>(qlog_ns) / static_cast<double>(raw_ns);
  qlog::ResetForTest();
}
BENCHMARK(BM_PairedEnabledVsRawWrite)->Arg(0)->Arg(1);

// At debug level every line also carries the caller's location.
void BM_EnabledDebugfWithSource(benchmark::State& state) {
  Target target(0);
  qlog::ResetForTest();
  qlog::QlogInit({target.fd, "debug", "BENCH"});
  for (auto _ : state) qlog::Debugf("copied %d chunks of %s", 42, kPath);
  qlog::ResetForTest();
}
BENCHMARK(BM_EnabledDebugfWithSource);

// Eight threads logging to one file: the line lock is the shared point.
void BM_EnabledInfofThreads(benchmark::State& state) {
  static Target* target = nullptr;
  if (state.thread_index() == 0) {
    target = new Target(0);
    qlog::ResetForTest();
    qlog::QlogInit({target->fd, "info", "BENCH"});
  }
  for (auto _ : state) qlog::Infof("copied %d chunks of %s", 42, kPath);
  if (state.thread_index() == 0) {
    qlog::ResetForTest();
    delete target;
    target = nullptr;
  }
}
BENCHMARK(BM_EnabledInfofThreads)->Threads(8)->UseRealTime();

}  // namespace
