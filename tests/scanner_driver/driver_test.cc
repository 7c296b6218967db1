// Scan runs on the emulated volumes against quarnsim over TLS: a full run
// and an incremental one, checkpoint skips and gone volumes, stops (stop
// request at the load gate, server unavailable), and the version-1 loop.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "scanner/driver/driver.h"
#include "scanner/load/monitor.h"
#include "scanner/record/record.h"
#include "scanner_driver/fixture.h"

namespace scanner::driver {
namespace {

using drivetest::DriverTest;
namespace coll = scanner::collector;

// The events of one volume, in arrival order: "endpoint:status" for status
// posts, "detaileddata" for batches.
std::vector<std::string> VolumeEvents(const nlohmann::json& store, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : store["events"]) {
    if (e.value("volumeID", "") != id) continue;
    std::string s = e["endpoint"];
    if (e.contains("status") && s != "setepoch") s += ":" + e["status"].get<std::string>();
    if (out.empty() || out.back() != s || s != "detaileddata") out.push_back(s);
  }
  return out;
}

std::vector<std::string> RunStates(const nlohmann::json& store) {
  std::vector<std::string> out;
  for (const auto& r : store["runs"]) out.push_back(r["status"]);
  return out;
}

// Batches of one volume and run: chunk numbers from 0 without a gap, at
// most 1000 records each, no chunk or file twice.
void ExpectBatches(const nlohmann::json& vol, uint32_t runID, size_t records) {
  std::vector<int64_t> chunks;
  size_t total = 0;
  for (const auto& b : vol["batches"]) {
    if (b["runID"] != runID) continue;
    chunks.push_back(b["chunkNo"]);
    EXPECT_LE(b["files"].get<int>(), 1000);
    total += b["files"].get<size_t>();
  }
  std::sort(chunks.begin(), chunks.end());
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], static_cast<int64_t>(i));
  EXPECT_EQ(total, records);
  EXPECT_EQ(vol["duplicates"], 0);
}

uint32_t RunIDOf(const nlohmann::json& vol, size_t summary) {
  // The checkpoint run ids are the server's; the status posts carry them.
  for (const auto& s : vol["statuses"]) {
    if (s["status"] == "queued" && summary-- == 0) return s["runid"];
  }
  return 0;
}

