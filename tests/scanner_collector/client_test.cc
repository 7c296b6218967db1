// The collector client against quarnsim over TLS: start-up with both API
// versions, the endpoints a version-1 server lacks, the repeat and stop
// rules of one call, time-outs, and the token kept out of the log.
#include <thread>

#include "foundation/qjwtclient/qjwtclient.h"
#include "scanner/collector/collector.h"
#include "scanner_collector/fixture.h"

namespace scanner::collector {
namespace {

using colltest::SimTest;

class ClientTest : public SimTest {};

// Requests the server logged for the collector's `endpoint` of `version`.
nlohmann::json Requests(testfix::QuarnSim& sim, int version, const std::string& endpoint) {
  return sim.Log("/api/v" + std::to_string(version) + "/collector/" + endpoint);
}

TEST_F(ClientTest, StartUpWithVersion2RegistersTheServer) {
  ASSERT_FALSE(Connect());
  EXPECT_EQ(APIVersion(), 2);
  const nlohmann::json store = Store();
  ASSERT_EQ(store["registrations"].size(), 1u) << store.dump();
  const nlohmann::json reg = store["registrations"][0];
  EXPECT_EQ(reg["servername"], discovery::GetServerName());
  EXPECT_EQ(reg["fqdn"], "CN=scantest.OU=eng.O=quarnsim");
  EXPECT_EQ(reg["iscluster"], false);
  EXPECT_EQ(reg["isserver"], true);
  EXPECT_FALSE(reg["host_uri"].get<std::string>().empty());
  // Keys in the wire order.
  const nlohmann::json log = Requests(*sim_, 2, "scnregsiter");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"].get<std::string>().rfind(R"({"servername":)", 0), 0u) << log[0]["body"];
  EXPECT_EQ(Requests(*sim_, 1, "isalive").size(), 0u);
  // The server start-up went through is kept for the RPC service's peers.
  EXPECT_EQ(ConfigServers(), std::vector<std::string>{sim_->Address()});
}

TEST_F(ClientTest, StartUpFallsBackToVersion1AndSkipsWhatItLacks) {
  ASSERT_TRUE(sim_->Admin("PUT", "/collector", R"({"version":1})"));
  ASSERT_FALSE(Connect());
  EXPECT_EQ(APIVersion(), 1);
  EXPECT_EQ(Requests(*sim_, 2, "isalive").size(), 1u);
  EXPECT_EQ(Requests(*sim_, 1, "isalive").size(), 1u);
  EXPECT_EQ(Requests(*sim_, 2, "scnregsiter").size(), 0u);
  EXPECT_NE(Logs().find("CurrentAPIVersion: 1"), std::string::npos);

  // The version-2 endpoints succeed without a request; the queued status
  // is not sent; the version-1 ones go to /api/v1/.
  ASSERT_TRUE(sim_->ClearLog());
  EXPECT_FALSE(SetEpoch("e1", "", "vol-a"));
  EXPECT_FALSE(PostSkipVolume(SkipVolume{}));
  EXPECT_FALSE(RegisterServer(ServerMetadataJSON{"srv", "h", "1", "f", false, true}));
  ScannerRunState().Set(3, kYetToStart);  // run 3 is taken
  EXPECT_FALSE(UpdateScannerRun(3, 0, "running", "", ScannerRunState()));
  PerVol vol;
  ScannerStatus st;
  st.VolumeID = "vol-a";
  vol.SetStatus(st);
  SendVolumeQueuedStatus(vol);
  EXPECT_EQ(sim_->Log("/api/").size(), 0u);
  SendVolumeRunningStatus(vol);
  EXPECT_EQ(Requests(*sim_, 1, "updatestatus").size(), 1u);
  EXPECT_EQ(ScannerRunState().Get().Status, "running");  // set even when the post is skipped
  ScannerRunState().Set(0, kYetToStart);
}

TEST_F(ClientTest, ServerThatRefusesBothVersionsFailsStartUpAndKeepsVersion2) {
  ASSERT_TRUE(sim_->Script("/api/v2/collector/isalive", R"([{"status":404}])"));
  ASSERT_TRUE(sim_->Script("/api/v1/collector/isalive", R"([{"status":500}])"));
  const errs::error err = Connect();
  EXPECT_EQ(UnsuccessfulStatus(err), 500) << err.Error();
  EXPECT_EQ(APIVersion(), 2);
}

// One call against a scripted endpoint: the posts made, the result, and
// whether a run in progress was told to stop.
TEST_F(ClientTest, RepeatAndStopRules) {
  struct Case {
    const char* name;
    const char* steps;
    size_t posts;
    int status;        // final status error; 0 for success, -1 for a transport error
    bool stopsRun;
  };
  const Case cases[] = {
      {"503 three times", R"([{"status":503,"count":3}])", 3, 503, true},
      {"503 then 200", R"([{"status":503}])", 2, 0, false},
      {"504, 503 then 200", R"([{"status":504},{"status":503}])", 3, 0, false},
      {"400 is final", R"([{"status":400}])", 1, 400, false},
      {"401 is final", R"([{"status":401}])", 1, 401, false},
      {"404 stops the run", R"([{"status":404}])", 1, 404, true},
      {"dropped connection", R"([{"drop":true}])", 1, -1, true},
      {"slower than the time limit", R"([{"delayMs":12000}])", 1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->ClearLog());
    ASSERT_TRUE(sim_->Script("/api/v2/collector/updatestatus", c.steps));
    auto trigger = std::make_shared<conc::Channel<int>>();
    SetTriggerQueue(trigger);
    ScannerRunState().Set(42, "running");
    std::atomic<int> got{-1};
    std::jthread routine([&](std::stop_token st) {
      if (auto v = trigger->Receive(st)) got = *v;
    });
    ScannerStatus s;
    s.VolumeID = "vol-a";
    s.Status = "running";
    const errs::error err = UpdateVolStatus(s);
    routine.request_stop();
    routine.join();
    SetTriggerQueue(nullptr);
    ScannerRunState().Set(0, kYetToStart);
    ASSERT_TRUE(sim_->ClearFaults());

    EXPECT_EQ(Requests(*sim_, 2, "updatestatus").size(), c.posts);
    if (c.status == 0) {
      EXPECT_FALSE(err) << err.Error();
    } else if (c.status > 0) {
      EXPECT_EQ(UnsuccessfulStatus(err), c.status) << err.Error();
    } else {
      EXPECT_TRUE(err);
      EXPECT_EQ(UnsuccessfulStatus(err), 0) << err.Error();
    }
    EXPECT_EQ(got.load(), c.stopsRun ? kStopUnavailable : -1);
  }
}

TEST_F(ClientTest, NoRunInProgressNeverWaitsOnTheTrigger) {
  // A trigger queue nobody reads: with no run in progress the call must not send on it.
  SetTriggerQueue(std::make_shared<conc::Channel<int>>());
  ASSERT_TRUE(sim_->Script("/api/v2/collector/volstatus", R"([{"status":404}])"));
  ScannerStatus s;
  s.VolumeID = "vol-a";
  s.Status = "deleted";
  EXPECT_EQ(UnsuccessfulStatus(SendVolStatus(s)), 404);
}

TEST_F(ClientTest, ServiceUnavailableRefusesEveryCallUnsent) {
  ServiceUnavailable().store(true);
  const errs::error err = SetEpoch("e1", "", "vol-a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "Service Unavailable");
  EXPECT_EQ(SendDetailData(R"({"files":[]})"), -1);
  EXPECT_EQ(sim_->Log("/api/").size(), 0u);
}

TEST_F(ClientTest, CheckpointComesFromWhatTheServerStored) {
  VolumeSummaryJson sum;
  sum.VolumeID = "vol-a";
  sum.VolumeName = "VOLA";
  CheckPointEFLInfo cp;
  ASSERT_FALSE(PostVolumeSummary(sum, &cp));
  EXPECT_NE(cp.RunID, 0u);
  EXPECT_EQ(cp.LastRunStatus, "");
  ASSERT_FALSE(SetEpoch("ep-7", "ep-6", "vol-a"));
  ScannerStatus s;
  s.VolumeID = "vol-a";
  s.Status = "stopped";
  ASSERT_FALSE(UpdateVolStatus(s));
  CheckPointEFLInfo next;
  ASSERT_FALSE(PostVolumeSummary(sum, &next));
  EXPECT_GT(next.RunID, cp.RunID);
  EXPECT_EQ(next.LastRunStatus, "stopped");
  EXPECT_EQ(next.Epoch.Active, "ep-7");
  EXPECT_EQ(next.Epoch.Inactive, "ep-6");
}

TEST_F(ClientTest, BodiesCarryTheWireKeysInOrder) {
  ASSERT_FALSE(UpdateScannerRun(9, 1700000000, "completed", "", ScannerRunState()));
  ASSERT_FALSE(SetEpoch("a", "b", "vol-a"));
  const nlohmann::json run = Requests(*sim_, 2, "updatescannerrun");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["body"], R"({"scannerrunID":9,"endtime":1700000000,"status":"completed","description":""})");
  const nlohmann::json ep = Requests(*sim_, 2, "setepoch");
  ASSERT_EQ(ep.size(), 1u);
  EXPECT_EQ(ep[0]["body"], R"({"epoch":{"active":"a","inactive":"b"},"volid":"vol-a"})");
  EXPECT_EQ(ep[0]["headers"]["Content-Type"][0], "application/json");
}

TEST_F(ClientTest, AccessTokenNeverReachesTheLog) {
  // The start-up (token included) and calls of every kind, failing ones
  // included, at debug level.
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(sim_->Script("/api/v2/collector/volstatus", R"([{"status":500}])"));
  ScannerStatus s;
  s.VolumeID = "vol-a";
  s.Status = "queued";
  (void)SendVolStatus(s);
  (void)SetEpoch("a", "b", "vol-a");
  (void)SendDetailData(R"({"isinc":false,"runID":1,"volumeID":"vol-a","chunkNo":0,"files":[]})");
  const nlohmann::json log = Requests(*sim_, 2, "setepoch");
  ASSERT_EQ(log.size(), 1u);
  const std::string token = log[0]["headers"]["Authorization"][0];
  ASSERT_GT(token.size(), 20u);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("The request is:"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
  // Nor any part of it that would identify it (its signature).
  EXPECT_EQ(logs.find(token.substr(token.rfind('.') + 1)), std::string::npos);
}

// A stop or the end of a run that has ended late (the server started the
// next run meanwhile) posts its state but leaves the next run's record alone.
TEST_F(ClientTest, LateStateOfAnEndedRunLeavesTheNextRunsRecord) {
  RunStatusRecord record;
  record.Set(5, "running");
  EXPECT_FALSE(UpdateScannerRun(5, 1700000000, "stopped", "Scanner stopped manually.", record));
  EXPECT_EQ(record.Get().Status, "stopped");
  record.Set(6, "running");
  EXPECT_FALSE(UpdateScannerRun(5, 1700000001, "stopped", "Scanner stopped manually.", record));
  record.ResetIfRun(5);
  EXPECT_EQ(record.Get().ScanRunID, 6u);
  EXPECT_EQ(record.Get().Status, "running");
  // Both posts reached the server, each for run 5.
  const nlohmann::json posts = Requests(*sim_, 2, "updatescannerrun");
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& p : posts) EXPECT_EQ(p["body"].get<std::string>().rfind(R"({"scannerrunID":5,)", 0), 0u) << p;
  record.ResetIfRun(6);
  EXPECT_EQ(record.Get().ScanRunID, 0u);
  EXPECT_EQ(record.Get().Status, kYetToStart);
}

}  // namespace
}  // namespace scanner::collector
