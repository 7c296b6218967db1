// The job methods of the service, called by Go's net/rpc client as the Quarn
// server calls them: what is queued, what is recorded, what is refused.
#include <atomic>
#include <mutex>
#include <thread>

#include "harness.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::kAllZero;
using rpcsvctest::Refusal;

constexpr const char* kRules = R"({"components":[]})";

json Job(uint64_t run, const std::string& volume, const std::string& policy, int type = 0,
         const std::string& shadow = "", const std::string& rules = kRules) {
  return {{"RunID", run},
          {"Instance", 3},
          {"TierId", 9},
          {"PrimaryVolume", volume},
          {"Policy", {{"Name", policy}, {"Version", 1}, {"RuleGroup", rules}}},
          {"PolicyType", type},
          {"ShadowVolume", shadow},
          {"Epoch", shadow.empty() ? "" : "E7"}};
}

class Jobs : public rpcsvctest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    paths_ = Mount({"VOL1", "SHADOW1", "VOL2"}, "tmpfs /tmp/plain tmpfs rw 0 0\n");
  }
  engine::jobinfo Entry(uint64_t run) {
    std::lock_guard lock(engine::RunningJobsMu());
    auto it = engine::RunningJobs().find(run);
    return it == engine::RunningJobs().end() ? engine::jobinfo{} : it->second;
  }
  size_t Entries() {
    std::lock_guard lock(engine::RunningJobsMu());
    return engine::RunningJobs().size();
  }
  std::string RecordedPolicy(const std::string& volume) {
    std::lock_guard lock(engine::VolumePoliciesMu());
    auto it = engine::VolumePolicies().find(volume);
    return it == engine::VolumePolicies().end() ? "<none>" : it->second;
  }
  std::vector<std::string> paths_;  // VOL1, SHADOW1, VOL2
};

TEST_F(Jobs, KindPathAndPolicyOfTheQueuedJob) {
  struct Case {
    const char* name;
    int type;
    const char* policy;
    bool shadow;
    const char* rules;
    engine::recallType kind;
  };
  const Case cases[] = {
      {"migrate", 0, "P0", false, kRules, engine::policyMigrate},
      {"recall", 1, "P1", false, kRules, engine::policyRecall},
      {"migrate estimate", 2, "P2", false, kRules, engine::policyMigrateEstimate},
      {"recall estimate", 3, "P3", false, kRules, engine::policyRecallEstimate},
      {"unknown type", 7, "P7", false, kRules, engine::policyNone},
      {"master policy", 0, "___MASTER_POLICY___", false, kRules, engine::policyRecallAll},
      {"master policy, shadow volume", 1, "___MASTER_POLICY___", true, kRules, engine::policyRecall},
      {"shadow volume, invalid rules", 0, "PS", true, "{not json", engine::policyMigrate},
  };
  uint64_t run = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++run;
    const std::string shadow = c.shadow ? paths_[1] : "";
    json r = Call("RunPolicyHandler", Job(run, "VOL1", c.policy, c.type, shadow, c.rules));
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["reply"], kAllZero);
    auto items = Queued();
    ASSERT_EQ(items.size(), 1u);
    const engine::WorkRequest& w = items[0];
    EXPECT_EQ(w.RunId, run);
    EXPECT_EQ(w.Instance, 3u);
    EXPECT_EQ(w.TierId, 9u);
    EXPECT_EQ(w.Path, c.shadow ? paths_[1] : paths_[0]);
    EXPECT_EQ(w.AuxillaryInfo.PolicyType, c.kind);
    EXPECT_EQ(w.AuxillaryInfo.Primary, "VOL1");
    EXPECT_EQ(w.AuxillaryInfo.ShadowVolume, shadow);
    EXPECT_EQ(w.AuxillaryInfo.Epoch, c.shadow ? "E7" : "");
    EXPECT_FALSE(w.AuxillaryInfo.IsJobInProgress);
    EXPECT_TRUE(w.VolName.empty() && w.Primary.empty() && !w.Wg && !w.RunStatus);
    const engine::jobinfo e = Entry(run);
    EXPECT_EQ(e.runid, run);
    EXPECT_EQ(e.instance, 3u);
    EXPECT_EQ(e.status, "running");
    EXPECT_EQ(e.volume, "VOL1");
    EXPECT_EQ(e.policy, c.policy);
    // The run is over: the runner clears both records.
    std::lock_guard a(engine::RunningJobsMu());
    std::lock_guard b(engine::VolumePoliciesMu());
    engine::RunningJobs().clear();
    engine::VolumePolicies().clear();
  }
  // The lines keep the system's own format, whose "%u" prints Go's marker.
  EXPECT_TRUE(Logged("Running job with policy recall set to %!u(uint8=2)"));
  EXPECT_TRUE(Logged("Running job with policy type set to %!u(uint8=0)"));
}

