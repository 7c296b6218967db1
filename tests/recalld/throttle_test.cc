// The recall throttle: the token bucket and its settings on a clock the test
// moves, the configuration updates, and the rate-limit reports as quarnsim
// received them over HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeclock.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/conc/oneshot.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "recalld/throttle/throttle.h"
#include "util.h"
#include "wire/https/rest_adapter.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using recalld::Throttle;

constexpr const char* kReportPath = "/api/v1/policy/recall/rate_limit_report";

acfg::AgtQuarnInfo Config(const std::string& enabled, int64_t duration, int64_t limit) {
  acfg::AgtQuarnInfo c;
  c.Asi.Throttleenabled = enabled;
  c.Asi.Throttleduration = duration;
  c.Asi.Throttlefilelimit = limit;
  return c;
}

// Asks the throttle `n` times; how many passed.
int Ask(Throttle& t, int n) {
  int passed = 0;
  for (int i = 0; i < n; ++i) passed += t.ThrottleAllow();
  return passed;
}

// ---------------------------------------------------------------- the limit

struct Step {
  std::chrono::milliseconds advance;  // the clock moves this far first
  int asks;
  int passed;
};

struct LimitCase {
  const char* name;
  acfg::AgtQuarnInfo config;
  std::vector<Step> steps;
  uint64_t total, rejected;  // the counters at the end
};

class Limit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limit, Table) {
  const LimitCase& c = GetParam();
  acfgtest::FakeClock clock(false);
  Throttle t({.clock = &clock});
  ASSERT_FALSE(t.ThrottleInit(&c.config));
  for (size_t i = 0; i < c.steps.size(); ++i) {
    clock.Advance(c.steps[i].advance);
    EXPECT_EQ(Ask(t, c.steps[i].asks), c.steps[i].passed) << "step " << i;
  }
  EXPECT_EQ(t.TotalRequests(), c.total);
  EXPECT_EQ(t.RejectedRequests(), c.rejected);
}

