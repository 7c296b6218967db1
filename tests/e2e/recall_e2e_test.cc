// The recall daemon end to end: the agent migrates a tree to stubs, the real
// quarnrecall serves the stubs' reads through the kernel module stand-in
// against quarnsim, programs (cat) read them, the server's caller asks its
// pending counts over Go's net/rpc, and signals stop it in order. Also its
// exit statuses and a crash loop with SIGKILL at random moments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kMiB = 1 << 20;
constexpr const char* kDownload = "/api/v1/objects/download_chunk";
constexpr const char* kGetToken = "/api/v1/auth/srv/gettoken";

struct ReadResult {
  int status = -1;
  std::string sha;
  std::string err;
};

// /bin/cat of `path`, as a program on the server reads it.
ReadResult Cat(const std::string& path) {
  auto r = agenttest::RunToEnd({"/bin/cat", path}, 120s);
  return {r.status, stage::Sha256(r.out), r.err};
}

class RecallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = stage::Stage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(st_.Init());
  }
  void TearDown() override {
    if (HasFailure() && st_.recall) {
      const std::string log = st_.RecallLog();
      std::printf("---- quarnrecall stderr ----\n%s\n---- quarnrecall log (last 20000 bytes) ----\n%s\n",
                  st_.recall->Stderr().c_str(), log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
    }
  }

  // Writes the files on the primary volume, migrates them with the agent and
  // starts the kernel module stand-in; the SHA-256 of each file's bytes.
  void Migrate(const std::vector<std::pair<std::string, size_t>>& files) {
    stage::Tree tree;
    uint32_t seed = 7;
    for (const auto& [rel, size] : files) tree[rel] = stage::Content(size, seed++);
    ASSERT_TRUE(stage::WriteTree(st_.Primary(), tree));
    for (const auto& [rel, content] : tree) sha_[rel] = stage::Sha256(content);
    tree.clear();
    ASSERT_TRUE(st_.StartAgent());
    std::string err;
    json reply = st_.Ctl("RunPolicyHandler", stage::Job(301, /*migrate*/ 0), &err);
    ASSERT_FALSE(reply.is_null()) << err;
    auto report = st_.WaitJobReport(301, 600s);
    ASSERT_TRUE(report) << st_.AgentLog();
    ASSERT_EQ(report->value("status", ""), "completed") << report->dump();
    ASSERT_TRUE(st_.StartKernelModule());
  }

  std::string Stub(const std::string& rel) const { return st_.Secondary() + "/" + rel; }

  // Every file reads back to its original bytes.
  void ExpectAllIntact() {
    for (const auto& [rel, sha] : sha_) {
      SCOPED_TRACE(rel);
      const ReadResult r = Cat(Stub(rel));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.sha, sha);
    }
  }

  // The pending counts over quarnctl (Go's net/rpc client).
  json Pending() {
    std::string err;
    json j = st_.RecallCtl("GetPendingTaskCount", &err);
    EXPECT_FALSE(j.is_null()) << err;
    return j;
  }

  // Waits until the module has handed the daemon a request of a read.
  bool RequestTaken() {
    return agenttest::Eventually(
        [&] {
          for (const auto& r : st_.kmod.Log())
            if (r.value("dir", "") == "request" && r.value("taken", false)) return true;
          return false;
        },
        60s);
  }

  // Waits until a request recorded after the first `from` records has been
  // taken by the daemon and its read not yet answered.
  bool WaitForAReadInHand(size_t from, std::chrono::milliseconds limit) {
    return agenttest::Eventually(
        [&] {
          const json log = st_.kmod.Log();
          for (size_t i = from; i < log.size(); ++i) {
            const json& r = log[i];
            if (r.value("dir", "") == "request" && r.value("taken", false) && !r.contains("readStatus")) return true;
          }
          return false;
        },
        limit);
  }

  stage::Stage st_;
  std::map<std::string, std::string> sha_;
};