TEST_F(Jobs, RefusedJobsQueueAndRecordNothing) {
  struct Case {
    const char* name;
    json job;
    json reply;
  };
  const json badJob = Refusal("ErrUplAgentIncorrectJobData", "Incorrect job data", 400);
  const Case cases[] = {
      {"unknown volume", Job(1, "NOVOL", "A"), badJob},
      {"invalid rules", Job(2, "VOL1", "A", 0, "", "{\"components\":"),
       Refusal("ErrUplAgentIncorrectPolicyData", "Incorrect policy data", 400)},
      {"shadow outside the mount table", Job(3, "VOL1", "A", 0, "/etc"), badJob},
      {"shadow below a mount path", Job(4, "VOL1", "A", 0, paths_[1] + "/sub"), badJob},
      {"shadow with dot-dot", Job(5, "VOL1", "A", 0, paths_[0] + "/../SHADOW1"), badJob},
      {"shadow is the primary itself", Job(6, "vol1", "A", 0, paths_[0]), badJob},
      {"shadow not a Trelm volume", Job(7, "VOL1", "A", 0, "/tmp/plain"), badJob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call("RunPolicyHandler", c.job);
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["reply"], c.reply);
  }
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(Entries(), 0u);
  EXPECT_EQ(RecordedPolicy("VOL1"), "<none>");
  EXPECT_TRUE(Logged("Error while fetching volume name, Primary Volume : NOVOL, err: "));
}