TEST_F(DriverTest, FullRunThenIncrementalReplay) {
  const std::string m1 = vol1_->mount_point();
  ASSERT_EQ(::mkdir((vol1_->backing() + "/docs").c_str(), 0755), 0);
  for (int i = 0; i < 1100; ++i) QuickFile(*vol1_, "/docs/f" + std::to_string(i) + ".txt");
  QuickFile(*vol1_, "/top.pdf");
  ASSERT_EQ(::mkdir((vol2_->backing() + "/a").c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) QuickFile(*vol2_, "/a/g" + std::to_string(i));
  QuickFile(*vol3_, "/shadow.bin");
  QuickFile(*vol4_, "/tiered.bin");
  // VOL2's Mirl shadow volume VOL3 is scanned too; VOL1's secondary VOL4 is not.
  Configure({.Threads = 4, .FilterMirlShadow = false, .MainWaitGroup = &mainWg_});

  ScanRunConfig first;
  first.ScannerRunID = 21;
  first.IsIncremental = true;
  startScanner(first);

  nlohmann::json store = Store();
  EXPECT_EQ(coll::ScannerRunState().Get().Status, coll::kYetToStart);
  EXPECT_EQ(coll::ScannerRunState().Get().ScanRunID, 0u);
  EXPECT_EQ(RunStates(store), (std::vector<std::string>{"running", "completed"}));
  EXPECT_FALSE(store["volumes"].contains("vol4-id"));
  for (const auto& [id, vol] :
       {std::pair{"vol1-id", vol1_.get()}, std::pair{"vol2-id", vol2_.get()}, std::pair{"vol3-id", vol3_.get()}}) {
    SCOPED_TRACE(id);
    const nlohmann::json& v = store["volumes"][id];
    ASSERT_FALSE(v.is_null()) << store.dump().substr(0, 2000);
    EXPECT_EQ(StoredPaths(store, id), VolumePaths(*vol));
    ExpectBatches(v, RunIDOf(v, 0), VolumePaths(*vol).size() + 1);  // and the root
    // The order of one volume's posts.
    EXPECT_EQ(VolumeEvents(store, id),
              (std::vector<std::string>{"volumesummary", "volstatus:queued", "updatestatus:running",
                                        "updatestatus:running", "setepoch", "setepoch", "detaileddata",
                                        "updatestatus:completed"}));
    // The walk started the epoch the next run replays.
    EXPECT_FALSE(v["epoch"]["active"].get<std::string>().empty());
  }
  // The run's states frame everything else.
  EXPECT_EQ(store["events"].front()["endpoint"], "updatescannerrun");
  EXPECT_EQ(store["events"].back()["endpoint"], "updatescannerrun");

  // Changes between the runs, through VOL1's mount (journaled).
  MakeFile(m1 + "/new.doc");
  MakeFile(m1 + "/docs/f1.txt", "changed data");
  ASSERT_EQ(std::rename((m1 + "/docs/f2.txt").c_str(), (m1 + "/moved.txt").c_str()), 0);
  ASSERT_EQ(::unlink((m1 + "/docs/f3.txt").c_str()), 0);

  ScanRunConfig second;
  second.ScannerRunID = 22;
  second.IsIncremental = true;
  second.LastScannedVolumes = {{"vol1-id", {"vol1-id", "SRV1", "completed", "VOL1"}},
                               {"vol2-id", {"vol2-id", "SRV1", "completed", "VOL2"}},
                               {"vol3-id", {"vol3-id", "SRV1", "completed", "VOL3"}}};
  startScanner(second);

  store = Store();
  const nlohmann::json& v1 = store["volumes"]["vol1-id"];
  const uint32_t run2 = RunIDOf(v1, 1);
  size_t replayed = 0;
  for (const auto& b : v1["batches"]) {
    if (b["runID"] != run2) continue;
    EXPECT_TRUE(b["isinc"].get<bool>());
    replayed += b["files"].get<size_t>();
  }
  // Only the events made in between: far fewer than the volume holds.
  EXPECT_GE(replayed, 4u);
  EXPECT_LT(replayed, 20u);
  EXPECT_EQ(StoredPaths(store, "vol1-id"), VolumePaths(*vol1_));
  EXPECT_EQ(StoredPaths(store, "vol2-id"), VolumePaths(*vol2_));
  EXPECT_EQ(StoredPaths(store, "vol3-id"), VolumePaths(*vol3_));
  EXPECT_EQ(RunStates(store), (std::vector<std::string>{"running", "completed", "running", "completed"}));
  // No volume of the last run went missing.
  for (const auto& [id, v] : store["volumes"].items()) {
    for (const auto& st : v["statuses"]) EXPECT_NE(st["status"], "deleted") << id;
  }
}

TEST_F(DriverTest, CheckpointSkipsAndGoneVolumes) {
  QuickFile(*vol1_, "/one");
  QuickFile(*vol2_, "/two");
  ScanRunConfig cfg;
  cfg.ScannerRunID = 31;
  cfg.LastScannedVolumes = {{"vol1-id", {"vol1-id", "SRV1", "stopped", "VOL1"}},
                            {"vol2-id", {"vol2-id", "SRV1", "completed", "VOL2"}},
                            {"gone-id", {"gone-id", "SRV9", "completed", "GONE"}}};
  startScanner(cfg);
  nlohmann::json store = Store();
  // VOL1 (stopped last time) is scanned; VOL2 is skipped by the checkpoint.
  EXPECT_EQ(StoredPaths(store, "vol1-id"), VolumePaths(*vol1_));
  ASSERT_EQ(store["skips"].size(), 1u);
  EXPECT_EQ(store["skips"][0]["volscanstatus"]["volumeID"], "vol2-id");
  EXPECT_EQ(store["skips"][0]["volscanstatus"]["status"], "completed");
  EXPECT_EQ(store["skips"][0]["volscanstatus"]["description"], "Volume scan has been skipped");
  EXPECT_TRUE(store["volumes"]["vol2-id"]["batches"].empty());
  // The volume of the last run that is not there any more.
  const auto& gone = store["volumes"]["gone-id"]["statuses"];
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["status"], "deleted");
  EXPECT_EQ(gone[0]["description"], "Volume has been deleted");
  EXPECT_EQ(gone[0]["scannerrunid"], 31);
}

