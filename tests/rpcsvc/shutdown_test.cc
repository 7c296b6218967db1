// Job starts once the agent stops: a start that waits on a full job queue
// takes its records back when the queue closes, and after the shutdown
// channel is closed no job is taken. (Its own program: the shutdown of the
// process-wide channels cannot be undone.)
#include <future>
#include <thread>

#include "harness.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::Refusal;

class Shutdown : public rpcsvctest::ServiceTest {};

TEST_F(Shutdown, JobsAreRefusedAndLeaveNoRecord) {
  const std::vector<std::string> paths = Mount({"VOL1"});
  agent::Vorn2AgentJob job;
  job.RunID = 7;
  job.Instance = 1;
  job.PrimaryVolume = "VOL1";
  job.Policy = {"A", 1, R"({"components":[]})"};
  const json refused = Refusal("ErrAgentFailedRequest", "Agent is shutting down", 500);
  auto entries = [] {
    std::lock_guard lock(engine::RunningJobsMu());
    return engine::RunningJobs().size();
  };

  // The queue is full: the start waits with its records made ...
  const size_t cap = engine::JobQueue().Cap();
  ASSERT_EQ(cap, 10000u);
  for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(engine::JobQueue().Send(engine::WorkRequest{}));
  auto waiting = std::async(std::launch::async, [&] {
    agent::RPCResp r;
    agent::RunPolicyHandler(job, &r);
    return r;
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // On a loaded machine the records may come a little later.
  for (int i = 0; i < 3000 && entries() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(entries(), 1u);
  // ... and when the queue closes, takes them back and refuses.
  engine::JobQueue().Close();
  agent::RPCResp r = waiting.get();
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(r.HttpErrorCode, "ErrAgentFailedRequest");
  EXPECT_EQ(r.HttpRespCode, 500);
  EXPECT_EQ(entries(), 0u);
  {
    std::lock_guard lock(engine::VolumePoliciesMu());
    EXPECT_TRUE(engine::VolumePolicies().empty());
  }

  // Once the agent stops, starts and collector walks are refused at once.
  engine::ShutdownChannel().Close();
  json out = Calls(json::array({{{"method", "RunPolicyHandler"},
                                 {"arg", {{"RunID", 8}, {"PrimaryVolume", "VOL1"},
                                          {"Policy", {{"Name", "B"}, {"RuleGroup", R"({"components":[]})"}}}}}},
                                {{"method", "Collector"}, {"arg", paths[0]}},
                                {{"method", "RunStatusHandler"}, {"arg", {{"RunID", 8}}}}}));
  ASSERT_EQ(out.size(), 3u) << out.dump();
  EXPECT_EQ(out[0]["reply"], refused);
  EXPECT_EQ(out[1]["reply"], refused);
  EXPECT_EQ(out[2]["reply"]["JsonBytes"], R"({"runId":8,"status":"unknown"})");  // other methods still answer
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(Logged("Agent is shutting down, job refused"));
}

}  // namespace