const LimitCase kLimits[] = {
    // Disabled: everything passes and nothing is counted.
    {"Disabled", Config("no", 60, 1), {{0ms, 500, 500}}, 0, 0},
    {"DisabledByAnyOtherText", Config("true", 60, 1), {{0ms, 3, 3}}, 0, 0},
    // 100 in a burst, then one every 0.6 s.
    {"SixtySecondsHundredFiles",
     Config("yes", 60, 100),
     {{0ms, 101, 100}, {599ms, 1, 0}, {1ms, 2, 1}, {1200ms, 3, 2}, {600s, 150, 100}},
     257,
     54},
    {"EnabledInAnyCase", Config("YeS", 60, 2), {{0ms, 3, 2}}, 3, 1},
    // A limit of 0: nothing passes, ever, and every refusal counts.
    {"LimitZero", Config("yes", 60, 0), {{0ms, 5, 0}, {3600s, 5, 0}}, 10, 10},
    {"NegativeLimitCountsAsZero", Config("yes", 60, -5), {{0ms, 2, 0}}, 2, 2},
    // A duration of 0: the interval is 0, every request passes (and counts).
    {"DurationZero", Config("yes", 0, 3), {{0ms, 1000, 1000}}, 1000, 0},
    {"NegativeDurationCountsAsZero", Config("yes", -60, 3), {{0ms, 10, 10}}, 10, 0},
    // The bucket holds no more than its capacity, however long it rested.
    {"CapacityBoundsTheRefill", Config("yes", 10, 5), {{0ms, 5, 5}, {1000s, 10, 5}}, 15, 5},
    // A duration too long to count in nanoseconds does not wrap around.
    {"HugeDuration", Config("yes", INT64_MAX, 2), {{0ms, 3, 2}, {1000000s, 1, 0}}, 4, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, Limit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- updates

TEST(ThrottleUpdate, SettingsChangesFollowTheConfigurationRules) {
  acfgtest::FakeClock clock(false);
  Throttle t({.clock = &clock});
  EXPECT_EQ(t.State(), recalld::ReporterState::kInitial);
  t.ThrottleFini();  // never started: nothing happens
  EXPECT_EQ(t.State(), recalld::ReporterState::kInitial);

  const auto first = Config("yes", 60, 2);
  ASSERT_FALSE(t.ThrottleInit(&first));
  EXPECT_EQ(t.State(), recalld::ReporterState::kRunning);
  EXPECT_EQ(Ask(t, 3), 2);

  // The same duration and limit: the limiter keeps its state (still empty).
  auto same = Config("YES", 60, 2);
  same.Asi.LogLvl = "debug";
  t.UpdateThrottleiCfg(first, same);
  EXPECT_EQ(Ask(t, 1), 0);

  // Disabling only clears the flag: everything passes, nothing is counted,
  // and the reporter keeps running.
  t.UpdateThrottleiCfg(same, Config("no", 60, 2));
  EXPECT_FALSE(t.Enabled());
  EXPECT_EQ(Ask(t, 10), 10);
  EXPECT_EQ(t.TotalRequests(), 4u);
  EXPECT_EQ(t.State(), recalld::ReporterState::kRunning);
  EXPECT_EQ(t.Settings(), std::make_pair(int64_t{60}, int64_t{2}));

  // Enabled again with the settings it had: the old limiter, still empty.
  t.UpdateThrottleiCfg(Config("no", 60, 2), Config("yes", 60, 2));
  EXPECT_EQ(Ask(t, 1), 0);

  // Another duration: a full bucket at once, with the new capacity.
  t.UpdateThrottleiCfg(Config("yes", 60, 2), Config("yes", 30, 4));
  EXPECT_EQ(t.Settings(), std::make_pair(int64_t{30}, int64_t{4}));
  EXPECT_EQ(Ask(t, 5), 4);
  EXPECT_EQ(t.State(), recalld::ReporterState::kRunning);

  // A disabled configuration at start keeps the settings it had.
  Throttle u({.clock = &clock});
  const auto off = Config("no", 5, 5);
  u.ThrottleInit(&off);
  EXPECT_EQ(u.Settings(), std::make_pair(int64_t{60}, int64_t{100}));

  t.ThrottleFini();
  EXPECT_EQ(t.State(), recalld::ReporterState::kStopped);
}

// ---------------------------------------------------------------- reports

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(sim_.Start());
    auto [client, err] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(err) << err.Error();
    client_ = client;
    rest_ = std::make_unique<https::RestAdapter>(client);
    ASSERT_FALSE(qjwtclient::GetMyToken(token_, {rest_.get(), sim_.Address(), box_.ServerName()}));
    pool_ = pool::NewWorkerPool(1);
    pool_->Do("Recall");
  }
  void TearDown() override {
    if (pool_) pool_->Stop();
    qjwtclient::ResetForTest();
    qlog::ResetForTest();
  }

  recalld::ReportTarget Target() { return {client_, sim_.Address(), token_.Get()}; }

  recalld::ThrottleDeps Deps() {
    return {.clock = &clock_,
            .reportPool = [this] { return pool_.get(); },
            .report = [this](uint64_t t, uint64_t r) {
              auto e = recalld::ThrottleReport(Target(), t, r);
              results_.Add(e);
              return e;
            }};
  }

  // The reports quarnsim took, as numbers.
  std::vector<std::pair<uint64_t, uint64_t>> Taken() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/ratelimit", "", &out));
    std::vector<std::pair<uint64_t, uint64_t>> r;
    const json taken = json::parse(out);
    for (const json& e : taken["reports"]) r.emplace_back(e["total"], e["rejected"]);
    return r;
  }

  // Moves the clock to the reporter's next tick (it must be sleeping towards
  // it) and waits until the reporter has dealt with it and sleeps again.
  void Tick() {
    const auto next = clock_.NextDeadline();
    ASSERT_TRUE(next);
    clock_.Advance(*next - clock_.Elapsed());
    ASSERT_TRUE(clock_.WaitForDeadline(*next + 60s)) << "the reporter did not come back";
  }

  struct Results {
    std::mutex mu;
    std::vector<objstore::ErrorT> list;
    void Add(const objstore::ErrorT& e) {
      std::lock_guard lk(mu);
      list.push_back(e);
    }
    size_t Count() {
      std::lock_guard lk(mu);
      return list.size();
    }
  } results_;

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::shared_ptr<https::Client> client_;
  std::unique_ptr<https::RestAdapter> rest_;
  qjwtclient::TokenVar token_;
  acfgtest::FakeClock clock_{false};
  std::unique_ptr<pool::WorkerPool> pool_;
};

TEST_F(Reports, OncePerPeriodOnlyWhatChangedAsDecimalTexts) {
  Throttle t(Deps());
  const auto cfg = Config("yes", 3600, 9);
  t.ThrottleInit(&cfg);
  EXPECT_EQ(Ask(t, 12), 9);

  Tick();
  ASSERT_TRUE(agenttest::Eventually([&] { return results_.Count() == 1; }));
  auto log = sim_.Log(kReportPath);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], R"({"totalRequests":"12","rejectedRequests":"3"})");
  EXPECT_EQ(log[0]["headers"]["Content-Type"][0], "application/json");
  EXPECT_EQ(log[0]["headers"]["Authorization"][0], token_.Get());
  EXPECT_EQ(log[0]["status"], 200);

  // A period without requests sends nothing.
  Tick();
  Tick();
  EXPECT_EQ(sim_.Log(kReportPath).size(), 1u);

  // The next report carries only what came since.
  EXPECT_EQ(Ask(t, 2), 0);
  Tick();
  ASSERT_TRUE(agenttest::Eventually([&] { return results_.Count() == 2; }));
  EXPECT_EQ(Taken(), (std::vector<std::pair<uint64_t, uint64_t>>{{12, 3}, {2, 2}}));

  // Disabled: the reporter runs on, and with nothing counted sends nothing.
  t.UpdateThrottleiCfg(cfg, Config("no", 3600, 9));
  Ask(t, 5);
  Tick();
  EXPECT_EQ(sim_.Log(kReportPath).size(), 2u);
  t.ThrottleFini();
}