TEST_F(DriverTest, MediaVolumeAndOfflineVolumeArePassedOver) {
  struct Case {
    const char* name;
    std::string mediaPath;
    bool vol1Scanned;
  };
  const Case cases[] = {
      {"media path inside VOL1", vol1_->mount_point() + "/media/dir", false},
      {"media path is VOL1's mount", vol1_->mount_point(), false},
      {"a longer name is another volume", vol1_->mount_point() + "x/dir", true},
  };
  uint32_t run = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Admin("DELETE", "/collector", ""));
    VolumeStates().SetVolumeState("VOL2", false);
    ScanRunConfig cfg;
    cfg.ScannerRunID = run++;
    cfg.ToCheckMedia = true;
    cfg.MediaVolPath = c.mediaPath;
    cfg.LastScannedVolumes = {{"vol1-id", {"vol1-id", "SRV1", "completed", "VOL1"}}};
    startScanner(cfg);
    nlohmann::json store = Store();
    const auto& st = store["volumes"]["vol1-id"]["statuses"];
    ASSERT_FALSE(st.empty());
    // A volume of the last run that was passed over is reported gone.
    EXPECT_EQ(st.back()["status"], c.vol1Scanned ? "completed" : "deleted");
    EXPECT_FALSE(store["volumes"].contains("vol2-id"));
  }
}

TEST_F(DriverTest, StopDuringTheLoadWaitEndsTheRunPromptly) {
  // The load monitor's own gate, with a threshold no load is below: it
  // re-checks only every 60 s.
  monitor::Options opts = monitor::CurrentOptions();
  const monitor::Options saved = opts;
  opts.threshold = 0;
  monitor::Configure(opts);
  std::atomic<int> atGate{0};
  Environment env;
  env.LoadGate = [&](std::stop_token st) {
    atGate++;
    return monitor::Start(st);
  };
  SetEnvironment(env);
  QuickFile(*vol1_, "/one");
  ScanRunConfig cfg;
  cfg.ScannerRunID = 41;
  std::jthread run([&] { startScanner(cfg); });
  while (atGate.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto t0 = std::chrono::steady_clock::now();
  stopScanner(41);
  run.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  // A stop that waited for the gate's re-check would take a minute.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(atGate.load(), 1);

  nlohmann::json store = Store();
  // VOL1 was stopped at the gate without a walk; VOL2 was never walked.
  EXPECT_TRUE(store["volumes"]["vol1-id"]["batches"].empty());
  EXPECT_EQ(store["volumes"]["vol2-id"]["statuses"].back()["status"], "stopped");
  const std::vector<std::string> runs = RunStates(store);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back(), "stopped");
  EXPECT_EQ(coll::ScannerRunState().Get().Status, coll::kYetToStart);
  monitor::Configure(saved);
}

