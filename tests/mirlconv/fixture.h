// Shared set-up of the conversion tests in this process: three emulated
// volumes (PRIM the primary, SHD its Mirl shadow, SEC the cloud-backed
// volume named by PRIM's ".vol.mirl"), quarnsim as the server, the agent's
// HTTPS client, token and configuration pointing at it, and the dispatcher,
// whose Mirl-file workers remove stubs. Stubs are made by the agent's own
// upload step run as a Mirl job runs it: the file stays on the shadow.
#pragma once

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <string>

#include "../recall/recall_fixture.h"
#include "engine/core/status.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "engine/mirl/mirl.h"
#include "engine/mirlconv/mirlconv.h"
#include "engine/stub/stub.h"

namespace convtest {

using nlohmann::json;
using recalltest::Exists;
using recalltest::ReadAll;

// Writes a new file (its folder must exist).
inline bool WriteFileAt(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

class ConvTest : public recalltest::RecallTest {
 protected:
  static constexpr uint64_t kRun = 77;

  void SetUp() override {
    RecallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string err;
    ASSERT_TRUE(shd_.Start(box_.Root(), "SHD", &err)) << err;
    for (const std::string& m : {P(""), S(""), C("")}) ASSERT_EQ(::mkdir((m + "/._YOLVAR").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileAt(P("/._YOLVAR/.vol.mirl"), "PRIM SEC"));
    ASSERT_TRUE(WriteFileAt(C("/._YOLVAR/.sec.mirl"), "PRIM SEC"));
    engine::Flags().nfile = 2;
    engine::Flags().nchunk = 4;
    engine::Steps steps;
    steps.UploadChunk = engine::UploadChunk;
    steps.MirlStub = [](engine::MirlFileRequest& m) {
      (void)engine::RemoveMirlStubAndRelatedData(m.File, m.RunID, m.Wg);
    };
    engine::InstallSteps(steps);
    engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());
    engine::SetMetadataRetryPauseForTest([](std::chrono::milliseconds) {});
    engine::Pauses().sleeper = [](std::chrono::milliseconds) { return true; };
    auto [uerr, failed] = engine::UploadDirMetadata(kRun, 1, S(""), S(""), false);
    ASSERT_FALSE(uerr) << uerr.Error();
  }
  void TearDown() override {
    engine::ResetDispatcherForTest();
    engine::InstallSteps({});
    engine::Pauses() = engine::MigratePauses{};
    engine::SetMirlConversionHooks({});
    RecallTest::TearDown();
  }
  const char* LogLevel() const override { return "debug"; }

  // Paths on the primary, the shadow and the cloud-backed volume.
  std::string P(const std::string& rel) const { return prim_.mount_point() + rel; }
  std::string S(const std::string& rel) const { return shd_.mount_point() + rel; }
  std::string C(const std::string& rel) const { return sec_.mount_point() + rel; }

  // Writes `data` at `rel` on the shadow (folders made with their metadata
  // uploaded, as a job's walk does).
  void WriteShadow(const std::string& rel, const std::string& data) {
    for (size_t slash = rel.find('/', 1); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string dir = S(rel.substr(0, slash));
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      auto [err, failed] = engine::UploadDirMetadata(kRun, 1, dir, S(""), false);
      EXPECT_FALSE(err) << err.Error();
    }
    ASSERT_TRUE(WriteFileAt(S(rel), data));
  }

  // Writes `data` at `rel` on the shadow and migrates it as a Mirl job does:
  // its stub goes to the cloud-backed volume, the shadow file stays.
  void MigrateShadow(const std::string& rel, const std::string& data) {
    WriteShadow(rel, data);
    engine::Flags().chunksize = 4;  // KiB
    auto status = std::make_shared<engine::StatusData>();
    engine::WorkRequest req;
    req.VolName = "PRIM";
    req.TierId = 1;
    req.RunId = kRun;
    req.Path = S(rel);
    req.Primary = S("");
    req.Secondary = C("");
    req.RunStatus = status;
    req.AuxillaryInfo.ShadowVolume = S("");
    req.AuxillaryInfo.Primary = "PRIM";
    req.AuxillaryInfo.PolicyType = engine::policyMigrate;
    engine::ProcessUploadWorkRequest(1, req);
    ASSERT_TRUE(status->Status.empty()) << status->StatusString[0];
    ASSERT_TRUE(Exists(S(rel)));
    ASSERT_TRUE(recalltest::GetAttr(C(rel), ".cbvsig").has_value()) << "no stub for " << rel;
  }

  // The file identity of a stub.
  std::string FileId(const std::string& path) {
    auto sig = recalltest::GetAttr(path, ".cbvsig");
    if (!sig || sig->size() < 16) return "";
    objstore::UUID u;
    std::copy(sig->begin(), sig->begin() + 16, u.b.begin());
    return u.String();
  }

  // Recalls the stub `rel` of SEC to `to` with the agent's recall step and
  // gives the bytes.
  std::optional<std::string> RecallBytes(const std::string& rel, const std::string& to) {
    const std::string res = engine::RecallFile(to, C(rel), 9, prim_.mount_point());
    if (!res.empty()) return std::nullopt;
    return ReadAll(to);
  }

  json Admin(const std::string& path) {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", path, "", &out));
    return json::parse(out, nullptr, false);
  }

  trelmfs::VolumeMount shd_;
};

}  // namespace convtest