TEST_F(RecallEndToEnd, ProgramsReadTheStubsIntactWhileTheServerAsksThePendingCounts) {
  Migrate({{"one-byte", 1},
           {"a/just-under-a-chunk", 4 * kMiB - 1},
           {"a/just-over-a-chunk", 4 * kMiB + 1},
           {"b/five-chunks-and-three", 5 * 4 * kMiB + 3},
           {"b/twelve-chunks", 12 * 4 * kMiB}});
  // One download worker and slow downloads, so that chunk downloads queue up.
  ASSERT_TRUE(st_.StartRecall({"-ndownload", "1"}));

  json idle = Pending();
  EXPECT_EQ(idle, json({{"RecallPending", 0}, {"RecallPriorityPending", 0}, {"OtherPending", 0}})) << idle.dump();

  ASSERT_TRUE(st_.world.sim.Script(kDownload, R"([{"delayMs":100,"count":40}])"));
  std::map<std::string, ReadResult> results;
  std::mutex mu;
  std::vector<std::thread> readers;
  for (const auto& [rel, sha] : sha_) {
    readers.emplace_back([&, rel = rel] {
      ReadResult r = Cat(Stub(rel));
      std::lock_guard lk(mu);
      results[rel] = r;
    });
  }
  // Under load the service answers, and sees the downloads waiting.
  int64_t mostPending = 0;
  for (int i = 0; i < 20; ++i) {
    json j = Pending();
    if (j.is_null()) break;
    for (const char* k : {"RecallPending", "RecallPriorityPending", "OtherPending"}) EXPECT_GE(j.value(k, -1), 0);
    mostPending = std::max<int64_t>(mostPending, j.value("RecallPending", 0));
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : readers) t.join();
  EXPECT_GT(mostPending, 0) << "no chunk download was ever seen waiting";
  for (const auto& [rel, sha] : sha_) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(results[rel].status, 0) << results[rel].err;
    EXPECT_EQ(results[rel].sha, sha);
  }
  // The files are whole now: reading them again asks the daemon nothing.
  const size_t records = st_.kmod.Log().size();
  ExpectAllIntact();
  EXPECT_EQ(st_.kmod.Log().size(), records);
  EXPECT_EQ(Pending(), idle);
  EXPECT_EQ(st_.StopRecall(SIGTERM), 0);

  // The agent's recall job brings files read on access back to the primary
  // volume like any stub, and leaves nothing behind on the secondary.
  std::string err;
  json reply = st_.Ctl("RunPolicyHandler", stage::Job(302, /*recall*/ 1, "___MASTER_POLICY___"), &err);
  ASSERT_FALSE(reply.is_null()) << err;
  auto report = st_.WaitJobReport(302, 600s);
  ASSERT_TRUE(report) << st_.AgentLog();
  EXPECT_EQ(report->value("status", ""), "completed") << report->dump();
  for (const auto& [rel, sha] : sha_) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(stage::FileSha256(st_.Primary() + "/" + rel), sha);
    struct stat sb{};
    EXPECT_NE(::lstat(Stub(rel).c_str(), &sb), 0);
  }
}

// SIGINT and SIGTERM in the middle of a recall: the request in hand is
// finished, the daemon ends with 0, the reader gets the right bytes or an
// error, and the next daemon brings the file back.
class StopSignal : public RecallEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, MidRecallStopsInOrderAndLosesNothing) {
  Migrate({{"big", 8 * 4 * kMiB + 5}, {"small", 1000}});
  ASSERT_TRUE(st_.StartRecall({"-ndownload", "1"}));
  ASSERT_TRUE(st_.world.sim.Script(kDownload, R"([{"delayMs":300,"count":-1}])"));
  ReadResult r;
  std::thread reader([&] { r = Cat(Stub("big")); });
  ASSERT_TRUE(RequestTaken()) << st_.RecallLog();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(st_.StopRecall(GetParam()), 0) << st_.recall->Stderr();
  const std::string log = st_.RecallLog();
  EXPECT_NE(log.find(GetParam() == SIGINT ? "Received Interrupt signal" : "Received Terminate signal"),
            std::string::npos);
  EXPECT_NE(log.find("Recall agent stopped"), std::string::npos);

