// The conversion end to end: the real quarnagents, driven over its RPC
// service as the server drives it, converts a Mirl pair whose stubs its own
// Mirl job made, on emulated volumes (VOL1 the primary, SHD1 its shadow,
// SEC1 the cloud-backed volume) against quarnsim.
#include <sys/xattr.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../gob/subprocess.h"
#include "stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Tree = stage::Tree;

class ConversionE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = stage::Stage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(st_.Init());
    std::string err;
    const std::string root = st_.world.box.Root();
    ASSERT_TRUE(shd_.Start(root, "SHD1", &err)) << err;
    ASSERT_TRUE(st_.emu.Load(
        {{"pools", {{{"name", "P1"}}}},
         {"volumes",
          {{{"name", "VOL1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", st_.Primary()}},
           {{"name", "SEC1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", st_.Secondary()}},
           {{"name", "SHD1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", shd_.mount_point()}}}}}));
    std::filesystem::create_directories(S("/._YOLVAR"));
    // The console no longer shows a shadow for VOL1: the pairing is dissolved.
    ASSERT_TRUE(st_.world.box.WriteFile("/.wirrocon/VOL1.out", "Volume VOL1\n\tShadow Mount point: (null)\n"));
    ASSERT_TRUE(st_.StartAgent());
    // The first start made a plain tier; the server's Mirl pair replaces it.
    ASSERT_TRUE(Ok(st_.Ctl("TierHandler", {{"Primary", "VOL1"}, {"Secondary", "SEC1"}, {"IsDelete", true}})));
    ASSERT_TRUE(Ok(st_.Ctl("TierHandler",
                           {{"Primary", "VOL1"}, {"Secondary", "SEC1"}, {"ShadowVolume", "SHD1"}})));
    ASSERT_TRUE(std::filesystem::exists(P("/._YOLVAR/.vol.mirl")));
  }

  static testing::AssertionResult Ok(const json& reply) {
    if (reply.is_null() || reply.value("Err", true)) return testing::AssertionFailure() << reply.dump();
    return testing::AssertionSuccess();
  }
  std::string P(const std::string& rel) const { return st_.Primary() + rel; }
  std::string C(const std::string& rel) const { return st_.Secondary() + rel; }
  std::string S(const std::string& rel) const { return shd_.mount_point() + rel; }

  // Runs a job and waits for its report; its status.
  std::string RunJob(uint64_t runId, uint8_t kind, bool mirl = false) {
    json job = stage::Job(runId, kind);
    if (mirl) job["ShadowVolume"] = shd_.mount_point();
    if (!Ok(st_.Ctl("RunPolicyHandler", job))) return "not started";
    auto report = st_.WaitJobReport(runId, 120s);
    return report ? report->value("status", "") : "no report";
  }
  json Convert() {
    return st_.Ctl("MirlToQuarnMigrationHandler", {{"PrimaryVolume", "VOL1"},
                                                   {"ShadowVolume", shd_.mount_point()},
                                                   {"Epoch", ""},
                                                   {"RunID", 21},
                                                   {"TierID", 5},
                                                   {"PolicyID", 6},
                                                   {"Schedule", "daily"}});
  }
  json StatusReports() {
    std::string out;
    EXPECT_TRUE(st_.world.sim.Admin("GET", "/mirlstatus", "", &out));
    return json::parse(out, nullptr, false);
  }
  std::optional<json> WaitStatusReport(size_t n) {
    std::optional<json> got;
    agenttest::Eventually(
        [&] {
          json r = StatusReports();
          if (r.is_array() && r.size() >= n) got = r[n - 1];
          return got.has_value();
        },
        120s);
    return got;
  }
  // Every regular file below `root` (special folders left out): relative path -> SHA-256.
  static std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
      const std::string rel = it->path().string().substr(root.size());
      if (rel.rfind("/._YOLVAR", 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) out[rel] = stage::FileSha256(it->path().string());
    }
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The file identity in a stub's signature, as text.
  static std::string Id(const std::string& path) {
    char sig[1024];
    const ssize_t n = ::lgetxattr(path.c_str(), ".cbvsig", sig, sizeof sig);
    if (n < 16) return "";
    char text[37];
    const auto* u = reinterpret_cast<const unsigned char*>(sig);
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
  }
  static std::map<std::string, std::string> Hashes(const Tree& t) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, data] : t) out["/" + rel] = stage::Sha256(data);
    return out;
  }

  stage::Stage st_;
  trelmfs::VolumeMount shd_;  // unmounted before the stage goes
};