TEST_F(DriverTest, KillDuringAWalk) {
  // A slow collector holds VOL1's walk; the kill comes once its first batch
  // has arrived.
  ASSERT_EQ(::mkdir((vol1_->backing() + "/d").c_str(), 0755), 0);
  for (int i = 0; i < 12000; ++i) QuickFile(*vol1_, "/d/f" + std::to_string(i));
  QuickFile(*vol2_, "/two");
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"delayMs":300,"count":-1}])"));
  ScanRunConfig cfg;
  cfg.ScannerRunID = 71;
  std::jthread run([&] { startScanner(cfg); });
  for (int i = 0; i < 2000 && sim_->Log("/api/v2/collector/detaileddata").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  KillScanner();
  run.join();
  ASSERT_TRUE(sim_->ClearFaults());
  nlohmann::json store = Store();
  const auto& v1 = store["volumes"]["vol1-id"];
  size_t records = 0;
  for (const auto& b : v1["batches"]) records += b["files"].get<size_t>();
  EXPECT_LT(records, 12000u);  // the walk did not run to its end
  EXPECT_EQ(v1["statuses"].back()["status"], "stopped");
  EXPECT_EQ(store["volumes"]["vol2-id"]["statuses"].back()["status"], "stopped");
  EXPECT_TRUE(store["volumes"]["vol2-id"]["batches"].empty());
  EXPECT_EQ(RunStates(store).back(), "failed");
  EXPECT_EQ(coll::ScannerRunState().Get().Status, coll::kYetToStart);
}

TEST_F(DriverTest, StopDuringAReplay) {
  // VOL1 has an epoch "5" of 8,000 creations that the server's checkpoint
  // names; a slow collector holds the replay.
  // (In the root, whose identity the run has set: a new file's record needs
  // its folder's.)
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < 8000; ++i) {
    QuickFile(*vol1_, "/f" + std::to_string(i));
    events.push_back({{"name", "f" + std::to_string(i)}, {"action", 1}});
  }
  nlohmann::json m = Model();
  m["volumes"][0]["active"] = nlohmann::json::array({"5"});
  m["volumes"][0]["nextEpoch"] = 6;
  m["volumes"][0]["events"] = nlohmann::json{{"5", events}};
  ASSERT_TRUE(emu_->Load(m));
  ASSERT_FALSE(record::SetVolFileID(vol1_->mount_point()).second);
  ASSERT_FALSE(coll::SetEpoch("5", "", "vol1-id"));
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"delayMs":2000,"count":-1}])"));

  ScanRunConfig cfg;
  cfg.ScannerRunID = 81;
  cfg.IsIncremental = true;
  std::jthread run([&] { startScanner(cfg); });
  // The replay has begun once VOL1 is posted running the second time (after
  // the load gate); with the posts held it cannot end before 7,000 records.
  for (int i = 0; i < 4000 && sim_->Log("/api/v2/collector/updatestatus").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stopScanner(81);
  run.join();
  ASSERT_TRUE(sim_->ClearFaults());
  nlohmann::json store = Store();
  const auto& v1 = store["volumes"]["vol1-id"];
  size_t records = 0;
  for (const auto& b : v1["batches"]) {
    EXPECT_TRUE(b["isinc"].get<bool>());
    records += b["files"].get<size_t>();
  }
  // The stop was taken while the replay ran, not after it.
  EXPECT_LT(records, 8000u);
  EXPECT_EQ(v1["statuses"].back()["status"], "stopped") << v1["statuses"].dump();
  EXPECT_EQ(RunStates(store).back(), "stopped");
}

TEST_F(DriverTest, UnavailableCollectorStopsTheRunWithoutAFinalState) {
  ASSERT_EQ(::mkdir((vol1_->backing() + "/d").c_str(), 0755), 0);
  for (int i = 0; i < 1100; ++i) QuickFile(*vol1_, "/d/f" + std::to_string(i));
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"status":503,"count":-1}])"));
  ScanRunConfig cfg;
  cfg.ScannerRunID = 51;
  startScanner(cfg);
  nlohmann::json store = Store();
  EXPECT_EQ(RunStates(store), (std::vector<std::string>{"running"}));
  EXPECT_EQ(coll::ScannerRunState().Get().Status, coll::kYetToStart);
  EXPECT_TRUE(coll::ServiceUnavailable().load());
  // VOL2 was not walked.
  EXPECT_TRUE(!store["volumes"].contains("vol2-id") || store["volumes"]["vol2-id"]["batches"].empty());
  EXPECT_NE(Logs().find("Received service unavailable trigger"), std::string::npos);
}

