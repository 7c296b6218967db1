// The configuration fetch and its back-off, on a fake clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fakeclock.h"
#include "fakerest.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"

namespace acfg {
namespace {

using acfgtest::FakeClock;
using acfgtest::FakeRest;
using std::chrono::hours;
using std::chrono::seconds;

// An answer that decodes. The tests read back its port 65300, limit 12, gateway gw1:8443 and data
// server ds1, so a change here must be made there too.
constexpr const char* kConfig =
    R"({"Agi":{"version":1,"fdn":"CN=fs1,O=corp","useinsecure":"no"},)"
    R"("Asi":{"version":1,"gatewayservers":["gw1:8443"],"dataservers":["ds1"],"agtport":"65300",)"
    R"("agentisenabled":"yes","throttlefilelimit":12,"loglvl":"error"}})";

// Two servers are listed so that RequestShape can tell which one is asked.
void Fill(discovery::QuarnInfo& qi) {
  qi.ConfigServers = {"cfg1.corp:8443", "cfg2.corp"};
  qi.ServerName = "fs1.corp";
}

// The clock is in auto mode: a pause returns at once and moves time forward, so a week of back-off
// takes no real time. The tests compare the recorded pauses and the number of attempts.
class Fetch : public ::testing::Test {
 protected:
  // The current configuration and the log are process-wide, so they are reset both before and
  // after each test.
  void SetUp() override {
    ResetForTest();
    qlog::ResetForTest();
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    qlog::QlogInit({devnull_, "error", "TEST"});
    Fill(info_);
  }
  void TearDown() override {
    ResetForTest();
    // Comes before the close because the log was given this descriptor.
    qlog::ResetForTest();
    ::close(devnull_);
  }

  // A server that fails every request; `took(n)` is how long attempt n
  // (from 1) takes on the clock.
  void FailAlways(std::function<std::chrono::seconds(int)> took = nullptr) {
    // `took` is copied because the handler outlives this call. The failure is an HTTP status with
    // no transport error, and the time an attempt takes is added before its answer returns.
    rest_.SetHandler([this, took](const discovery::RestRequest&, discovery::RestResponse& r) {
      ++attempts_;
      if (took) clock_.Advance(took(attempts_));
      r.Status = 503;
      return errs::error();
    });
  }
  // Runs the fetch until success or exit; returns the exit status (0: none).
  int Run(AgtQuarnInfo& out) {
    int status = 0;
    FetchOptions o;
    o.clock = &clock_;
    // Records the status in place of ending the process, so control comes back and the test can
    // look at the pauses.
    o.exit = [&status](int s) { status = s; };
    GetMyConfigfromQuarn(rest_, info_, out, o);
    return status;
  }

