/*
 * Turns the configured duration and file limit into a token bucket, decides and counts recall
 * requests against it, and reports the counts in the background. ThrottleAllow reads an atomic
 * flag, copies the current bucket pointer and spends a token outside the lock, so a change of
 * settings can swap the bucket under running callers. The control methods run under controlMu_,
 * and a rebuild stops the old reporter before it starts the next. The reporter thread shares only
 * the atomic counters with the request path; it passes count differences to a pool task, whose
 * answer comes back through an inbox.
 */
#include "recalld/throttle/throttle.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "foundation/conc/inbox.h"
#include "foundation/gofmt.h"
#include "foundation/pool/forward.h"
#include "foundation/qlog.h"

namespace recalld {
namespace {

using objstore::ErrorT;

// Must stay above zero: TokenBucket takes an interval of 0 as unlimited, while a limit of 0 gives
// a capacity of 0 that has to refuse.
constexpr std::chrono::seconds kZeroLimitInterval(3600);
constexpr size_t kReplyCap = 1 << 20;
constexpr const char* kTaskLabel = "ThrottleReportTaskT::Execute";

bool EqualFoldYes(const std::string& s) {
  if (s.size() != 3) return false;
  // The length test comes first, so at most three characters are copied. The lambda takes unsigned
  // char because std::tolower is undefined for negative char values.
  std::string l = s;
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  return l == "yes";
}

// Seconds as nanoseconds, without overflow (a duration past ~292 years is
// as good as forever).
int64_t SecondsToNanos(int64_t sec) {
  // kMax is 9,223,372,036 seconds; from there on the result is pinned to the largest int64_t
  // instead of being multiplied.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return sec >= kMax ? std::numeric_limits<int64_t>::max() : sec * 1'000'000'000;
}

// The limiter's interval for a duration and a file limit.
std::chrono::nanoseconds Interval(int64_t durationSec, int64_t limit) {
  if (limit == 0) return kZeroLimitInterval;
  // The division drops the remainder: 60 s and a limit of 100 give 600,000,000 ns per token. A
  // duration of 0 gives an interval of 0, which lets all requests pass.
  return std::chrono::nanoseconds(SecondsToNanos(durationSec) / limit);
}

gofmt::Value RecordValue(const char* type, const std::vector<discovery::FieldView>& fields) {
  std::vector<std::pair<std::string, gofmt::Value>> out;
  for (const auto& f : fields) out.emplace_back(std::string(f.Name), f.Value);
  return gofmt::Value::Record(type, std::move(out));
}

gofmt::Value ConfigValue(const acfg::AgtQuarnInfo& c) {
  return gofmt::Value::Record("acfg.AgtQuarnInfo",
                              {{"Agi", RecordValue("acfg.AgtGlobalInfo", discovery::Fields(c.Agi))},
                               {"Asi", RecordValue("acfg.AgtSpecInfo", discovery::Fields(c.Asi))}});
}

}  // namespace

// ---------------------------------------------------------------- TokenBucket

TokenBucket::TokenBucket(int64_t capacity, std::chrono::nanoseconds interval, acfg::Clock& clock)
    : capacity_(std::max<int64_t>(capacity, 0)), interval_(std::max<int64_t>(interval.count(), 0)), clock_(clock),
      credit_(static_cast<__int128>(capacity_) * interval_), last_(clock.Monotonic()) {}

// Credit is kept as time, not as whole tokens, so fractions survive between calls. With 100 tokens
// at 600 ms, full credit is 60 s; once it is spent, a call 300 ms later is refused but keeps its
// 300 ms, and a call after another 300 ms passes.
bool TokenBucket::Allow() {
  if (interval_ == 0) return true;
  std::lock_guard lk(mu_);
  const auto now = clock_.Monotonic();
  if (now > last_) {
    // The product is taken in 128 bits because two 64-bit factors can exceed 64 bits.
    const __int128 full = static_cast<__int128>(capacity_) * interval_;
    credit_ = std::min(full, credit_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    // The time stamp advances even when the credit was capped, so idle time beyond a full bucket
    // is not saved up.
    last_ = now;
  }
  if (credit_ < interval_) return false;
  credit_ -= interval_;
  return true;
}

double TokenBucket::Rate() const {
  // Both methods read interval_ without the lock, which is fine because it is const. For 600 ms
  // the rate is about 1.67 tokens per second.
  if (interval_ == 0) return std::numeric_limits<double>::infinity();
  return 1e9 / static_cast<double>(interval_);
}

// ---------------------------------------------------------------- report

ErrorT ThrottleReport(const ReportTarget& target, uint64_t total, uint64_t rejected) {
  const RateLimitReportRequestT req{std::to_string(total), std::to_string(rejected)};
  std::string body;
  if (errs::error err = gojson::Marshal(req, body)) {
    qlog::Errorf("%s: %v", err, gofmt::Sprintf("{%s %s}", req.TotalRequests, req.RejectedRequests));
    return ErrorT(objstore::kErrRateReportEncode, "Error encoding(JSON) throttle report structure");
  }
  // Checked before the client is dereferenced. With both missing, the message names the client.
  if (!target.client || target.host.empty()) {
    return ErrorT(objstore::kErrLocal, gofmt::Sprintf("Error preparing throttle report structure, err: %s",
                                                      !target.client ? "no HTTPS client" : "no policy-server address"));
  }
  const std::string url = "https://" + target.host + kRateLimitReportPath;
  std::string reply;
  // The sink writes into reply, which must therefore outlive the call; its text is quoted in the
  // refusal error below.
  https::BodySink sink = https::BodySink::String(&reply, kReplyCap);
  https::Response resp;
  if (errs::error err = target.client->Do(https::Request::JSON(url, body, target.token), sink, &resp)) {
    // As gives null when the error is of another type, hence the test before BodyTooLarge. Both
    // outcomes carry the same code and differ only in their text.
    const auto* te = err.As<https::TransportError>();
    if (te != nullptr && te->BodyTooLarge())
      return ErrorT(objstore::kErrContactingVorn, "Error reading response for throttle report request");
    return ErrorT(objstore::kErrContactingVorn, gofmt::Sprintf("Error sending throttle report, err: %s", err));
  }
  if (resp.status >= 300 && resp.status <= 599) {
    return ErrorT(objstore::kErrRefused,
                  gofmt::Sprintf("Error occurred processing throttle report, err-code: %d, err: %s", resp.status, reply));
  }
  return ErrorT();
}

void ThrottleReportTaskT::Execute() {
  qlog::Debugf("%s: start", kTaskLabel);
  ThrottleReportOutputT out;
  // Calling an empty std::function would throw, so a missing sender becomes an error answer and
  // the reply slot is still served.
  out.Err = report_ ? report_(arg.totRequests, arg.rejRequests)
                    : ErrorT(objstore::kErrLocal, "Error preparing throttle report structure, err: no sender");
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kTaskLabel, out.Err);
  repChan.Send(std::move(out));  // never blocks: a reporter that has gone drops it
}

std::string ThrottleReportTaskT::LogForm() const {
  return gofmt::Sprintf("ThrottleReportTaskT{total %d, rejected %d}", arg.totRequests, arg.rejRequests);
}

// ---------------------------------------------------------------- Throttle

Throttle::Throttle(ThrottleDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : acfg::SystemClock()) {}

// The reporter's lambda holds this, so the thread has to be joined before the members go.
Throttle::~Throttle() { ThrottleFini(); }

errs::error Throttle::ThrottleInit(const acfg::AgtQuarnInfo* cfg) {
  // Runs before the lock is taken because ThrottleCfgInit locks controlMu_ itself, and a
  // std::mutex must not be locked twice by one thread.
  if (cfg != nullptr) ThrottleCfgInit(*cfg);
  std::lock_guard lk(controlMu_);
  InitLocked();
  return nullptr;
}

// Needs controlMu_ held. It does not look at enabled_, so even a disabled throttle gets a bucket
// and a reporter, ready for a later enabling that changes no numbers.
void Throttle::InitLocked() {
  const std::chrono::nanoseconds interval = Interval(durationSec_, fileLimit_);
  auto limiter = std::make_shared<TokenBucket>(fileLimit_, interval, clock_);
  qlog::Debugf("throttle enabled: %s, thr-duration: %d, thr-file-limit: %d, duration: %d, lim: %f",
               enabled_.load() ? "true" : "false", SecondsToNanos(durationSec_), fileLimit_,
               static_cast<int64_t>(interval.count()), limiter->Rate());
  {
    // The bucket is built outside this lock, so callers of ThrottleAllow wait only for the pointer
    // swap. One that already copied the old pointer finishes on the old bucket.
    std::lock_guard l(limiterMu_);
    limiter_ = std::move(limiter);
  }
  reporter_ = std::jthread([this](std::stop_token st) { ReporterLoop(st); });
  state_ = ReporterState::kRunning;
}

void Throttle::ThrottleCfgInit(const acfg::AgtQuarnInfo& cfg) {
  qlog::Debugf("Initializing the throttle settings with Throttleenabled: %v\nThrottleduration: %v\nThrottlefilelimit :%v",
               cfg.Asi.Throttleenabled, cfg.Asi.Throttleduration, cfg.Asi.Throttlefilelimit);
  if (!EqualFoldYes(cfg.Asi.Throttleenabled)) {
    enabled_ = false;
    return;
  }
  // Only stores the numbers; they take effect when InitLocked next builds a bucket.
  std::lock_guard lk(controlMu_);
  durationSec_ = std::max<int64_t>(cfg.Asi.Throttleduration, 0);
  fileLimit_ = std::max<int64_t>(cfg.Asi.Throttlefilelimit, 0);
  enabled_ = true;
}

bool Throttle::ThrottleAllow() {
  if (!enabled_.load()) return true;
  std::shared_ptr<TokenBucket> limiter;
  {
    std::lock_guard l(limiterMu_);
    // The copy keeps the bucket alive if it is replaced during Allow.
    limiter = limiter_;
  }
  // Counted before the verdict, so passed requests are the total less the rejected. A disabled
  // throttle moves neither counter.
  total_.fetch_add(1);
  // Enabled before any limiter was built (ThrottleInit not yet called): nothing passes the limit.
  if (limiter && limiter->Allow()) return true;
  rejected_.fetch_add(1);
  return false;
}

void Throttle::UpdateThrottleiCfg(const acfg::AgtQuarnInfo& oldCfg, const acfg::AgtQuarnInfo& newCfg) {
  qlog::Debugf("Called throttle config with old [%v]and new [%v]", ConfigValue(oldCfg), ConfigValue(newCfg));
  if (!EqualFoldYes(newCfg.Asi.Throttleenabled)) {
    enabled_ = false;
    return;
  }
  enabled_ = true;
  // With equal numbers the bucket keeps its present credit, so switching the throttle off and on
  // again does not refill it.
  if (newCfg.Asi.Throttleduration == oldCfg.Asi.Throttleduration &&
      newCfg.Asi.Throttlefilelimit == oldCfg.Asi.Throttlefilelimit) {
    return;
  }
  std::lock_guard lk(controlMu_);
  durationSec_ = std::max<int64_t>(newCfg.Asi.Throttleduration, 0);
  fileLimit_ = std::max<int64_t>(newCfg.Asi.Throttlefilelimit, 0);
  // Joins the reporter while controlMu_ is held. The loop does not take that lock itself, but a
  // reportPool callback that called State() or Settings() would deadlock here.
  StopReporterLocked();
  InitLocked();
}

void Throttle::ThrottleFini() {
  std::lock_guard lk(controlMu_);
  StopReporterLocked();
}

void Throttle::StopReporterLocked() {
  // Makes repeated stops harmless, as when ThrottleFini is called and the destructor follows.
  if (state_ != ReporterState::kRunning) return;
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
  state_ = ReporterState::kStopped;
}

ReporterState Throttle::State() const {
  std::lock_guard lk(controlMu_);
  return state_;
}

std::pair<int64_t, int64_t> Throttle::Settings() const {
  // One lock for both values, so the pair never mixes old and new settings.
  std::lock_guard lk(controlMu_);
  return {durationSec_, fileLimit_};
}

void Throttle::ReporterLoop(std::stop_token st) {
  uint64_t lastTotal = 0, lastRejected = 0;
  bool inFlight = false;
  // The answers of this reporter's reports; a late one outlives the reporter
  // in the inbox and is dropped with it.
  auto replies = std::make_shared<conc::Inbox<bool>>();
  while (clock_.SleepFor(deps_.reportPeriod, st)) {
    while (replies->TryPop()) inFlight = false;  // the answer's error is not looked at
    const uint64_t total = total_.load(), rejected = rejected_.load();
    qlog::Debugf("total-requests: %d, rejected: %d, total-rejected: %d", total, rejected, rejected);
    // Skipped periods lose nothing: the last-sent values stay put, so the next report covers the
    // whole gap.
    if (inFlight) continue;
    if (total == lastTotal && rejected == lastRejected) continue;
    pool::WorkerPool* p = deps_.reportPool ? deps_.reportPool() : nullptr;
    if (p == nullptr) continue;
    auto [rep, rcv] = conc::MakeOneShot<ThrottleReportOutputT>();
    // With 40 requests and 3 refusals last sent and 55 and 5 now, the report carries 15 and 2. The
    // counters only grow, so the unsigned differences do not wrap.
    auto task = std::make_shared<ThrottleReportTaskT>(ThrottleReportInputT{total - lastTotal, rejected - lastRejected},
                                                      std::move(rep), deps_.report);
    // The baseline moves when the report is queued, whatever its outcome.
    lastTotal = total;
    lastRejected = rejected;
    inFlight = true;
    // The callback captures the inbox and not this, so it may run after the reporter has ended. An
    // empty result counts as an answer too.
    pool::Submit(p, pool::Forward<ThrottleReportOutputT>(std::move(task), std::move(rcv),
                                                         [replies](std::optional<ThrottleReportOutputT>) {
                                                           replies->Push(true);
                                                         }));
  }
}

}  // namespace recalld