TEST_F(Jobs, SamePolicyNeverRunsTwiceOnOneVolume) {
  const json running = Refusal("ErrUplAgentIncorrectJobData", "Job already running on agent.", 400);
  json r = Calls(json::array({
      {{"method", "RunPolicyHandler"}, {"arg", Job(1, "VOL1", "A")}},  // accepted
      {{"method", "RunPolicyHandler"}, {"arg", Job(2, "VOL1", "A")}},  // A runs
      {{"method", "RunPolicyHandler"}, {"arg", Job(3, "VOL1", "B")}},  // another policy: accepted
      {{"method", "RunPolicyHandler"}, {"arg", Job(4, "VOL1", "A")}},  // A still runs (run 1)
      {{"method", "RunPolicyHandler"}, {"arg", Job(5, "VOL2", "A")}},  // another volume: accepted
  }));
  ASSERT_EQ(r.size(), 5u) << r.dump();
  EXPECT_EQ(r[0]["reply"], kAllZero);
  EXPECT_EQ(r[1]["reply"], running);
  EXPECT_EQ(r[2]["reply"], kAllZero);
  EXPECT_EQ(r[3]["reply"], running);
  EXPECT_EQ(r[4]["reply"], kAllZero);
  EXPECT_EQ(RecordedPolicy("VOL1"), "B");
  EXPECT_EQ(Queued().size(), 3u);
  EXPECT_TRUE(Logged("Job already running on agent {2 3 9 VOL1 {A 1 "));
  EXPECT_TRUE(Logged("} 0  }, Discarding"));

  // Run 3 (B) completes: the runner removes its entry and the volume's record.
  {
    std::lock_guard a(engine::RunningJobsMu());
    std::lock_guard b(engine::VolumePoliciesMu());
    engine::RunningJobs().erase(3);
    engine::VolumePolicies().erase("VOL1");
  }
  EXPECT_EQ(Call("RunPolicyHandler", Job(6, "VOL1", "A"))["reply"], running);

  // Once run 1 is stopped, A may start again.
  EXPECT_EQ(Call("StopRunHandler", {{"RunID", 1}})["reply"], true);
  EXPECT_EQ(Call("RunPolicyHandler", Job(7, "VOL1", "A"))["reply"], kAllZero);
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(Jobs, StoppedJobIsRestarted) {
  EXPECT_EQ(Call("RunPolicyHandler", Job(10, "VOL1", "A"))["reply"], kAllZero);
  EXPECT_EQ(Call("StopRunHandler", {{"RunID", 10}})["reply"], true);
  EXPECT_EQ(Entry(10).status, "stopped");
  EXPECT_FALSE(Logged("Restarting paused job"));
  EXPECT_EQ(Call("RunPolicyHandler", Job(10, "VOL1", "A"))["reply"], kAllZero);
  EXPECT_EQ(Entry(10).status, "running");
  EXPECT_TRUE(Logged("Restarting paused job on " + paths_[0] + " work {"));
  EXPECT_EQ(Queued().size(), 2u);
}

TEST_F(Jobs, ConcurrentStartsOfOnePolicyAdmitOne) {
  constexpr int kCallers = 12;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      json r = rpcsvctest::PeerCalls(port_, json::array({{{"method", "RunPolicyHandler"},
                                                           {"arg", Job(200 + i, "VOL1", "A")}}}));
      if (r.is_array() && r.size() == 1 && r[0]["reply"]["Err"] == false) ++accepted;
      if (r.is_array() && r.size() == 1 && r[0]["reply"]["Err"] == true) ++refused;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(Queued().size(), 1u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(Jobs, StopAndStatus) {
  EXPECT_EQ(Call("RunPolicyHandler", Job(20, "VOL1", "A"))["reply"], kAllZero);
  struct Case {
    const char* name;
    json calls;
    std::string status;
  };
  json r = Calls(json::array({
      {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 20}, {"Instance", 3}}}},
      {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 20}, {"Instance", 4}}}},  // another instance
      {{"method", "StopRunHandler"}, {"arg", {{"RunID", 99}}}},                    // unknown run
      {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 99}, {"Instance", 0}}}},
      {{"method", "StopRunHandler"}, {"arg", {{"RunID", 20}}}},
      {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 20}, {"Instance", 3}}}},
      {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 55}, {"Instance", 0}}}},  // never seen
  }));
  ASSERT_EQ(r.size(), 7u) << r.dump();
  auto status = [](const json& x, const std::string& body) {
    json want = kAllZero;
    want["HttpRespCode"] = 200;
    want["JsonBytes"] = body;
    return x["reply"] == want;
  };
  EXPECT_TRUE(status(r[0], R"({"runId":20,"status":"running"})")) << r[0];
  EXPECT_TRUE(status(r[1], R"({"runId":20,"status":"unknown"})")) << r[1];
  EXPECT_EQ(r[2]["reply"], true);
  EXPECT_TRUE(status(r[3], R"({"runId":99,"status":"unknown"})")) << r[3];
  EXPECT_EQ(r[4]["reply"], true);
  EXPECT_TRUE(status(r[5], R"({"runId":20,"status":"stopped"})")) << r[5];
  EXPECT_TRUE(status(r[6], R"({"runId":55,"status":"unknown"})")) << r[6];
  // The stop of an unknown run leaves an entry without identity or volume.
  const engine::jobinfo e = Entry(99);
  EXPECT_EQ(e.runid, 0u);
  EXPECT_EQ(e.status, "stopped");
  EXPECT_EQ(e.volume, "");
  EXPECT_TRUE(Logged("Job status of run id %!u(uint64=20) is running"));
}