TEST_F(ConversionE2E, ConvertsAndTheNewTierWorks) {
  const Tree before = {{"both.txt", stage::Content(9000, 1)},
                       {"d/old.txt", stage::Content(5000, 2)},
                       {"gone.txt", stage::Content(100, 3)},
                       {"gap/g.txt", stage::Content(7000, 4)},
                       {"tree/a/deep.txt", stage::Content(300, 5)},
                       {"tree/top.txt", stage::Content(200, 6)}};
  ASSERT_TRUE(stage::WriteTree(shd_.mount_point(), before));
  ASSERT_EQ(RunJob(11, 0, /*mirl=*/true), "completed") << st_.AgentLog();
  for (const auto& [rel, data] : before) ASSERT_TRUE(std::filesystem::exists(C("/" + rel))) << rel;

  std::vector<std::string> removedIds;
  for (const char* rel : {"/gone.txt", "/tree/a/deep.txt", "/tree/top.txt"}) removedIds.push_back(Id(C(rel)));
  // What users did on the shadow afterwards, and a stub that lost its signature.
  std::filesystem::rename(S("/d/old.txt"), S("/d/new.txt"));
  std::filesystem::remove(S("/gone.txt"));
  std::filesystem::remove_all(S("/tree"));
  ASSERT_TRUE(stage::WriteTree(shd_.mount_point(), {{"fresh.txt", "never migrated"}}));
  ASSERT_EQ(::lremovexattr(C("/gap/g.txt").c_str(), ".cbvsig"), 0);
  // The primary has the shadow's folders (the recall step makes none).
  std::filesystem::create_directories(P("/gap"));
  std::filesystem::create_directories(P("/d"));

  const json reply = Convert();
  ASSERT_TRUE(Ok(reply));
  EXPECT_EQ(reply["HttpRespCode"], 200);
  EXPECT_EQ(reply["JsonBytes"], R"({"submitted":true})");
  const auto report = WaitStatusReport(1);
  ASSERT_TRUE(report) << st_.AgentLog();
  EXPECT_EQ(*report, json({{"completed", true}, {"errorstring", ""}, {"tierid", 5}, {"policyid", 6},
                           {"schedule", "daily"}}));

  // The cloud-backed volume matches the shadow.
  EXPECT_EQ(Files(st_.Secondary()).size(), 3u);
  for (const char* rel : {"/both.txt", "/d/new.txt", "/gap/g.txt"}) EXPECT_TRUE(std::filesystem::exists(C(rel))) << rel;
  for (const char* rel : {"/d/old.txt", "/gone.txt", "/tree"}) EXPECT_FALSE(std::filesystem::exists(C(rel))) << rel;
  EXPECT_EQ(stage::FileSha256(P("/fresh.txt")), stage::Sha256("never migrated"));
  EXPECT_FALSE(std::filesystem::exists(S("/fresh.txt")));
  // The server forgot the removed stubs' files.
  std::string objects;
  ASSERT_TRUE(st_.world.sim.Admin("GET", "/objects", "", &objects));
  std::set<std::string> deleted;
  const json stored = json::parse(objects);
  for (const auto& d : stored["deletedFiles"]) deleted.insert(d.value("fileid", ""));
  for (const auto& id : removedIds) EXPECT_TRUE(deleted.count(id)) << id << " " << objects;
  // The markers of a plain tier.
  EXPECT_EQ(Read(P("/._YOLVAR/.vol.quarn")), "VOL1 SEC1");
  EXPECT_EQ(Read(C("/._YOLVAR/.sec.quarn")), "VOL1 SEC1");
  EXPECT_FALSE(std::filesystem::exists(P("/._YOLVAR/.vol.mirl")));
  EXPECT_FALSE(std::filesystem::exists(C("/._YOLVAR/.sec.mirl")));
  // The verify report names the folder of the unsigned stub, read by Go's decoder.
  std::vector<std::string> reports;
  for (const auto& e : std::filesystem::directory_iterator(st_.world.box.Path("/var/opt/halvern/log/quarnagent"))) {
    if (e.path().filename().string().rfind("verify-VOL1-report-", 0) == 0) reports.push_back(e.path());
  }
  ASSERT_EQ(reports.size(), 1u);
  std::string out;
  ASSERT_EQ(testproc::Run({testproc::GoBinary("gob_oracle"), "mapread", reports[0]}, &out), 0) << out;
  const json gaps = json::parse(out, nullptr, false);
  ASSERT_EQ(gaps.size(), 1u) << out;
  EXPECT_EQ(gaps.begin().value(), C("/gap"));

  // The new pairing serves a plain migrate job and a recall job: every file
  // comes back to the primary with its bytes.
  ASSERT_EQ(RunJob(12, 0), "completed") << st_.AgentLog();
  EXPECT_FALSE(std::filesystem::exists(P("/fresh.txt")));
  EXPECT_TRUE(std::filesystem::exists(C("/fresh.txt")));
  // The stub without its signature is the utility's to repair; it cannot be recalled.
  ASSERT_TRUE(std::filesystem::remove(C("/gap/g.txt")));
  ASSERT_EQ(RunJob(13, 1), "completed") << st_.AgentLog();
  Tree after = before;
  after.erase("gone.txt");
  after.erase("tree/a/deep.txt");
  after.erase("tree/top.txt");
  after.erase("gap/g.txt");
  after["d/new.txt"] = after["d/old.txt"];
  after.erase("d/old.txt");
  after["fresh.txt"] = "never migrated";
  EXPECT_EQ(Files(st_.Primary()), Hashes(after));
}