TEST_F(DriverTest, RefusedBatchShowsInTheVolumeStatus) {
  ASSERT_EQ(::mkdir((vol1_->backing() + "/d").c_str(), 0755), 0);
  for (int i = 0; i < 1100; ++i) QuickFile(*vol1_, "/d/f" + std::to_string(i));
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"status":400}])"));
  ScanRunConfig cfg;
  cfg.ScannerRunID = 61;
  startScanner(cfg);
  nlohmann::json store = Store();
  const auto& last = store["volumes"]["vol1-id"]["statuses"].back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_NE(last["description"].get<std::string>().find("1 batches"), std::string::npos) << last.dump();
  EXPECT_EQ(store["volumes"]["vol2-id"]["statuses"].back()["status"], "completed");
}

TEST_F(DriverTest, Version1LoopScansAndEndsOnAKill) {
  ASSERT_TRUE(sim_->Admin("PUT", "/collector", R"({"version":1})"));
  coll::SetAPIVersion(1);
  QuickFile(*vol1_, "/one");
  QuickFile(*vol2_, "/two");
  // The loop's waits are short here, and end at once on the latch.
  std::atomic<int> passes{0};
  Environment env;
  env.Sleep = [&](std::chrono::nanoseconds d, std::stop_token st) {
    if (d == std::chrono::seconds(10)) passes++;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait_for(lk, st, std::chrono::milliseconds(20), [] { return false; });
    return !st.stop_requested();
  };
  SetEnvironment(env);
  conc::WaitGroup wg;
  wg.Add(1);
  std::jthread loop([&] { startV1Scanner(std::chrono::hours(1), &wg); });
  // Two passes over both volumes.
  for (int i = 0; i < 2000 && passes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  KillScanner();
  wg.Wait();
  loop.join();
  nlohmann::json store = Store();
  EXPECT_GE(passes.load(), 2);
  // Version-1 records carry no identities: count what each volume sent.
  for (const char* id : {"vol1-id", "vol2-id"}) {
    int files = 0;
    for (const auto& b : store["volumes"][id]["batches"]) files += b["files"].get<int>();
    EXPECT_GE(files, 2 * 2) << id;  // the root and one file, in each of two passes
  }
  EXPECT_EQ(sim_->Log("/api/v2/").size(), 0u);
  EXPECT_TRUE(store["runs"].empty());
  for (const auto& e : store["events"]) EXPECT_EQ(e["version"], 1);
  coll::SetAPIVersion(2);
}

TEST_F(DriverTest, KillDuringTheVersion1IntervalEndsTheLoopPromptly) {
  ASSERT_TRUE(sim_->Admin("PUT", "/collector", R"({"version":1})"));
  coll::SetAPIVersion(1);
  conc::WaitGroup wg;
  wg.Add(1);
  std::jthread loop([&] { startV1Scanner(std::chrono::hours(24), &wg); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  KillScanner();
  wg.Wait();
  loop.join();
  // A loop that slept out its interval would hold the shutdown for a day.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(Store()["events"].empty());
  coll::SetAPIVersion(2);
}

TEST(DriverUnit, IsLastScanIncomplete) {
  EXPECT_FALSE(IsLastScanIncomplete({}));
  EXPECT_FALSE(IsLastScanIncomplete({{"a", {"a", "", "completed", ""}}, {"b", {"b", "", "failed", ""}}}));
  EXPECT_TRUE(IsLastScanIncomplete({{"a", {"a", "", "completed", ""}}, {"b", {"b", "", "stopped", ""}}}));
}

}  // namespace
}  // namespace scanner::driver
