// Mirl epochs through the management-file emulator: start, keep-alive with
// an injected clock, removal, and the tier report against quarnsim.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "../recall/recall_fixture.h"
#include "emulator.h"
#include "engine/epoch/epoch.h"
#include "fixture/sandbox.h"
#include "fixture/step_clock.h"
#include "foundation/acfg/clock.h"
#include "foundation/qlog.h"

namespace {

using nlohmann::json;

// The JSON in Model repeats this path as plain text, because a raw string cannot use the constant.
// The two have to change together, or StartEpoch is given a mount point the emulator does not
// have.
constexpr const char* kShadow = "/shadow/VOL1";

using testfix::StepClock;

class EpochTest : public ::testing::Test {
 protected:
  // GoogleTest runs TearDown even when this skips or fails half way, so what TearDown calls has to
  // work on a fixture that was never fully set up.
  void SetUp() override {
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    std::string err;
    ASSERT_TRUE(emu_.Start(box_.Root(), &err)) << err;
    // This line ties the mount point to the volume name VOL1. It can only be written once the
    // sandbox root exists.
    ASSERT_TRUE(box_.WriteFile("/etc/mtab", std::string("VOL1 ") + kShadow + " trelmvol rw 0 0\n"));
    Model(3600);
  }
  void TearDown() override {
    // Keep-alive tasks end first, so none is still running when the logger is reset and the
    // emulator is destroyed.
    engine::StopEpochKeepers();
    qlog::ResetForTest();
  }
  // Loads the volume, reads the emulator's own model back and changes only the interval in it. An
  // ASSERT that fails in here leaves this helper, not the test that called it.
  void Model(int64_t interval) {
    ASSERT_TRUE(emu_.Load(json::parse(R"({"pools":[{"name":"POOL1"}],
        "volumes":[{"name":"VOL1","pool":"POOL1","state":"mounted","mountPoint":"/shadow/VOL1"}]})")));
    json m = emu_.Model();
    m["volumes"][0]["interval"] = interval;
    ASSERT_TRUE(emu_.Load(m));
  }
  json Vol() { return emu_.Model()["volumes"][0]; }

  testfix::Sandbox box_;
  trelmfs::Emulator emu_;
};

// Each case needs three waits. The first two are each followed by a ping, the epoch is removed
// during the third, and the ping after that no longer counts, so the loop ends with two pings and
// three sleeps.
TEST_F(EpochTest, StartKeepAliveUntilRemoved) {
  const struct {
    int64_t interval;
    std::chrono::seconds wantSleep;
  } cases[] = {
      {3600, std::chrono::seconds(3600)},
      {0, std::chrono::seconds(engine::kMinEpochPingInterval)},  // never without a pause
      {-5, std::chrono::seconds(engine::kMinEpochPingInterval)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    Model(c.interval);
    auto [epoch, err] = engine::StartEpoch(kShadow);
    ASSERT_FALSE(err) << err.Error();
    ASSERT_FALSE(epoch.empty());
    StepClock clock;
    // The conversion removes the epoch during the third wait.
    clock.onSleep = [&](int n) {
      if (n == 3) ASSERT_FALSE(engine::RemoveEpoch(kShadow, epoch));
    };
    // The empty stop token can never be triggered, so removal of the epoch is the only way out of
    // this call, which runs on the test's own thread.
    engine::ManageEpoch(kShadow, epoch, {}, &clock);
    EXPECT_EQ(Vol()["pings"][epoch], 2);
    ASSERT_EQ(clock.sleeps.size(), 3u);
    for (auto d : clock.sleeps) EXPECT_EQ(d, c.wantSleep);
  }
}

TEST_F(EpochTest, RefusedStartGivesAnEmptyEpochWithoutError) {
  // The reply carries epoch 9 beside a result of 3. An empty epoch therefore shows that the result
  // decides, and that callers must check for an empty epoch as well as for an error.
  emu_.CannedReply(trelmfs::FileEventsPath("VOL1"),
                   "<trelmReply><fileEventList><startEventEpoch><newEpoch value=\"9\"/><result value=\"3\"/>"
                   "</startEventEpoch></fileEventList></trelmReply>");
  auto [epoch, err] = engine::StartEpoch(kShadow);
  EXPECT_FALSE(err);
  EXPECT_EQ(epoch, "");
}

TEST_F(EpochTest, UnknownShadowVolume) {
  EXPECT_TRUE(engine::StartEpoch("/shadow/NOPE").second);
  EXPECT_TRUE(engine::RemoveEpoch("/shadow/NOPE", "1"));
  EXPECT_EQ(engine::GetInactiveEpochInterval("/shadow/NOPE"), engine::kDefaultInactiveEpochInterval);
  StepClock clock;
  clock.onSleep = [](int) {};
  // Listing fails on every tick; the keep-alive goes on until stopped.
  std::stop_source stop;
  // The stop arrives during the fourth wait and a fifth never starts, which gives the count of
  // four below.
  clock.onSleep = [&](int n) {
    if (n == 4) stop.request_stop();
  };
  engine::ManageEpoch("/shadow/NOPE", "1", stop.get_token(), &clock);
  EXPECT_EQ(clock.sleeps.size(), 4u);
}

TEST_F(EpochTest, KeepAliveTasksStopAndAreCounted) {
  auto [epoch, err] = engine::StartEpoch(kShadow);
  ASSERT_FALSE(err);
  engine::StartManageEpoch(kShadow, epoch);
  // A second keeper for the same epoch is not merged with the first, so the count is two.
  engine::StartManageEpoch(kShadow, epoch);
  EXPECT_EQ(engine::RunningEpochKeepers(), 2u);
  engine::StopEpochKeepers();  // returns although the interval is an hour
  EXPECT_EQ(engine::RunningEpochKeepers(), 0u);
  // Both keepers were still in their first wait when stopped. The default of 0 covers an epoch
  // that has no ping entry yet.
  EXPECT_EQ(Vol()["pings"].value(epoch, 0), 0);
}

// The tier report against quarnsim: one attempt whatever the answer.
class MirlReportTest : public recalltest::RecallTest {};

TEST_F(MirlReportTest, ReportIsSentOnce) {
  const struct {
    const char* script;  // "" for a normal answer
    int want;
  } cases[] = {{"", 200}, {R"([{"status":204}])", 204}, {R"([{"status":404}])", 404}, {R"([{"status":503}])", 503}};
  const std::string path = "/api/v1/policy/mirltiers/agent_update_mirl_tier";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.ClearFaults());
    if (*c.script) ASSERT_TRUE(sim_.Script(path, c.script));
    engine::AdditionalInfo info;
    info.ShadowVolume = kShadow;
    info.Epoch = "12";
    engine::UpdateMirlData("7", info);
    const json log = LogOf(path);
    // A 503 also leaves a single entry, so a failed report is not retried.
    ASSERT_EQ(log.size(), 1u);
    // The comparison is on the raw text, so key order and the quoted epoch count too. The shadow
    // volume set above is not sent.
    EXPECT_EQ(log[0]["body"], R"({"id":"7","epoch":"12"})");
    EXPECT_EQ(log[0]["status"], c.want);
  }
}

}  // namespace
