// quarnscanner end to end with the real quarnagents on one sandbox: the
// agent's volume and resource events reach the scanner's RPC service; scan
// runs started and stopped as the server starts and stops them (Go's
// net/rpc) reach quarnsim's collector; a volume taken offline by an agent
// event while it is scanned, and SIGTERM during a run.
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "scanner_stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using stage::kVol1Id;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const json kOk = {{"error", ""}, {"reply", false}};

class ScannerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = stage::Stage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(st_.Init());
    sc_ = std::make_unique<stage::ScannerStage>(st_);
    ASSERT_TRUE(sc_->Prepared());
  }
  void TearDown() override { sc_.reset(); }

  testing::AssertionResult StartScanner(const std::vector<std::string>& flags = {}) { return sc_->Start(flags); }
  std::string ScannerLog() const { return sc_->Log(); }
  json Call(const std::string& method, const json& arg) { return sc_->Call(method, arg); }
  json Collector() { return sc_->Collector(); }
  std::string RunState(uint32_t runId) { return sc_->RunState(runId); }
  std::vector<std::string> VolumeStatuses() { return sc_->Vol1Statuses(); }
  // Starts run `runId` as the server does.
  void StartRun(uint32_t runId) {
    ASSERT_EQ(Call("StartScannerHandler", {{"ScannerRunConfig", {{"ScannerRunID", runId}}}}), kOk);
  }

  stage::Stage st_;
  std::unique_ptr<stage::ScannerStage> sc_;
};

TEST_F(ScannerEndToEnd, AgentEventsReachTheScanner) {
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner());
  const std::string ack("\x98\xba\xdc\xfe\0\0\0\0", 8);
  EXPECT_EQ(st_.SendEvent(4, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 false}");
  })) << ScannerLog() << st_.AgentLog();
  EXPECT_EQ(st_.SendEvent(3, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 true}");
  })) << ScannerLog();
  EXPECT_FALSE(Contains(st_.AgentLog(), "Error occured while communicating with scanner rpc server")) << st_.AgentLog();

  // A cluster resource coming online: the scanner looks it up to register it
  // with the collector; this server is in no cluster, so the lookup fails and
  // the error goes back to the agent.
  EXPECT_EQ(st_.SendEvent(1, "RES1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved pool state change request from agent via RPC {RES1 true}") &&
           Contains(ScannerLog(), "Failed to get resource data: ");
  })) << ScannerLog();

  // The server's side of the service on the same process.
  EXPECT_EQ(Call("GetRunStatusForID", {{"Runid", 1}}), (json{{"error", ""}, {"reply", "failed"}}));

  EXPECT_EQ(sc_->Stop(SIGTERM), 0) << sc_->Process().Stderr();
  EXPECT_TRUE(Contains(ScannerLog(), "Scanner stopped")) << ScannerLog();
  EXPECT_EQ(st_.StopAgent(SIGTERM), 0);
}

// A version-2 run started as the server starts it: every file and folder of
// the primary volume reaches the collector once, in batches with
// consecutive numbers, and the run ends "completed".
TEST_F(ScannerEndToEnd, ARunReachesTheCollector) {
  stage::Tree tree;
  for (int i = 0; i < 30; ++i) tree["d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"] = "x";
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner());
  StartRun(21);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RunState(21).empty(); }, 60s)) << ScannerLog();
  EXPECT_EQ(RunState(21), "completed") << Collector().dump();
  const json coll = Collector();
  ASSERT_EQ(coll["volumes"].size(), 1u) << coll.dump();
  ASSERT_TRUE(coll["volumes"].contains(kVol1Id)) << coll.dump();
  const json& vol = coll["volumes"][kVol1Id];
  std::set<std::string> names;
  for (const auto& [id, f] : vol["files"].items()) names.insert(f.value("fileName", ""));
  for (const auto& [rel, content] : tree) {
    const std::string name = rel.substr(rel.rfind('/') + 1);
    EXPECT_TRUE(names.count(name)) << name;
  }
  for (const char* dir : {"d0", "d1", "d2"}) EXPECT_TRUE(names.count(dir)) << dir;
  EXPECT_EQ(vol.value("duplicates", -1), 0);
  int64_t chunk = 0;
  for (const auto& b : vol["batches"]) EXPECT_EQ(b.value("chunkNo", -1), chunk++);
  const auto statuses = VolumeStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "completed/Scanning succesfully completed");
  // The run is over: the scanner is idle again and takes the next start.
  EXPECT_EQ(Call("GetRunStatusForID", {{"Runid", 21}}), (json{{"error", ""}, {"reply", "failed"}}));
  StartRun(22);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RunState(22).empty(); }, 60s)) << ScannerLog();
  EXPECT_EQ(RunState(22), "completed");
}

