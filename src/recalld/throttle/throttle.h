// The recall throttle: how many files the daemon starts to recall per time
// unit, as the agent configuration asks ("throttleenabled",
// "throttleduration" in seconds, "Throttlefilelimit"), and the once-a-minute
// report of how many first requests were asked for and refused.
//
//   recalld::Throttle throttle({.clock = &clock, .reportPool = ..., .report = ...});
//   throttle.ThrottleInit(&conf);                   // limiter from the settings, reporter started
//   rt->throttleAllow = [&] { return throttle.ThrottleAllow(); };
//   acfg::UpdateConfigRoutine([&](auto& o, auto& n) { throttle.UpdateThrottleiCfg(o, n); }, done);
//   ...
//   throttle.ThrottleFini();                        // the reporter ends
//
// Only a file's first request asks the throttle. The limiter is a token
// bucket: capacity = the file limit, full at start, one token back every
// duration / limit (3,600 s for a limit of 0); an interval of 0 lets every
// request pass, a capacity of 0 (with a finite interval) none. While the
// throttle is enabled every request asked is counted, and every refusal.
//
// The reporter wakes once a report period (60 s); when no report is in
// flight and the counts changed since its last report, it queues one report
// of the differences on the report pool (the "Recall" pool) and waits for
// its answer before it sends another. The report task answers through a
// reply slot that never blocks: a reporter that has ended (after a change of
// the settings, or at the stop) leaves the late answer to be dropped, and
// the worker goes on. A new reporter starts from totals of 0.
//
// Threads: ThrottleAllow from the request listener, UpdateThrottleiCfg from
// the configuration watcher, ThrottleInit and ThrottleFini from the start-up;
// the reporter is a thread of its own and the report runs on the pool. The
// counters are atomic; the limiter is replaced as a whole under a lock and is
// itself thread-safe; at most one reporter runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/acfg/acfg.h"
#include "foundation/acfg/clock.h"
#include "foundation/conc/oneshot.h"
#include "foundation/error.h"
#include "foundation/gojson.h"
#include "foundation/pool/task.h"
#include "foundation/pool/worker_pool.h"
#include "storage/objstore/errors.h"
#include "wire/https/client.h"

namespace recalld {

// A token bucket. Thread-safe.
class TokenBucket {
 public:
  // `capacity` tokens at most (and at start); one more every `interval`
  // (0: unlimited, every request passes).
  TokenBucket(int64_t capacity, std::chrono::nanoseconds interval, acfg::Clock& clock);
  // Takes a token when one is there.
  bool Allow();
  // Tokens per second (infinite for an interval of 0).
  double Rate() const;

 private:
  const int64_t capacity_;
  const int64_t interval_;  // nanoseconds
  acfg::Clock& clock_;
  std::mutex mu_;
  __int128 credit_;  // guarded by mu_: tokens held, in nanoseconds of interval
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

// The report's JSON body: both counts as decimal texts.
struct RateLimitReportRequestT {
  std::string TotalRequests;     // "totalRequests"
  std::string RejectedRequests;  // "rejectedRequests"

  static constexpr auto GoJsonFields() {
    return gojson::Record<RateLimitReportRequestT>(
        "recalld.RateLimitReportRequestT", gojson::Field("totalRequests", &RateLimitReportRequestT::TotalRequests),
        gojson::Field("rejectedRequests", &RateLimitReportRequestT::RejectedRequests));
  }
};

inline constexpr const char* kRateLimitReportPath = "/api/v1/policy/recall/rate_limit_report";

// Where a report goes: the daemon's client, the policy-server address, the
// access token as issued.
struct ReportTarget {
  std::shared_ptr<https::Client> client;
  std::string host;
  std::string token;
};

// Posts one report. Success for any status outside 300..599; 0x10000001 with
// the status and the reply body for one inside; 0x10000000 when sending or
// reading the reply failed; 1 when the request could not be made (no client
// or no address). No retry.
objstore::ErrorT ThrottleReport(const ReportTarget& target, uint64_t total, uint64_t rejected);

struct ThrottleReportInputT {
  uint64_t totRequests = 0;
  uint64_t rejRequests = 0;
};
struct ThrottleReportOutputT {
  objstore::ErrorT Err;
};

// Sends one report (through `report`) and answers on its reply slot, which
// never blocks the worker.
class ThrottleReportTaskT final : public task::Task {
 public:
  using ReportFn = std::function<objstore::ErrorT(uint64_t total, uint64_t rejected)>;
  ThrottleReportTaskT(ThrottleReportInputT in, conc::OneShotSender<ThrottleReportOutputT> rep, ReportFn report)
      : arg(in), repChan(std::move(rep)), report_(std::move(report)) {}
  void Execute() override;
  std::string LogForm() const override;

  ThrottleReportInputT arg;
  conc::OneShotSender<ThrottleReportOutputT> repChan;

 private:
  ReportFn report_;
};

struct ThrottleDeps {
  acfg::Clock* clock = nullptr;  // default: acfg::SystemClock()
  std::chrono::nanoseconds reportPeriod = std::chrono::seconds(60);
  // The pool the report runs on (the "Recall" pool); none: no report is made
  // this period (the counts wait for the next).
  std::function<pool::WorkerPool*()> reportPool;
  // Sends one report (normally ThrottleReport with the daemon's target).
  ThrottleReportTaskT::ReportFn report;
};

enum class ReporterState { kInitial, kRunning, kStopped };

class Throttle {
 public:
  explicit Throttle(ThrottleDeps deps);
  ~Throttle();  // ThrottleFini
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // With a configuration, ThrottleCfgInit first; then a new full limiter
  // from the stored settings and a new reporter. Never fails.
  errs::error ThrottleInit(const acfg::AgtQuarnInfo* cfg);
  // "yes" in any case enables the throttle and stores duration and limit
  // (negative values as 0); anything else disables it and keeps them.
  void ThrottleCfgInit(const acfg::AgtQuarnInfo& cfg);
  // Whether a file's first request may start its recall (counts it when enabled).
  bool ThrottleAllow();
  // The configuration watcher's callback: disabling only clears the flag; a
  // new duration or limit rebuilds the limiter (full) and the reporter.
  void UpdateThrottleiCfg(const acfg::AgtQuarnInfo& oldCfg, const acfg::AgtQuarnInfo& newCfg);
  // Stops the reporter and waits for it; nothing when none runs.
  void ThrottleFini();

  bool Enabled() const { return enabled_.load(); }
  uint64_t TotalRequests() const { return total_.load(); }
  uint64_t RejectedRequests() const { return rejected_.load(); }
  ReporterState State() const;
  // The stored settings: duration in seconds and file limit.
  std::pair<int64_t, int64_t> Settings() const;

 private:
  void InitLocked();
  void StopReporterLocked();
  void ReporterLoop(std::stop_token st);

  const ThrottleDeps deps_;
  acfg::Clock& clock_;

  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> rejected_{0};

  mutable std::mutex limiterMu_;
  std::shared_ptr<TokenBucket> limiter_;  // guarded by limiterMu_; replaced as a whole

  // Serialises ThrottleInit, UpdateThrottleiCfg and ThrottleFini.
  mutable std::mutex controlMu_;
  int64_t durationSec_ = 60;   // guarded by controlMu_
  int64_t fileLimit_ = 100;    // guarded by controlMu_
  ReporterState state_ = ReporterState::kInitial;  // guarded by controlMu_
  std::jthread reporter_;      // guarded by controlMu_
};

}  // namespace recalld
