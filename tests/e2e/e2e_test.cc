// The whole system end to end: files of a primary volume migrated by a job
// that the server starts over RPC, left as stubs on the secondary volume, and
// recalled by a second job; the Quarn server's side checked at quarnsim.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "engine/stub/stub.h"
#include "platform/wirrostat.h"
#include "stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
// The chunk size the migrate and kill tests give the agent (its -chunksize
// flag): files of one, fifty and more chunks then cost kilobytes, not the
// hundreds of megabytes they take at the default 4 MiB, through the same code.
constexpr size_t kChunk = 64 * 1024;
const std::vector<std::string> kSmallChunks = {"-chunksize=64"};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = stage::Stage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(st_.Init());
  }

  // Runs a job to its report; the report's body.
  json RunJob(uint64_t runId, uint8_t kind, const std::string& policy = "all-files") {
    std::string err;
    json reply = st_.Ctl("RunPolicyHandler", stage::Job(runId, kind, policy), &err);
    EXPECT_FALSE(reply.is_null()) << err;
    EXPECT_FALSE(reply.value("Err", true)) << reply.dump();
    auto report = WaitReport(runId);
    EXPECT_TRUE(report) << "no report of run " << runId << " within 120 s\n" << LogTail();
    return report.value_or(json());
  }

  // The report of `runId`; none when it does not come within `limit` or the
  // agent ends first.
  std::optional<json> WaitReport(uint64_t runId, std::chrono::milliseconds limit = 120s) {
    std::optional<json> report;
    agenttest::Eventually(
        [&] {
          report = st_.WaitJobReport(runId, 0ms);
          return report.has_value() || !st_.AgentRunning();
        },
        limit);
    if (!report) report = st_.WaitJobReport(runId, 0ms);  // sent just before the end
    return report;
  }

  json Uploads() {
    std::string out;
    EXPECT_TRUE(st_.world.sim.Admin("GET", "/uploads", "", &out));
    return json::parse(out, nullptr, false);
  }

  // Requests quarnsim received on exactly `path`.
  size_t Requests(const std::string& path) {
    size_t n = 0;
    for (const auto& e : st_.world.sim.Log(path)) n += e.value("path", "") == path;
    return n;
  }

  // Starts a job and gives up the test when the call does not go through.
  void StartJob(uint64_t runId, uint8_t kind, const std::string& policy = "all-files") {
    std::string err;
    json reply = st_.Ctl("RunPolicyHandler", stage::Job(runId, kind, policy), &err);
    ASSERT_FALSE(reply.is_null()) << err << "\n" << LogTail();
    ASSERT_FALSE(reply.value("Err", true)) << reply.dump();
  }

  // For failure messages: whether the agent still runs (if not, how it ended
  // and what it wrote on standard error) and the last lines of its log.
  std::string LogTail(size_t lines = 40) {
    std::string out;
    if (!st_.agent) {
      out = "no agent was started\n";
    } else if (st_.AgentRunning()) {
      out = "the agent runs\n";
    } else {
      out = "the agent ended with status " + std::to_string(st_.agent->Wait(0ms).value_or(-1)) +
            ", standard error:\n" + st_.agent->Stderr() + "\n";
    }
    const std::string log = st_.AgentLog();
    size_t at = log.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = log.rfind('\n', at - 1);
    return out + "agent log (" + std::to_string(log.size()) + " bytes), last lines:\n" +
           (at == std::string::npos ? log : log.substr(at + 1));
  }

  stage::Stage st_;
};

struct Original {
  size_t size;
  std::string sha;
  timespec mtime;
};

