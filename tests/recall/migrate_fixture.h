// Recall tests whose stubs are made by the agent's own migration step:
// a file written on PRIM is uploaded to quarnsim (chunks, commit, signature,
// metadata) and left as a stub on SEC, its primary deleted. The volume root
// and the folder "d" have their metadata uploaded first, as a job's walk does.
#pragma once

#include "engine/core/status.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "recall_fixture.h"

namespace recalltest {

class MigratedRecallTest : public RecallTest {
 protected:
  static constexpr uint64_t kRun = 55;

  void SetUp() override {
    RecallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine::Flags().nfile = 2;
    engine::Flags().nchunk = 8;
    engine::Steps steps;
    steps.UploadChunk = engine::UploadChunk;
    engine::InstallSteps(steps);
    engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());
    engine::SetMetadataRetryPauseForTest([](std::chrono::milliseconds) {});
    engine::Pauses().sleeper = [](std::chrono::milliseconds) { return true; };
    ASSERT_EQ(::mkdir((prim_.mount_point() + "/d").c_str(), 0755), 0);
    for (const std::string& dir : {prim_.mount_point(), prim_.mount_point() + "/d"}) {
      auto [err, failed] = engine::UploadDirMetadata(kRun, 1, dir, prim_.mount_point(), false);
      ASSERT_FALSE(err) << err.Error();
    }
  }
  void TearDown() override {
    engine::ResetDispatcherForTest();
    engine::InstallSteps({});
    engine::Pauses() = engine::MigratePauses{};
    RecallTest::TearDown();
  }

  // Writes `data` at d/<name> on PRIM and migrates it in chunks of
  // `chunkKiB`; the stub's path.
  std::string Migrate(const std::string& name, const std::string& data, int64_t chunkKiB) {
    return MigrateAt("d/" + name, data, chunkKiB);
  }

  // The same at any path below PRIM; folders that do not exist yet are made
  // and their metadata uploaded first, as a job's walk does.
  std::string MigrateAt(const std::string& rel, const std::string& data, int64_t chunkKiB) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string dir = prim_.mount_point() + "/" + rel.substr(0, slash);
      if (::mkdir(dir.c_str(), 0755) != 0) continue;  // made before
      auto [err, failed] = engine::UploadDirMetadata(kRun, 1, dir, prim_.mount_point(), false);
      EXPECT_FALSE(err) << err.Error();
    }
    engine::Flags().chunksize = chunkKiB;
    const std::string path = prim_.mount_point() + "/" + rel;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return MigrateWritten(rel);
  }

  // Migrates the file already at `rel` below PRIM (its folders and their
  // metadata made before); the stub's path.
  std::string MigrateWritten(const std::string& rel) {
    const std::string path = prim_.mount_point() + "/" + rel;
    auto status = std::make_shared<engine::StatusData>();
    engine::WorkRequest req;
    req.VolName = "PRIM";
    req.TierId = 1;
    req.RunId = kRun;
    req.Path = path;
    req.Primary = prim_.mount_point();
    req.Secondary = sec_.mount_point();
    req.RunStatus = status;
    req.AuxillaryInfo.PolicyType = engine::policyMigrate;
    req.AuxillaryInfo.Primary = "PRIM";
    engine::ProcessUploadWorkRequest(1, req);
    EXPECT_TRUE(status->Status.empty()) << (status->Status.empty() ? "" : status->StatusString[0]);
    EXPECT_FALSE(Exists(path)) << "primary not migrated";
    return sec_.mount_point() + "/" + rel;
  }
};

}  // namespace recalltest