TEST_F(Reports, NoSecondReportWhileOneIsUnansweredAndAFailedOneIsNotResent) {
  Throttle t(Deps());
  const auto cfg = Config("yes", 3600, 1);
  t.ThrottleInit(&cfg);
  ASSERT_TRUE(sim_.Script(kReportPath, R"([{"delayMs":1500,"status":503}])"));
  Ask(t, 3);
  Tick();  // report 1 (3, 2) goes out and hangs
  ASSERT_TRUE(agenttest::Eventually([&] { return sim_.Log(kReportPath).size() == 1; }));
  Ask(t, 1);
  Tick();  // in flight: nothing
  EXPECT_EQ(sim_.Log(kReportPath).size(), 1u);
  ASSERT_TRUE(agenttest::Eventually([&] { return results_.Count() == 1; }));
  EXPECT_EQ(results_.list[0].ErrCode, objstore::kErrRefused);
  Tick();  // the answer came: the next report covers only what came after the failed one
  ASSERT_TRUE(agenttest::Eventually([&] { return results_.Count() == 2; }));
  EXPECT_EQ(Taken(), (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
}

TEST_F(Reports, ALateAnswerNeverHoldsTheWorkerAndANewReporterStartsFromZero) {
  Throttle t(Deps());
  const auto cfg = Config("yes", 3600, 2);
  t.ThrottleInit(&cfg);
  ASSERT_TRUE(sim_.Script(kReportPath, R"([{"delayMs":1500}])"));
  Ask(t, 3);
  Tick();
  ASSERT_TRUE(agenttest::Eventually([&] { return sim_.Log(kReportPath).size() == 1; }));

  // A new duration while the report hangs: the old reporter ends at once.
  const auto t0 = std::chrono::steady_clock::now();
  t.UpdateThrottleiCfg(cfg, Config("yes", 60, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The report's answer has nobody to go to; the one worker of the pool is
  // free for the next task all the same.
  auto [rep, rcv] = conc::MakeOneShot<bool>();
  struct Probe : task::Task {
    conc::OneShotSender<bool> s;
    void Execute() override { s.Send(true); }
  };
  auto probe = std::make_shared<Probe>();
  probe->s = std::move(rep);
  ASSERT_FALSE(pool_->AddTask(probe));
  EXPECT_EQ(rcv.WaitFor(20s).status, conc::WaitStatus::kOk);
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_TRUE(results_.list[0].Success());

  // The new reporter's first report carries the counts since the start.
  Ask(t, 1);
  Tick();
  ASSERT_TRUE(agenttest::Eventually([&] { return results_.Count() == 2; }));
  EXPECT_EQ(Taken(), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 1}, {4, 1}}));
}

struct AnswerCase {
  const char* name;
  const char* steps;  // quarnsim's answer
  int32_t code;
  const char* text;  // found in the error ("" for success)
};

class Answers : public Reports, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, Table) {
  const AnswerCase& c = GetParam();
  if (*c.steps) ASSERT_TRUE(sim_.Script(kReportPath, c.steps));
  const objstore::ErrorT e = recalld::ThrottleReport(Target(), 12, 3);
  EXPECT_EQ(e.ErrCode, c.code) << e.Error();
  EXPECT_NE(e.ErrStr.find(c.text), std::string::npos) << e.ErrStr;
}

const AnswerCase kAnswers[] = {
    {"Ok", "", 0, ""},
    {"NoContent", R"([{"status":204,"body":""}])", 0, ""},
    {"Redirect", R"([{"status":302,"body":"elsewhere"}])", objstore::kErrRefused,
     "Error occurred processing throttle report, err-code: 302, err: elsewhere"},
    {"NotFound", R"([{"status":404,"body":"no such report"}])", objstore::kErrRefused,
     "Error occurred processing throttle report, err-code: 404, err: no such report"},
    {"Unavailable", R"([{"status":503}])", objstore::kErrRefused, "err-code: 503, err: scripted status 503"},
    {"Status600IsSuccess", R"([{"status":600}])", 0, ""},
    {"Dropped", R"([{"drop":true}])", objstore::kErrContactingVorn, "Error sending throttle report, err: "},
};

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reports, AReportThatCannotBeMadeSaysWhy) {
  EXPECT_EQ(recalld::ThrottleReport({nullptr, sim_.Address(), ""}, 1, 0).ErrCode, objstore::kErrLocal);
  const auto e = recalld::ThrottleReport({client_, "", ""}, 1, 0);
  EXPECT_EQ(e.ErrCode, objstore::kErrLocal);
  EXPECT_EQ(e.ErrStr, "Error preparing throttle report structure, err: no policy-server address");
  // Without a token the server refuses it: a failure, not a success.
  EXPECT_EQ(recalld::ThrottleReport({client_, sim_.Address(), ""}, 1, 0).ErrCode, objstore::kErrRefused);
}

}  // namespace