  // cat's reads that reach the module after the stop wait for the next daemon.
  ASSERT_TRUE(st_.world.sim.Script(kDownload, "[]"));
  const testing::AssertionResult restarted = st_.StartRecall();
  reader.join();
  ASSERT_TRUE(restarted);
  if (r.status == 0) {
    EXPECT_EQ(r.sha, sha_["big"]);
  }
  ExpectAllIntact();
  EXPECT_EQ(st_.StopRecall(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

// SIGKILL at random moments while programs read stubs, then a new daemon:
// no reader ever gets wrong bytes, and in the end every file is intact.
TEST_F(RecallEndToEnd, KilledAtRandomMomentsNoReaderGetsWrongBytes) {
  std::vector<std::pair<std::string, size_t>> files;
  for (int i = 0; i < 16; ++i) files.emplace_back("f" + std::to_string(i), (i % 3) * 4 * kMiB + 1000 * i + 1);
  Migrate(files);
  ASSERT_TRUE(st_.world.sim.Script(kDownload, R"([{"delayMs":100,"count":-1}])"));
  // A read nobody answers fails after 20 s rather than 120 s.
  ASSERT_TRUE(st_.kmod.Control({{"op", "set"}, {"readTimeoutMs", 20000}})["ok"]);
  std::mt19937 rng(20261217);
  int killsMidRead = 0;
  ASSERT_TRUE(st_.StartRecall());
  // Files a reader got whole: reading them again asks the daemon nothing, so
  // rounds pick among the others and end when every file is whole.
  std::set<std::string> whole;
  for (int round = 0; round < 10 && whole.size() < files.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> left;
    for (const auto& f : files)
      if (!whole.count(f.first)) left.push_back(f.first);
    std::vector<std::string> picked;
    for (int i = 0; i < 4; ++i) picked.push_back(left[rng() % left.size()]);
    std::vector<ReadResult> got(picked.size());
    std::vector<std::thread> readers;
    const size_t seen = st_.kmod.Log().size();
    for (size_t i = 0; i < picked.size(); ++i) readers.emplace_back([&, i] { got[i] = Cat(Stub(picked[i])); });
    // Kill once the daemon holds a read (most rounds), at a random moment after.
    WaitForAReadInHand(seen, 2s);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    EXPECT_EQ(st_.StopRecall(SIGKILL), 128 + SIGKILL);
    // The module let go of the reads the dead daemon held.
    if (agenttest::Eventually(
            [&] {
              const json log = st_.kmod.Log();
              for (size_t i = seen; i < log.size(); ++i)
                if (log[i].contains("readStatus") && log[i]["readStatus"] == "device closed") return true;
              return false;
            },
            1s)) {
      ++killsMidRead;
    }
    // The next daemon serves the reads that reached the module after the
    // kill (and the kernel's retries of those the dead daemon held).
    const testing::AssertionResult restarted = st_.StartRecall();
    const auto joinStart = std::chrono::steady_clock::now();
    for (auto& t : readers) t.join();
    ASSERT_TRUE(restarted);
    std::printf("round %d: readers done %lld ms after the restart\n", round,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - joinStart)
                                           .count()));
    for (size_t i = 0; i < picked.size(); ++i) {
      if (got[i].status == 0) {
        EXPECT_EQ(got[i].sha, sha_[picked[i]]) << picked[i] << ": wrong bytes after a kill";
        whole.insert(picked[i]);
      } else {
        // The kernel retries a page whose read failed once; a read that
        // fails again gives cat an I/O error.
        EXPECT_NE(got[i].err.find("Input/output error"), std::string::npos) << got[i].err;
      }
    }
  }
  EXPECT_GT(killsMidRead, 0) << "no kill ever landed while the daemon held a read";
  ASSERT_TRUE(st_.world.sim.Script(kDownload, "[]"));
  ExpectAllIntact();
  EXPECT_EQ(st_.StopRecall(SIGTERM), 0);
}

// The RPC service admits the agent's peers only; the diagnostics listener
// is on loopback.
TEST_F(RecallEndToEnd, TheServiceAdmitsTheAgentsPeersAndDiagnosticsStayOnLoopback) {
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(st_.StartKernelModule());
  ASSERT_TRUE(st_.StartRecall());
  std::string err;
  EXPECT_FALSE(st_.RecallCtl("GetPendingTaskCount", &err).is_null()) << err;
  // 127.0.0.2 is this machine, but neither 127.0.0.1 nor a configured server.
  EXPECT_TRUE(st_.RecallCtl("GetPendingTaskCount", &err, "127.0.0.2").is_null());
  EXPECT_TRUE(agenttest::Eventually(
      [&] { return st_.RecallLog().find("RPC connection from 127.0.0.2:") != std::string::npos; }, 20s))
      << st_.RecallLog();
  auto connects = [&](const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(st_.recallDiagPort));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  EXPECT_TRUE(connects("127.0.0.1"));
  EXPECT_FALSE(connects("127.0.0.2"));
  EXPECT_EQ(st_.StopRecall(SIGTERM), 0);
}

// The exit statuses of start-up as a service manager sees them.
TEST_F(RecallEndToEnd, ExitStatuses) {
  ASSERT_TRUE(st_.StartKernelModule());
  // Before the agent has ever run there is no IPC configuration file: the
  // watcher cannot start.
  {
    agenttest::Proc p;
    st_.recallRpcPort = slapdtest::FreePort();
    st_.recallDiagPort = slapdtest::FreePort();
    ASSERT_TRUE(p.Start(st_.RecallArgv(), st_.RecallEnv()));
    EXPECT_EQ(p.Wait(60s), 1) << p.Stderr();
    EXPECT_NE(st_.RecallLog().find("Error initializing configuration update routine"), std::string::npos);
  }
  ASSERT_TRUE(st_.StartAgent());
  struct Case {
    const char* name;
    const char* enabled;
    const char* tokenScript;  // "" for none
    int status;               // -1: runs
    const char* logLine;
  };
  const Case cases[] = {
      {"Disabled", "no", "", 0, "Agent is disable by administrator. Shutting down."},
      {"NoToken", "yes", R"([{"status":500,"count":-1}])", 1, "Error while getting token from server"},
      {"NoInAnotherCaseRuns", "No", "", -1, "Starting RPC server in port no"},
      {"BadFlag", "yes", "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(st_.world.box.WriteFile(std::string(platform::kLogDir) + "/recallagent.log", ""));
    ASSERT_TRUE(st_.world.ServeConfig(c.enabled));
    ASSERT_TRUE(st_.world.sim.Script(kGetToken, *c.tokenScript ? c.tokenScript : "[]"));
    st_.kmod.Control({{"op", "clear"}});
    agenttest::Proc p;
    std::vector<std::string> flags;
    if (std::string(c.name) == "BadFlag") flags = {"-nwrite", "0"};
    ASSERT_TRUE(p.Start(st_.RecallArgv(flags), st_.RecallEnv()));
    if (c.status >= 0) {
      EXPECT_EQ(p.Wait(60s), c.status) << p.Stderr() << st_.RecallLog();
    } else {
      EXPECT_TRUE(agenttest::Eventually([&] { return st_.RecallLog().find(c.logLine) != std::string::npos; }, 60s));
      EXPECT_FALSE(p.Wait(0ms).has_value());
      // The stop handlers are set up after that line: signal once they are.
      EXPECT_TRUE(agenttest::Eventually([&] { return agenttest::Catches(p.Pid(), SIGTERM); }, 30s));
      p.Signal(SIGTERM);
      EXPECT_EQ(p.Wait(60s), 0);
    }
    const std::string log = st_.RecallLog();
    if (*c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    // A daemon that ends at start-up never opened the device.
    if (c.status >= 0) {
      EXPECT_EQ(log.find("RequestListner"), std::string::npos) << log;
    }
  }
}

}  // namespace