TEST_F(EndToEnd, MigrateLeavesStubsAndRecallBringsTheBytesBack) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"one-byte", 1},
      {"a/just-under-a-chunk", kChunk - 1},
      {"a/one-chunk", kChunk},
      {"a/b/just-over-a-chunk", kChunk + 1},
      {"big/fifty-chunks", 50 * kChunk},
      {"big/fifty-one-chunks-and-seven", 51 * kChunk + 7},
  };
  stage::Tree tree;
  uint32_t seed = 1;
  for (const auto& [rel, size] : files) tree[rel] = stage::Content(size, seed++);
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
  std::map<std::string, Original> orig;
  for (const auto& [rel, content] : tree) {
    struct stat sb {};
    ASSERT_EQ(::stat((st_.Primary() + "/" + rel).c_str(), &sb), 0);
    orig[rel] = {content.size(), stage::Sha256(content), sb.st_mtim};
  }
  tree.clear();

  ASSERT_TRUE(st_.StartAgent(kSmallChunks));
  json report = RunJob(101, /*migrate*/ 0);
  EXPECT_EQ(report.value("status", ""), "completed") << report.dump() << LogTail();

  // Every primary file is gone; a stub with the file's size, times,
  // migrated bit and signature is in its place on the secondary volume.
  json up = Uploads();
  for (const auto& [rel, o] : orig) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(fs::exists(st_.Primary() + "/" + rel));
    const std::string stub = st_.Secondary() + "/" + rel;
    struct stat sb {};
    ASSERT_EQ(::stat(stub.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<size_t>(sb.st_size), o.size);
    // No data extents: the volume's own record blocks may count in st_blocks.
    const int bfd = ::open(st_.SecondaryBacking(rel).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(bfd, 0);
    EXPECT_EQ(::lseek(bfd, 0, SEEK_DATA), -1) << "the stub holds data";
    ::close(bfd);
    EXPECT_EQ(sb.st_mtim.tv_sec, o.mtime.tv_sec);
    EXPECT_EQ(sb.st_mtim.tv_nsec, o.mtime.tv_nsec);
    EXPECT_NE(wirrostat::GetExtendedAttributeValue(stub.c_str()) & wirrostat::kMigrated, 0u);
    std::string sig(1024, '\0');
    const ssize_t n = ::getxattr(stub.c_str(), engine::kCbvsigAttr, sig.data(), sig.size());
    ASSERT_GT(n, 0);
    sig.resize(static_cast<size_t>(n));
    auto [decoded, err] = engine::DecodeStubSignature(sig);
    ASSERT_FALSE(err) << err.Error();
    const size_t chunks = (o.size + kChunk - 1) / kChunk;
    EXPECT_EQ(decoded.ChunkIDs.size(), std::min<size_t>(chunks, 50));
  }
  // quarnsim judged every signature against what was committed.
  ASSERT_TRUE(up.is_object());
  for (const auto& s : up["signatures"]) EXPECT_TRUE(s.value("ok", false)) << s.dump();

  // Recall everything back.
  ASSERT_TRUE(st_.world.sim.ClearLog());
  report = RunJob(102, /*recall*/ 1, "___MASTER_POLICY___");
  EXPECT_EQ(report.value("status", ""), "completed") << report.dump() << LogTail();
  for (const auto& [rel, o] : orig) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(stage::FileSha256(st_.Primary() + "/" + rel), o.sha);
    EXPECT_FALSE(fs::exists(st_.Secondary() + "/" + rel));
  }
  // The server saw one chunk list (only the 52-chunk file's signature lacks
  // some), a download of every chunk, and per file one metadata delete and
  // one chunk delete.
  size_t chunks = 0;
  for (const auto& [rel, o] : orig) chunks += (o.size + kChunk - 1) / kChunk;
  EXPECT_EQ(Requests("/api/v1/objects/get_chunkinfo"), 1u);
  EXPECT_EQ(Requests("/api/v1/objects/download_chunk"), chunks);
  EXPECT_EQ(Requests("/api/v1/objects/delete"), orig.size());
  EXPECT_EQ(Requests("/api/v1/objects/delete_chunk_immediate"), orig.size());
  // No work file is left anywhere.
  for (const auto& root : {st_.Primary(), st_.Secondary()}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(orig.count(fs::relative(e.path(), root).string()) || e.is_directory() ||
                  e.path().string().find("._YOLVAR") != std::string::npos)
          << "left behind: " << e.path();
    }
  }
  EXPECT_EQ(st_.StopAgent(SIGTERM), 0);
}