// Held while the volume is scanned: the file records wait at the collector
// (quarnsim answers the first batch after `ms`).
void HoldBatches(stage::Stage& st, int ms) {
  ASSERT_TRUE(st.world.sim.Script("/api/v2/collector/detaileddata", json::array({{{"delayMs", ms}}}).dump()));
}

TEST_F(ScannerEndToEnd, TheServerStopsARun) {
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), {{"a.txt", "a"}, {"d/b.txt", "b"}}));
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner());
  HoldBatches(st_, 3000);
  StartRun(31);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Call("GetRunStatusForID", {{"Runid", 31}}) == json{{"error", ""}, {"reply", "running"}};
  })) << ScannerLog();
  // A second start while it runs is refused.
  EXPECT_EQ(Call("StartScannerHandler", {{"ScannerRunConfig", {{"ScannerRunID", 32}}}}),
            (json{{"error", "ErrUplAgentIncorrectJobData: Job already running 31"}, {"reply", false}}));
  EXPECT_EQ(Call("StopScannerHandler", {{"ScannerRunID", 30}}),
            (json{{"error", "ErrNoRunningJobs: Current job running does not match 31 30"}, {"reply", false}}));
  EXPECT_EQ(Call("StopScannerHandler", {{"ScannerRunID", 31}}), kOk);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RunState(31).empty(); }, 60s)) << ScannerLog();
  EXPECT_EQ(RunState(31), "stopped") << Collector().dump();
  const auto statuses = VolumeStatuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "stopped/Scanning succesfully stopped"), statuses.end())
      << Collector().dump();
}

// The agent reports the volume offline while it is scanned: the walk stops
// on it and the volume is not reported completed.
TEST_F(ScannerEndToEnd, AVolumeTakenOfflineWhileItIsScanned) {
  stage::Tree tree;
  for (int i = 0; i < 200; ++i) tree["d" + std::to_string(i % 10) + "/f" + std::to_string(i)] = "x";
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner({"-threads=1"}));
  HoldBatches(st_, 3000);
  StartRun(41);
  ASSERT_TRUE(agenttest::Eventually([&] { return Contains(ScannerLog(), "Starting full scan"); })) << ScannerLog();
  const std::string ack("\x98\xba\xdc\xfe\0\0\0\0", 8);
  EXPECT_EQ(st_.SendEvent(4, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RunState(41).empty(); }, 60s)) << ScannerLog();
  const auto statuses = VolumeStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_NE(statuses.back(), "completed/Scanning succesfully completed") << Collector().dump();
  EXPECT_TRUE(Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 false}"));
  // Back online: the next run scans it whole.
  EXPECT_EQ(st_.SendEvent(3, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 true}");
  }));
  StartRun(42);
  ASSERT_TRUE(agenttest::Eventually([&] { return !RunState(42).empty(); }, 60s)) << ScannerLog();
  EXPECT_EQ(RunState(42), "completed");
}

// SIGTERM while a run is in progress: the volume is stopped, the process
// ends with 0 within its bound.
TEST_F(ScannerEndToEnd, SigtermDuringARun) {
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), {{"a.txt", "a"}, {"d/b.txt", "b"}}));
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner());
  HoldBatches(st_, 3000);
  StartRun(51);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Call("GetRunStatusForID", {{"Runid", 51}}) == json{{"error", ""}, {"reply", "running"}};
  })) << ScannerLog();
  ASSERT_TRUE(agenttest::Eventually([&] { return Contains(ScannerLog(), "Starting full scan"); })) << ScannerLog();
  sc_->Process().Signal(SIGTERM);
  EXPECT_EQ(sc_->Stop(SIGTERM), 0) << sc_->Process().Stderr() << ScannerLog();
  const std::string log = ScannerLog();
  EXPECT_TRUE(Contains(log, "Scanner stopped")) << log;
  EXPECT_FALSE(Contains(log, "did not end within")) << log;
  const auto statuses = VolumeStatuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "stopped/Scanning succesfully stopped"), statuses.end())
      << Collector().dump();
}

}  // namespace