TEST_F(ConversionE2E, KilledMidwayAndRunAgainLosesNoFile) {
  Tree before;
  for (int i = 0; i < 6; ++i) before["m/f" + std::to_string(i) + ".txt"] = stage::Content(3000 + i, 10 + i);
  ASSERT_TRUE(stage::WriteTree(shd_.mount_point(), before));
  ASSERT_EQ(RunJob(11, 0, /*mirl=*/true), "completed") << st_.AgentLog();
  // Renamed files ask the metadata service, slowly; new files go back to the primary.
  Tree files;
  for (int i = 0; i < 6; ++i) {
    const std::string from = "m/f" + std::to_string(i) + ".txt", to = "m/r" + std::to_string(i) + ".txt";
    std::filesystem::rename(S("/" + from), S("/" + to));
    files[to] = before[from];
  }
  for (int i = 0; i < 6; ++i) files["m/n" + std::to_string(i) + ".txt"] = stage::Content(2000 + i, 30 + i);
  ASSERT_TRUE(stage::WriteTree(shd_.mount_point(), files));
  std::filesystem::create_directories(P("/m"));
  ASSERT_TRUE(st_.world.sim.Script("/api/v1/metadata/getfilepath", R"([{"delayMs":400,"count":-1}])"));

  ASSERT_TRUE(Ok(Convert()));
  ASSERT_TRUE(agenttest::Eventually([&] { return st_.world.sim.Log("/api/v1/metadata/getfilepath").size() >= 3; },
                                    60s));
  EXPECT_EQ(st_.StopAgent(SIGKILL), 128 + 9);
  ASSERT_TRUE(StatusReports().empty());

  ASSERT_TRUE(st_.world.sim.ClearFaults());
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(Ok(Convert()));
  const auto report = WaitStatusReport(1);
  ASSERT_TRUE(report) << st_.AgentLog();
  EXPECT_EQ((*report)["completed"], true) << report->dump();

  // Every file is a stub that recalls to its bytes or a primary file with its bytes.
  ASSERT_EQ(RunJob(14, 1), "completed") << st_.AgentLog();
  auto got = Files(st_.Primary());
  for (auto it = got.begin(); it != got.end();) {
    // Work files of a move cut short are no user's files.
    it = it->first.find(".move-") != std::string::npos ? got.erase(it) : std::next(it);
  }
  EXPECT_EQ(got, Hashes(files));
}

}  // namespace