  FakeClock clock_{true};
  FakeRest rest_;
  discovery::QuarnInfo info_;
  int attempts_ = 0;
  int devnull_ = -1;
};

TEST_F(Fetch, RequestShape) {
  rest_.SetHandler([](const discovery::RestRequest&, discovery::RestResponse& r) {
    r.Status = 200;
    r.Body = kConfig;
    return errs::error();
  });
  AgtQuarnInfo out;
  ASSERT_EQ(Run(out), 0);
  const auto reqs = rest_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  // Only the first configuration server is asked; the server name is sent.
  EXPECT_EQ(reqs[0].Url, "https://cfg1.corp:8443/api/v1/config/srv/getagtconf");
  EXPECT_EQ(reqs[0].Body, R"({"fdn":"fs1.corp"})");
  ASSERT_EQ(reqs[0].Headers.size(), 1u);
  EXPECT_EQ(reqs[0].Headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(out.Asi.Throttlefilelimit, 12);
  EXPECT_EQ(clock_.Sleeps().size(), 0u);
}

// Calls GetAgtConfig directly, without back-off, for three kinds of failure: a bad status, a body
// that does not decode and a request that was not answered.
TEST_F(Fetch, GetAgtConfigErrors) {
  struct Case {
    std::function<errs::error(discovery::RestResponse&)> answer;
    std::string want;
  };
  const std::string url = "https://cfg1.corp:8443/api/v1/config/srv/getagtconf";
  const Case cases[] = {
      {[](discovery::RestResponse& r) { r.Status = 503; return errs::error(); },
       "ErrInternalError: Error in retriving config information from " + url + " response code 503"},
      {[](discovery::RestResponse& r) { r.Status = 200; r.Body = "<html>"; return errs::error(); },
       "ErrInternalError: Error in decoding agent configuration information from " + url + ", "},
      {[](discovery::RestResponse&) { return errs::New("connection refused"); },
       "ErrInternalError: Error in sending client request to " + url + ", connection refused"},
  };
  for (const auto& c : cases) {
    rest_.SetHandler([&c](const discovery::RestRequest&, discovery::RestResponse& r) { return c.answer(r); });
    AgtQuarnInfo out;
    errs::error err = discovery::GetAgtConfig(rest_, "cfg1.corp:8443", "fs1", out);
    ASSERT_TRUE(err);
    // Just the beginning is compared, since the second message goes on with the decoder's own
    // text. A message shorter than `want` still fails.
    EXPECT_EQ(err.Error().substr(0, c.want.size()), c.want);
  }
}

TEST_F(Fetch, BackoffTableUntilExit) {
  FailAlways();
  AgtQuarnInfo out;
  EXPECT_EQ(Run(out), 255);
  const auto sleeps = clock_.Sleeps();
  std::vector<std::chrono::nanoseconds> want = {seconds(120), seconds(240), seconds(480), seconds(960),
                                                seconds(1920)};
  // Hourly while at most 24 h have passed, then daily while at most 168 h.
  std::chrono::nanoseconds t = seconds(3720);
  while (t <= hours(24)) want.push_back(hours(1)), t += hours(1);
  while (t <= hours(168)) want.push_back(hours(24)), t += hours(24);
  EXPECT_EQ(sleeps, want);
  // No attempt after the last pause.
  EXPECT_EQ(attempts_, static_cast<int>(sleeps.size()));
}

// The first attempt's length puts the clock right at a limit when the first pause ends. The second
// attempt takes no time and fails, so the second pause shows which rule applied: 3479 + 120 = 3599
// s still doubles to 240 s, while 3480 + 120 = 3600 s gives an hour.
TEST_F(Fetch, BackoffEdges) {
  struct Case {
    std::chrono::seconds firstTook;  // the first pause then ends at this + 120 s
    std::vector<std::chrono::nanoseconds> sleeps;
    int exitStatus;
  };
  const Case cases[] = {
      // 3599 s: less than an hour, doubled.
      {seconds(3479), {seconds(120), seconds(240)}, 0},
      // Exactly 1 h and exactly 24 h: hourly.
      {seconds(3480), {seconds(120), hours(1)}, 0},
      {hours(24) - seconds(120), {seconds(120), hours(1)}, 0},
      // Past 24 h: daily.
      {hours(24) - seconds(119), {seconds(120), hours(24)}, 0},
      // Exactly 168 h: one more day, then the end.
      {hours(168) - seconds(120), {seconds(120), hours(24)}, 255},
      // Past 168 h: the end, without a further attempt.
      {hours(168) - seconds(119), {seconds(120)}, 255},
  };
  for (const auto& c : cases) {
    // Each case needs its own clock, since elapsed time and recorded pauses add up over a clock's
    // life.
    FakeClock clock(true);
    FakeRest rest;
    int attempts = 0;
    rest.SetHandler([&](const discovery::RestRequest&, discovery::RestResponse& r) {
      if (++attempts == 1) clock.Advance(c.firstTook);
      // The third attempt succeeds, if the fetch gets that far. The body is valid every time, so
      // the status alone makes the first two fail.
      r.Status = attempts <= 2 ? 500 : 200;
      r.Body = kConfig;
      return errs::error();
    });
    int status = 0;
    FetchOptions o;
    o.clock = &clock;
    o.exit = [&status](int s) { status = s; };
    AgtQuarnInfo out;
    GetMyConfigfromQuarn(rest, info_, out, o);
    EXPECT_EQ(status, c.exitStatus) << c.firstTook.count();
    EXPECT_EQ(clock.Sleeps(), c.sleeps) << c.firstTook.count();
    // On success there is one attempt more than pauses, 3 for 2. On exit the last pause has no
    // attempt after it: 2 for 2 at exactly 168 h, 1 for 1 a second later.
    EXPECT_EQ(attempts, static_cast<int>(c.sleeps.size()) + (c.exitStatus ? 0 : 1)) << c.firstTook.count();
  }
}

// Attempts fall at 0, 120, 360, 840, 1800 and 3720 s. The sixth is the first at or past 3600 s, so
// it succeeds and the clock stops at 3720 s.
TEST_F(Fetch, ServerBackInTheSecondHour) {
  rest_.SetHandler([this](const discovery::RestRequest&, discovery::RestResponse& r) {
    ++attempts_;
    r.Status = clock_.Elapsed() >= hours(1) ? 200 : 503;
    r.Body = kConfig;
    return errs::error();
  });
  AgtQuarnInfo out;
  ASSERT_EQ(Run(out), 0);
  EXPECT_EQ(attempts_, 6);
  EXPECT_EQ(clock_.Elapsed(), seconds(3720));
}

// AgentCfgInit returns the configuration and also makes it the current one of the process, which
// the getters below then read. No exit hook is set, as the first attempt succeeds.
TEST_F(Fetch, AgentCfgInitAppliesAndKeeps) {
  rest_.SetHandler([](const discovery::RestRequest&, discovery::RestResponse& r) {
    r.Status = 200;
    r.Body = kConfig;
    return errs::error();
  });
  FetchOptions o;
  o.clock = &clock_;
  const AgtQuarnInfo got = AgentCfgInit(rest_, info_, o);
  EXPECT_EQ(got.Asi.AgtPort, "65300");
  EXPECT_EQ(CurrentConfig(), got);
  EXPECT_EQ(GetAgtPort(), "65300");
  EXPECT_EQ(PolicyServerAddress(), "gw1:8443");
  // The data server comes first in the table, then the gateway.
  EXPECT_EQ(ServerAddressTable(), (std::array<std::string, 2>{"ds1", "gw1:8443"}));
}

}  // namespace
}  // namespace acfg
