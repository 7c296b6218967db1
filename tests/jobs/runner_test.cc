// The runners' outcomes as the server receives them: every report byte for
// byte, by what the file workers recorded, a stop or an offline volume, and
// the kind; failures before the walk; the maps a report clears.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/status.h"
#include "engine/jobs/jobs.h"
#include "engine_fixture.h"
#include "file_worker.h"

namespace enginetest {
namespace {

using engine::AdditionalInfo;

std::string Report(const char* status, const char* details, int del = 0, uint64_t est = 0, int forRecall = 0) {
  return std::string(R"({"tierId":4,"id":77,"instance":2,"status":")") + status + R"(","ErrorDetails":")" + details +
         R"(","deletestatus":)" + std::to_string(del) + R"(,"estimatedspace":)" + std::to_string(est) +
         R"(,"estimateForRecall":)" + std::to_string(forRecall) + "}";
}

// What the stand-in file worker does to the run while it handles file 0.
enum class Mark { kNone, kCwe, kCweThenFailed, kPaused, kFailed };
enum class Event { kNone, kStop, kOffline };

class RunnerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile(P() + "/f1", 7);
    WriteFile(S() + "/s1", 1);
    PresentRecord(S() + "/s1", 0x400000, 7, 0);
  }

  // Back to a run-free agent state (the HTTPS client and token stay).
  void ClearState() {
    {
      std::lock_guard lk(engine::RunningJobsMu());
      engine::RunningJobs().clear();
    }
    {
      std::lock_guard lk(engine::VolumePoliciesMu());
      engine::VolumePolicies().clear();
    }
    engine::SetVolumeEvent("VOL1", engine::kVolumeOnline);
    engine::SetSecondaryVolume("VOL1", "");
  }

  void Register() {
    std::lock_guard lk(engine::RunningJobsMu());
    engine::RunningJobs()[77] = {77, 2, "running", "VOL1", "pol"};
    std::lock_guard lk2(engine::VolumePoliciesMu());
    engine::VolumePolicies()["VOL1"] = "pol";
  }
  bool Registered() {
    std::lock_guard lk(engine::RunningJobsMu());
    std::lock_guard lk2(engine::VolumePoliciesMu());
    return engine::RunningJobs().count(77) || engine::VolumePolicies().count("VOL1");
  }

  // Runs kind `kind` with one selected file; the worker applies `mark` and
  // `event` while handling it.
  void Run(engine::recallType kind, Mark mark, Event event) {
    FileWorker worker(10000, [mark, event](engine::FileRequest& r, size_t) {
      engine::StatusData& s = *r.RunStatus;
      switch (mark) {
        case Mark::kNone:
          break;
        case Mark::kCwe:
          engine::MarkStatusAsCompletedWithErrors(s, "chunk lost");
          break;
        case Mark::kCweThenFailed:
          engine::MarkStatusAsCompletedWithErrors(s, "chunk lost");
          engine::MarkStatusAsFailed(s, "later failure");
          break;
        case Mark::kPaused:
          engine::MarkStatusAsPaused(s, "quarn server failed to respond");
          break;
        case Mark::kFailed:
          engine::MarkStatusAsFailed(s, "insufficient memory in primary volume");
          break;
      }
      if (event == Event::kStop) {
        std::lock_guard lk(engine::RunningJobsMu());
        engine::RunningJobs()[r.RunId].status = "stopped";
      }
      if (event == Event::kOffline) engine::SetVolumeEvent("VOL1", engine::kVolumeOffline);
    });
    AdditionalInfo info;
    info.PolicyType = kind;
    if (engine::IsMigrateKind(kind)) {
      engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
    } else {
      engine::RecallFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
    }
  }
};

