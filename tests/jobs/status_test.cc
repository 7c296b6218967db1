// The run's status record and its gates, the report's JSON, and the
// recall-all completion test on a plain folder (no volume emulator needed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/state.h"
#include "engine/core/status.h"
#include "engine/jobs/jobs.h"
#include "foundation/qlog.h"

namespace {

using engine::StatusData;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "panic", "TEST"}));
    engine::ResetStateForTest();
  }
  void TearDown() override {
    engine::ResetStateForTest();
    qlog::ResetForTest();
  }
  void SetRun(uint64_t id, const char* status) {
    std::lock_guard lk(engine::RunningJobsMu());
    engine::RunningJobs()[id] = {id, 1, status, "V", "p"};
  }
};

// The gate: first match wins, and a stop or an offline volume is recorded
// as a "failed" entry naming it; the others add nothing.
TEST_F(StatusTest, GateTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // entries already there
    bool offline, stopped;
    bool valid;
    std::vector<std::string> added;  // messages the gate appended
  } cases[] = {
      {"clean", {}, false, false, true, {}},
      {"aborted", {{"failed", "x"}}, true, true, false, {}},
      {"offline before stop", {}, true, true, false, {"volume offline"}},
      {"stopped", {}, false, true, false, {"stopped"}},
      {"paused", {{"paused", "quarn server failed to respond"}}, false, false, false, {}},
      {"stopped beats paused", {{"paused", "p"}}, false, true, false, {"stopped"}},
      {"completed with errors passes", {{"completed with errors", "c"}}, false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::ResetStateForTest();
    StatusData s;
    for (const auto& [st, msg] : c.before) {
      if (st == "failed") engine::MarkStatusAsFailed(s, msg);
      if (st == "paused") engine::MarkStatusAsPaused(s, msg);
      if (st == "completed with errors") engine::MarkStatusAsCompletedWithErrors(s, msg);
    }
    if (c.offline) engine::SetVolumeEvent("V", engine::kVolumeOffline);
    SetRun(7, c.stopped ? "stopped" : "running");
    EXPECT_EQ(engine::IsJobValid("V", 7, s), c.valid);
    std::vector<std::string> added(s.StatusString.begin() + static_cast<long>(c.before.size()), s.StatusString.end());
    EXPECT_EQ(added, c.added);
    for (size_t i = c.before.size(); i < s.Status.size(); ++i) EXPECT_EQ(s.Status[i], "failed");
  }
}

TEST_F(StatusTest, SingleTests) {
  StatusData s;
  EXPECT_FALSE(engine::IsJobAlreadyAborted(s));
  EXPECT_FALSE(engine::IsJobPaused(s));
  engine::MarkStatusAsPaused(s, "p");
  EXPECT_TRUE(engine::IsJobPaused(s));
  EXPECT_FALSE(engine::IsJobAlreadyAborted(s));
  engine::MarkStatusAsFailed(s, "f");
  EXPECT_TRUE(engine::IsJobAlreadyAborted(s));
  EXPECT_EQ(s.Status, (std::vector<std::string>{"paused", "failed"}));
  EXPECT_EQ(s.StatusString, (std::vector<std::string>{"p", "f"}));

  EXPECT_FALSE(engine::IsJobStopped(9));  // absent run
  SetRun(9, "running");
  EXPECT_FALSE(engine::IsJobStopped(9));
  SetRun(9, "stopped");
  EXPECT_TRUE(engine::IsJobStopped(9));

  EXPECT_FALSE(engine::IsVolumeOffline("W"));  // no entry: online
  engine::SetVolumeEvent("W", engine::kVolumeOffline);
  EXPECT_TRUE(engine::IsVolumeOffline("W"));
  engine::SetVolumeEvent("W", engine::kVolumeOnline);
  EXPECT_FALSE(engine::IsVolumeOffline("W"));
  // An empty gate volume (a recall walk whose counterpart has no name) is
  // never offline.
  EXPECT_TRUE(engine::IsJobValid("", 1, *std::make_unique<StatusData>()));
}

// Marks from many file workers at once are all kept, in some order.
TEST_F(StatusTest, ConcurrentMarks) {
  StatusData s;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&s, t] {
        for (int i = 0; i < 200; ++i) {
          engine::MarkStatusAsCompletedWithErrors(s, std::to_string(t));
          (void)engine::IsJobAlreadyAborted(s);
        }
      });
    }
  }
  EXPECT_EQ(s.Status.size(), 1600u);
  EXPECT_EQ(s.StatusString.size(), 1600u);
}

// Without an HTTPS client (or a policy server) the report cannot be sent: it
// is logged, and the run still leaves the maps.
TEST_F(StatusTest, ReportWithoutClient) {
  SetRun(5, "running");
  {
    std::lock_guard lk(engine::VolumePoliciesMu());
    engine::VolumePolicies()["V"] = "p";
  }
  engine::CompleteJob(1, 5, 1, "completed", "", 0);
  std::lock_guard lk(engine::RunningJobsMu());
  std::lock_guard lk2(engine::VolumePoliciesMu());
  EXPECT_EQ(engine::RunningJobs().count(5), 0u);
  EXPECT_EQ(engine::VolumePolicies().count("V"), 0u);
}

TEST(JobRunJSON, KeysAndValues) {
  engine::JobRun r;
  r.TierID = 4294967295u;
  r.ID = 18446744073709551615ull;
  r.Instance = 3;
  r.Status = "failed";
  r.ErrorDetails = "a<b & \"c\"";
  r.DeleteStatus = -1;
  r.EstimatedSpace = 5;
  r.EstimateForRecall = 2;
  EXPECT_EQ(engine::EncodeJobRun(r),
            R"({"tierId":4294967295,"id":18446744073709551615,"instance":3,"status":"failed",)"
            R"("ErrorDetails":"a\u003cb \u0026 \"c\"","deletestatus":-1,"estimatedspace":5,"estimateForRecall":2})");
}

// The recall-all completion test on a plain folder.
class AllRecalledTest : public StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    char tmpl[] = "/tmp/allrecalled-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_ + "/u", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
    StatusTest::TearDown();
  }
  void File(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << "x";
  }
  std::string root_;
};

TEST_F(AllRecalledTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool all;
  } cases[] = {
      {"empty", {}, true},
      {"own files only",
       {"/._YOLVAR/.vol.quarn", "/_DUPLICATE_FILES/a", "/x/.DS_Store", "/~FYRNINFO.8-P", "/d/._YOLVAR/z"},
       true},
      {"one left", {"/._YOLVAR/k", "/d/e/left.txt"}, false},
      {"empty folders only", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/empty/deeper");
    for (const auto& f : c.files) File(f);
    EXPECT_EQ(engine::AreAllFilesRecalled(root_), c.all);
  }
  // A symbolic link counts as a file left and is not followed.
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  std::filesystem::create_directory_symlink("/usr", root_ + "/l");
  EXPECT_FALSE(engine::AreAllFilesRecalled(root_));
  // A root that does not exist cannot be judged.
  EXPECT_FALSE(engine::AreAllFilesRecalled(root_ + "/missing"));
}

}  // namespace