// SIGKILL at random moments of a migration, then a restart and another run:
// every file is either intact on the primary or a stub whose chunks at the
// server reassemble to its bytes. The kills follow the migration's progress
// (so many stubs made, then a few random milliseconds), not the clock, and at
// least one of them must catch the run midway: files already stubbed, files
// still to do, no report sent. Files of one to five chunks: a kill can land
// between the chunks of a file as well as between files.
TEST_F(EndToEnd, KilledDuringMigrationLosesNoFile) {
  constexpr int kFiles = 200;
  stage::Tree tree;
  std::map<std::string, std::string> sha;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    tree[rel] = stage::Content(static_cast<size_t>(1 + (i * 7919) % (5 * kChunk)), 1000 + i);
    sha[rel] = stage::Sha256(tree[rel]);
  }
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
  tree.clear();

  // Files on the secondary volume, counted in its backing folder.
  auto stubsMade = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(st_.SecondaryBacking(""), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      n += it->is_regular_file(ec) && name.size() > 1 && name[0] == 'f' && std::isdigit(name[1]);
    }
    return n;
  };

  std::mt19937 gen(42);
  uint64_t run = 200;
  int midway = 0;
  std::string rounds;
  for (int round = 0; round < 4; ++round) {
    const int before = stubsMade();
    const int target = before + 1 + static_cast<int>(gen() % static_cast<unsigned>(std::max(1, (kFiles - before) / 8)));
    ASSERT_TRUE(st_.StartAgent(kSmallChunks)) << "round " << round;
    ASSERT_NO_FATAL_FAILURE(StartJob(++run, 0));
    // Until that many stubs exist (or the run is over), then a few milliseconds more.
    const bool progressed = agenttest::Eventually(
        [&] { return stubsMade() >= target || !st_.AgentRunning() || st_.WaitJobReport(run, 0ms).has_value(); },
        60s);
    ASSERT_TRUE(progressed) << "round " << round << ": " << stubsMade() - before << " stubs made of the "
                            << target - before << " awaited within 60 s, no report, the agent runs\n"
                            << LogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 40));
    const bool ranUntilKilled = st_.AgentRunning();
    ASSERT_EQ(st_.StopAgent(SIGKILL, 30s), std::optional<int>(128 + SIGKILL))
        << "round " << round << (ranUntilKilled ? ": the agent did not end within 30 s of SIGKILL"
                                                : ": the agent ended on its own\nstderr: " + st_.agent->Stderr())
        << "\n" << LogTail();
    const int after = stubsMade();
    const bool reported = st_.WaitJobReport(run, 0ms).has_value();
    if (after > before && after < kFiles && !reported) ++midway;
    rounds += " " + std::to_string(before) + "->" + std::to_string(after) + (reported ? " (done)" : "");
  }
  std::printf("stubs before and after each killed round:%s\n", rounds.c_str());
  EXPECT_GT(midway, 0) << "no kill landed in the middle of the migration:" << rounds;

  // A last, undisturbed run finishes the job.
  ASSERT_TRUE(st_.StartAgent(kSmallChunks));
  ASSERT_NO_FATAL_FAILURE(StartJob(++run, 0));
  ASSERT_TRUE(WaitReport(run)) << "no report of the last migrate run within 120 s\n" << LogTail();

  // Recall all, then every file must hold its original bytes.
  ASSERT_NO_FATAL_FAILURE(StartJob(++run, 1, "___MASTER_POLICY___"));
  ASSERT_TRUE(WaitReport(run)) << "no report of the recall run within 120 s\n" << LogTail();
  for (const auto& [rel, want] : sha) {
    EXPECT_EQ(stage::FileSha256(st_.Primary() + "/" + rel), want) << rel;
  }
  EXPECT_EQ(st_.StopAgent(SIGTERM, 60s), 0) << LogTail();
}

// The tier the server made through TierHandler carries the jobs; a volume
// the Wirro server reports offline ends a migrate job "failed" with "volume
// offline" and moves nothing; once it is reported online again the job runs.
TEST_F(EndToEnd, TierThroughTheAgentAndVolumeEvents) {
  const stage::Tree tree = {{"a.txt", stage::Content(1000, 1)}, {"d/b.bin", stage::Content(5 * kMiB, 2)}};
  ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
  ASSERT_TRUE(st_.StartAgent());  // makes the tier
  EXPECT_EQ(stage::FileSha256(st_.Primary() + "/._YOLVAR/.vol.quarn"), stage::Sha256("VOL1 SEC1"));
  EXPECT_EQ(stage::FileSha256(st_.Secondary() + "/._YOLVAR/.sec.quarn"), stage::Sha256("VOL1 SEC1"));
  EXPECT_EQ(st_.wirro.Requests().size(), 1u);
  EXPECT_EQ(st_.cifs.Requests().size(), 1u);

  const std::string ack("\x98\xba\xdc\xfe\0\0\0\0", 8);
  EXPECT_EQ(st_.SendEvent(4, "VOL1"), ack);
  json report = RunJob(301, /*migrate*/ 0);
  EXPECT_EQ(report.value("status", ""), "failed") << report.dump();
  EXPECT_EQ(report.value("ErrorDetails", ""), "volume offline") << report.dump();
  for (const auto& [rel, content] : tree) EXPECT_EQ(stage::FileSha256(st_.Primary() + "/" + rel), stage::Sha256(content));

  EXPECT_EQ(st_.SendEvent(3, "VOL1"), ack);
  report = RunJob(302, 0);
  EXPECT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_FALSE(fs::exists(st_.Primary() + "/a.txt"));
  EXPECT_TRUE(fs::exists(st_.Secondary() + "/a.txt"));

  // Both events reached quarnscanner's RPC service.
  const std::vector<json> want = {
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL1"}, {"Online", false}}}},
      {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL1"}, {"Online", true}}}}};
  EXPECT_EQ(st_.ScannerCalls(), want);
  EXPECT_EQ(st_.StopAgent(SIGTERM), 0);
}

}  // namespace
