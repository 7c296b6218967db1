// The diagnostics port of a running quarnagents (a real process in a sandbox
// root, against quarnsim and a private slapd): its pages answer, a CPU
// profile taken while the agent is busy is read by Go's pprof, and the RPC
// debug page is served on the same port.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "httpget.h"
#include "util.h"
#include "world.h"

namespace {

using agenttest::Eventually;
using namespace std::chrono_literals;

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class AgentDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.Init(true));
    if (w_.Skipped()) GTEST_SKIP() << w_.SkipReason();
    argv_ = w_.Argv({"-njob=2"});
    ASSERT_TRUE(p_.Start(argv_, w_.Env()));
    ASSERT_TRUE(Eventually(
        [&] {
          auto log = w_.sim.Log("/api/v1/policy/agents/register");
          return !log.empty() && log.back()["status"] == 200;
        },
        60s))
        << p_.Stderr() << w_.Log();
  }
  void TearDown() override {
    if (p_.Pid() <= 0 || w_.Skipped()) return;
    EXPECT_TRUE(Eventually([&] { return agenttest::Catches(p_.Pid(), SIGTERM); }, 30s));
    p_.Signal(SIGTERM);
    EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  }
  uint16_t Port() const { return static_cast<uint16_t>(w_.diagPort); }

  agenttest::World w_;
  agenttest::Proc p_;
  std::vector<std::string> argv_;
};

TEST_F(AgentDiag, PagesAnswer) {
  auto index = diagtest::Fetch(Port(), "/debug/pprof/");
  ASSERT_EQ(index.status, 200) << index.error;
  EXPECT_TRUE(Contains(index.body, "quarnagents /debug/pprof/")) << index.body;
  EXPECT_TRUE(Contains(index.body, "Process " + std::to_string(p_.Pid()))) << index.body;

  std::string want;
  for (const std::string& a : argv_) want += a + '\0';
  want.pop_back();
  EXPECT_EQ(diagtest::Fetch(Port(), "/debug/pprof/cmdline").body, want);

  auto threads = diagtest::Fetch(Port(), "/debug/pprof/threads");
  ASSERT_EQ(threads.status, 200);
  EXPECT_TRUE(Contains(threads.body, "(process " + std::to_string(p_.Pid()) + ", quarnagents)")) << threads.body;
  EXPECT_TRUE(Contains(threads.body, " rpc-accept\n")) << threads.body;
  EXPECT_TRUE(Contains(threads.body, "S (sleeping)")) << threads.body;

  auto malloc = diagtest::Fetch(Port(), "/debug/pprof/malloc");
  ASSERT_EQ(malloc.status, 200);
  EXPECT_TRUE(Contains(malloc.body, "# allocator: ")) << malloc.body;

  // The RPC debug page is served here too.
  auto rpc = diagtest::Fetch(Port(), "/debug/rpc");
  EXPECT_EQ(rpc.status, 200);
  EXPECT_TRUE(Contains(rpc.body, "RunStatusHandler")) << rpc.body;
}

TEST_F(AgentDiag, ProfileOfTheBusyAgentIsReadByPprof) {
  auto profile = std::async(std::launch::async, [&] { return diagtest::Fetch(Port(), "/debug/pprof/profile?seconds=2"); });
  // Work for the agent while the profile runs: pages it builds from /proc.
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i) {
    load.emplace_back([&] {
      while (!stop) (void)diagtest::Fetch(Port(), "/debug/pprof/threads");
    });
  }
  auto r = profile.get();
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_EQ(r.status, 200) << r.error << r.body;

  const std::string binary = std::string(std::getenv("QUARN_BUILD_DIR")) + "/bin/quarnagents";
  auto top = diagtest::GoPprofTop(binary, r.body, /*symbolize=*/false);
  ASSERT_EQ(top.status, 0) << top.out;
  EXPECT_TRUE(Contains(top.out, "File: quarnagents")) << top.out;
  EXPECT_TRUE(Contains(top.out, "Type: cpu")) << top.out;
  EXPECT_GT(diagtest::GoPprofTotalMs(top.out), 0) << top.out;
}

}  // namespace