TEST_F(RunnerTest, OutcomeTable) {
  const auto M = engine::policyMigrate, R = engine::policyRecall;
  struct Case {
    engine::recallType kind;
    Mark mark;
    Event event;
    std::string report;
  } cases[] = {
      // Migrate: the tests for offline and stop are made only when a
      // "failed" or "paused" entry decides.
      {M, Mark::kNone, Event::kNone, Report("completed", "")},
      {M, Mark::kNone, Event::kStop, Report("completed", "")},  // stopped after the last file
      {M, Mark::kNone, Event::kOffline, Report("completed", "")},
      {M, Mark::kCwe, Event::kNone, Report("completed with errors", "chunk lost")},
      {M, Mark::kCweThenFailed, Event::kStop, Report("completed with errors", "chunk lost")},
      {M, Mark::kPaused, Event::kNone, Report("paused", "quarn server failed to respond")},
      {M, Mark::kPaused, Event::kOffline, Report("failed", "volume offline")},
      {M, Mark::kPaused, Event::kStop, Report("stopped", "stopped")},
      {M, Mark::kFailed, Event::kNone, Report("failed", "insufficient memory in primary volume")},
      {M, Mark::kFailed, Event::kStop, Report("stopped", "stopped")},
      {M, Mark::kFailed, Event::kOffline, Report("failed", "volume offline")},
      // Recall: offline and stop decide first, whatever the list holds.
      {R, Mark::kNone, Event::kNone, Report("completed", "")},
      {R, Mark::kNone, Event::kStop, Report("stopped", "stopped")},
      {R, Mark::kNone, Event::kOffline, Report("failed", "volume offline")},
      {R, Mark::kCwe, Event::kNone, Report("completed with errors", "chunk lost")},
      {R, Mark::kCweThenFailed, Event::kNone, Report("completed with errors", "chunk lost")},
      {R, Mark::kCwe, Event::kStop, Report("stopped", "stopped")},
      {R, Mark::kPaused, Event::kNone, Report("paused", "quarn server failed to respond")},
      {R, Mark::kFailed, Event::kNone, Report("failed", "insufficient memory in primary volume")},
      {R, Mark::kFailed, Event::kOffline, Report("failed", "volume offline")},
      // A "completed with errors" entry counts only for kind 1.
      {engine::policyRecallAll, Mark::kCwe, Event::kNone, Report("completed", "", 2)},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    ResetServer();
    ClearState();
    Register();
    Run(c.kind, c.mark, c.event);
    EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{c.report});
    EXPECT_FALSE(Registered());
  }
}

// A recall-all run reports 1 once only the file system's own files are left
// on the secondary volume.
TEST_F(RunnerTest, RecallAllDeleteStatus) {
  FileWorker worker(10000, [](engine::FileRequest& r, size_t) { ::unlink(r.Path.c_str()); });
  MakeDir(S() + "/._YOLVAR");
  WriteFile(S() + "/._YOLVAR/keep", 1);
  MakeDir(S() + "/_DUPLICATE_FILES");
  WriteFile(S() + "/_DUPLICATE_FILES/dup", 1);
  AdditionalInfo info;
  info.PolicyType = engine::policyRecallAll;
  engine::RecallFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
  // "_DUPLICATE_FILES" (no leading "._") is walked, so its file was "recalled" too.
  EXPECT_EQ(worker.Paths(S()), (std::vector<std::string>{"/_DUPLICATE_FILES/dup", "/s1"}));
  EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{Report("completed", "", 1)});
}

// A run of kind 0 selects nothing and reports nothing, but its run is over:
// it leaves the maps, so the policy can start on the volume again.
TEST_F(RunnerTest, KindNoneReportsNothing) {
  Register();
  Run(engine::policyNone, Mark::kNone, Event::kNone);
  EXPECT_TRUE(sim_.Log(kJobStatus).empty());
  EXPECT_FALSE(Registered());
  EXPECT_TRUE(Logged("Walkdir : Policy criteria not matched, skipping file: " + S() + "/s1"));
}

