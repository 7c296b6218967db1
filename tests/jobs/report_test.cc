// The completion report against quarnsim: what counts as delivered, how
// often each failure is retried and with which pauses, and the maps it
// clears whatever the outcome.
#include <gtest/gtest.h>

#include "engine/jobs/jobs.h"
#include "engine_fixture.h"

namespace enginetest {
namespace {

class ReportTest : public EngineTest {};

TEST_F(ReportTest, RetriesAndMaps) {
  struct Case {
    const char* name;
    const char* script;
    size_t posts;
    size_t pauses;
    const char* logged;  // "" none expected
  } cases[] = {
      {"200", "[]", 1, 0, ""},
      {"201 counts as delivered", R"([{"status":201}])", 1, 0, ""},
      {"299 counts as delivered", R"([{"status":299}])", 1, 0, ""},
      {"511 counts as delivered", R"([{"status":511}])", 1, 0, ""},
      {"400 ends at once", R"([{"status":400,"body":"bad"}])", 1, 0,
       "Quarn responded with error while sending job completion for run id 77, errcode: 400, err: bad"},
      {"503 twice, then 200", R"([{"status":503,"count":2}])", 3, 2, ""},
      {"503 eight times", R"([{"status":503,"count":-1}])", 8, 7,
       "Quarn responded with error while sending job completion for run id 77, errcode: 503"},
      {"504 eight times", R"([{"status":504,"count":-1}])", 8, 7, "errcode: 504"},
      {"transport errors", R"([{"drop":true,"count":-1}])", 5, 0,
       "Error while sending job completion for run id 77 to Vorn"},
      {"dropped twice, then 503 to the end", R"([{"drop":true,"count":2},{"status":503,"count":-1}])", 8, 5,
       "errcode: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    {
      std::lock_guard lk(engine::RunningJobsMu());
      engine::RunningJobs()[77] = {77, 2, "running", "VOL1", "pol"};
      std::lock_guard lk2(engine::VolumePoliciesMu());
      engine::VolumePolicies()["VOL1"] = "pol";
      engine::VolumePolicies()["VOL2"] = "other";
    }
    ASSERT_TRUE(sim_.Script(kJobStatus, c.script));
    engine::CompleteJob(4, 77, 2, "failed", "volume offline", 0);
    EXPECT_EQ(sim_.Log(kJobStatus).size(), c.posts);
    EXPECT_EQ(pauses_->Take(), std::vector<milliseconds>(c.pauses, milliseconds(1000)));
    if (*c.logged) EXPECT_TRUE(Logged(c.logged));
    std::lock_guard lk(engine::RunningJobsMu());
    std::lock_guard lk2(engine::VolumePoliciesMu());
    EXPECT_EQ(engine::RunningJobs().count(77), 0u);
    EXPECT_EQ(engine::VolumePolicies().count("VOL1"), 0u);
    EXPECT_EQ(engine::VolumePolicies().count("VOL2"), 1u);
  }
}

// The request: the token as issued, no content type, the body unchanged on
// every attempt.
TEST_F(ReportTest, RequestAndEstimate) {
  ASSERT_TRUE(sim_.Script(kJobStatus, R"([{"status":503}])"));
  engine::CompleteJobEstimate(4, 77, 2, "completed", "", 0, 12345, true);
  const json log = sim_.Log(kJobStatus);
  ASSERT_EQ(log.size(), 2u);
  const std::string want =
      R"({"tierId":4,"id":77,"instance":2,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":12345,"estimateForRecall":1})";
  for (const json& e : log) {
    EXPECT_EQ(e["body"], want);
    EXPECT_EQ(e["headers"]["Authorization"][0], engine::AgentToken().Get());
    EXPECT_FALSE(e["headers"].contains("Content-Type")) << e["headers"].dump();
    EXPECT_EQ(e["status"], e == log[0] ? 503 : 200);
  }
  // The server's own check of the keys accepted it.
  std::string out;
  ASSERT_TRUE(sim_.Admin("GET", "/jobstatus", "", &out));
  EXPECT_EQ(json::parse(out).size(), 1u);

  // A run that runningJobs does not hold is still reported; it clears the
  // volumePolicies entry of the empty name.
  ResetServer();
  {
    std::lock_guard lk(engine::VolumePoliciesMu());
    engine::VolumePolicies()[""] = "x";
  }
  engine::CompleteJobEstimate(4, 78, 2, "completed", "", 0, 0, false);
  EXPECT_EQ(RawBodies(kJobStatus),
            std::vector<std::string>{
                R"({"tierId":4,"id":78,"instance":2,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":0,"estimateForRecall":2})"});
  std::lock_guard lk(engine::VolumePoliciesMu());
  EXPECT_EQ(engine::VolumePolicies().count(""), 0u);
}

}  // namespace
}  // namespace enginetest
