// Files migrated by the real migration step (chunks uploaded to quarnsim,
// signature written, stub made, primary deleted) are recalled to their
// original bytes, and the server sees exactly the file's chunks deleted.
#include <set>

#include "engine/core/status.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "recall_fixture.h"

namespace recalltest {
namespace {

constexpr uint64_t kRun = 55;

class RoundTrip : public RecallTest {
 protected:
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

  // Writes `data` at d/<name> on PRIM and migrates it; the stub's path.
  std::string Migrate(const std::string& name, const std::string& data) {
    const std::string path = prim_.mount_point() + "/d/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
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
    return sec_.mount_point() + "/d/" + name;
  }
};

TEST_F(RoundTrip, MigratedFilesRecallToTheirBytes) {
  const struct {
    const char* name;
    int64_t chunkKiB;
    size_t size;
    bool listFetched;  // the signature names fewer chunks than the file has
  } cases[] = {
      {"small", 64, 200 * 1024 + 17, false},
      {"many", 1, 60 * 1024 + 5, true},  // 61 chunks, the signature names 50
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Flags().chunksize = c.chunkKiB;
    std::string data(c.size, '\0');
    for (char& ch : data) ch = static_cast<char>(rng_());
    const std::string stub = Migrate(c.name, data);
    ASSERT_TRUE(Exists(stub));
    ASSERT_TRUE(sim_.ClearLog());

    const std::string target = prim_.mount_point() + "/d/" + c.name;
    ASSERT_EQ(engine::RecallFile(target, stub, kRun, prim_.mount_point()), "");
    EXPECT_EQ(Sha256(ReadAll(target).value_or("")), Sha256(data));
    EXPECT_FALSE(Exists(stub));
    EXPECT_FALSE(Exists(target + ".download"));

    const size_t count = (c.size + c.chunkKiB * 1024 - 1) / (c.chunkKiB * 1024);
    EXPECT_EQ(LogOf("/api/v1/objects/get_chunkinfo").size(), c.listFetched ? 1u : 0u);
    std::set<std::string> downloaded;
    for (const auto& e : LogOf("/api/v1/objects/download_chunk")) {
      const json arg = json::parse(e["headers"]["Vorn-Arg"][0].get<std::string>());
      downloaded.insert(arg["chunkid"].get<std::string>());
    }
    EXPECT_EQ(downloaded.size(), count);
    const json metaDel = LogOf("/api/v1/objects/delete");
    const json chunkDel = LogOf("/api/v1/objects/delete_chunk_immediate");
    ASSERT_EQ(metaDel.size(), 1u);
    ASSERT_EQ(chunkDel.size(), 1u);
    std::set<std::string> deleted;
    const json body = json::parse(chunkDel[0]["body"].get<std::string>());
    for (const auto& ch : body["chunkids"]) deleted.insert(ch["chunkid"].get<std::string>());
    EXPECT_EQ(deleted, downloaded);
    EXPECT_EQ(body["chunkids"].size(), count);
  }
}

}  // namespace
}  // namespace recalltest