// Failures before the walk: one report, no walk, no metadata.
TEST_F(RunnerTest, FailuresBeforeTheWalk) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;  // "" = the primary's mount path
    engine::recallType kind;
    std::string report;
  } cases[] = {
      {"path not in the mount table", [] {}, "/nowhere", engine::policyMigrate, Report("failed", "volume offline")},
      {"recall: path not in the mount table", [] {}, "/nowhere", engine::policyRecall,
       Report("failed", "volume offline")},
      {"not mounted", [this] { LoadModel("deactivated"); }, "", engine::policyMigrate,
       Report("failed", "volume offline")},
      {"recall: not mounted", [this] { LoadModel("deactivated"); }, "", engine::policyRecall,
       Report("failed", "volume offline")},
      {"no tier marker", [this] { ::unlink((P() + "/._YOLVAR/.vol.quarn").c_str()); }, "", engine::policyMigrate,
       Report("failed", "volume offline")},
      {"marker names another volume", [this] { WriteMarker("OTHER SEC1\n"); }, "", engine::policyRecall,
       Report("failed", "volume offline")},
      {"secondary not a Trelm volume",
       [this] {
         WriteMarker("VOL1 SEC2\n");
         MakeDir(box_.Root() + "/plain");
         std::ofstream(box_.Root() + "/etc/mtab", std::ios::app) << "SEC2 " << box_.Root() << "/plain trelmvol rw 0 0\n";
       },
       "", engine::policyMigrate, Report("failed", "not a valid trelm volume")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    ClearState();
    LoadModel("mounted");
    WriteMarker("VOL1 SEC1\n");
    c.setup();
    FileWorker worker;
    AdditionalInfo info;
    info.PolicyType = c.kind;
    const std::string path = c.path.empty() ? P() : box_.Root() + c.path;
    if (engine::IsMigrateKind(c.kind)) {
      engine::MigrateFilesForVolumePath(4, 77, 2, path, {}, worker.Queue(), info);
    } else {
      engine::RecallFilesForVolumePath(4, 77, 2, path, {}, worker.Queue(), info);
    }
    EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{c.report});
    EXPECT_TRUE(worker.Taken().empty());
    EXPECT_TRUE(sim_.Log(kPutMetadata).empty());
  }
}

// A missing marker leaves an empty name in the map; the next run reads the
// marker again.
TEST_F(RunnerTest, MissingSecondaryIsLookedUpAgain) {
  ::unlink((P() + "/._YOLVAR/.vol.quarn").c_str());
  FileWorker w1;
  AdditionalInfo info;
  info.PolicyType = engine::policyMigrate;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, w1.Queue(), info);
  EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), std::nullopt);
  WriteMarker("VOL1 SEC1\n");
  ResetServer();
  FileWorker w2;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, w2.Queue(), info);
  EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), "SEC1");
  EXPECT_EQ(w2.Paths(P()), std::vector<std::string>{"/f1"});
  EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{Report("completed", "")});
}

// An offline event during the walk ends it at the next gate with the
// matching report.
TEST_F(RunnerTest, OfflineDuringWalk) {
  MakeDir(P() + "/g");
  WriteFile(P() + "/g/later", 3);
  FileWorker worker(0, [](engine::FileRequest&, size_t) { engine::SetVolumeEvent("VOL1", engine::kVolumeOffline); });
  AdditionalInfo info;
  info.PolicyType = engine::policyMigrate;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
  EXPECT_EQ(worker.Paths(P()), std::vector<std::string>{"/f1"});
  EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{Report("failed", "volume offline")});
  EXPECT_TRUE(Logged("Volume offline detected , ending directory traversal for volume VOL1"));
}

// A directory the walk cannot list, or whose metadata the server does not
// take, ends the run with the matching entry.
TEST_F(RunnerTest, WalkFailures) {
  struct Case {
    const char* name;
    const char* script;
    std::string report;
  } cases[] = {
      {"metadata service down", R"([{"status":500,"count":-1}])", Report("paused", "quarn server failed to respond")},
      {"metadata service answers 503", R"([{"status":503,"count":-1}])",
       Report("paused", "quarn server failed to respond")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetServer();
    ASSERT_TRUE(sim_.Script(kPutMetadata, c.script));
    FileWorker worker;
    AdditionalInfo info;
    info.PolicyType = engine::policyMigrate;
    engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
    EXPECT_TRUE(worker.Taken().empty());
    EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{c.report});
  }
  // A root whose identity attribute does not decode keeps it, so its
  // subdirectory has no parent identity: a "failed" entry.
  ResetServer();
  SetAttr(P(), ".cbvsig", "garbage");
  MakeDir(P() + "/g");
  WriteFile(P() + "/g/x", 1);
  FileWorker worker;
  AdditionalInfo info;
  info.PolicyType = engine::policyMigrate;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), info);
  EXPECT_EQ(worker.Paths(P()), std::vector<std::string>{"/f1"});
  EXPECT_EQ(RawBodies(kJobStatus), std::vector<std::string>{Report("failed", "failed")});
}

}  // namespace
}  // namespace enginetest