TEST_F(Jobs, CollectorQueuesAPathOnlyJob) {
  json r = Calls(json::array({{{"method", "Collector"}, {"arg", ""}},
                              {{"method", "Collector"}, {"arg", paths_[2]}}}));
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["reply"], Refusal("", "Internal Server Error", 400));
  EXPECT_EQ(r[1]["reply"], kAllZero);
  auto items = Queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Path, paths_[2]);
  EXPECT_EQ(items[0].RunId, 0u);
  EXPECT_EQ(items[0].AuxillaryInfo.PolicyType, engine::policyNone);
  EXPECT_TRUE(Logged("Work request queued"));
}

TEST_F(Jobs, AttributeRemovalRunsTheStubStepAndAnswersFalse) {
  std::mutex mu;
  std::vector<std::string> seen;
  agent::ServiceHooks hooks;
  hooks.removeCBVAttributesForDelete = [&](const std::string& v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
  };
  agent::SetServiceHooks(hooks);
  json r = Call("CBVAttributeRemoveHandler", {{"Volume", "VOL2"}});
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["reply"], false);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"VOL2"});
}

TEST_F(Jobs, FileStatusAndConversionMethodsRefuseAnEmptyRequest) {
  // The file-status checks are answered (an empty request names no volume).
  for (const char* m : {"FileStatusHandler", "FileStatusHandlerSplit"}) {
    SCOPED_TRACE(m);
    json r = Call(m, json::object());
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["reply"]["HttpErrorCode"], "ErrUplAgentIncorrectJobData") << r.dump();
    EXPECT_EQ(r["reply"]["HttpRespCode"], 400);
  }
  for (const char* m : {"MirlToQuarnMigrationHandler"}) {
    SCOPED_TRACE(m);
    json r = Call(m, json::object());
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["reply"], Refusal("ErrUplAgentVolumeInMirl",
                                  "Refusing to convert volume : shadow volume \"\" is not usable: it is not an absolute path",
                                  400));
    EXPECT_NE(srv_->DebugPage().find(m), std::string::npos);
  }
  // A name the service does not have is a transport error, and the connection goes on.
  json r = Calls(json::array({{{"method", "NoSuchMethod"}, {"arg", {{"RunID", 1}}}},
                              {{"method", "StopRunHandler"}, {"arg", {{"RunID", 1}}}}}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["error"], "rpc: can't find method Handler.NoSuchMethod");
  EXPECT_EQ(r[1]["reply"], true);
}

TEST(PresetReplies, KeyedByCodeMessageAndStatus) {
  const auto& t = agent::rpcErrorReplies();
  // One code, several records.
  EXPECT_EQ(t.count({"ErrUplAgentIncorrectJobData", "Incorrect job data", 400}), 1u);
  EXPECT_EQ(t.count({"ErrUplAgentIncorrectJobData", "Job already running on agent.", 400}), 1u);
  EXPECT_EQ(t.count({"ErrAgentFailedRequest", "", 400}), 1u);
  EXPECT_EQ(t.count({"ErrAgentFailedRequest", "", 500}), 1u);
  for (const auto& [key, r] : t) {
    EXPECT_TRUE(r.Err);
    EXPECT_EQ(r.HttpErrorCode, std::get<0>(key));
    EXPECT_EQ(r.HttpErrorMessage, std::get<1>(key));
    EXPECT_EQ(r.HttpRespCode, std::get<2>(key));
    EXPECT_TRUE(r.JsonBytes.empty());
  }
  agent::RPCResp r = agent::PresetReplyAtUse("ErrUplAgentVolumeInMirl", 400, "text");
  EXPECT_EQ(r.HttpErrorMessage, "text");
  EXPECT_DEATH(agent::PresetReply("ErrNoSuchCode", "", 400), "no preset reply");
}

}  // namespace
