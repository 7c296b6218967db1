// The real quarnagents, disabled by a configuration push: it answers the push
// at once, calls the service manager about 10 s later, and ends with 0 once
// the manager's stop (SIGTERM) arrives.
#include <chrono>
#include <csignal>

#include "../gob/subprocess.h"
#include "platform/paths.h"
#include "util.h"
#include "world.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DisablingPush, AgentStopsAboutTenSecondsLaterAndEndsWithZero) {
  agenttest::World w;
  ASSERT_TRUE(w.Init(true));
  if (w.Skipped()) GTEST_SKIP() << w.SkipReason();
  // The service manager's stand-in: records its call; a stop of the agent's
  // unit ends its caller as the manager would, with SIGTERM.
  ASSERT_TRUE(w.box.WriteFile("/usr/bin/systemctl",
                              "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n"
                              "if [ \"$1 $2\" = \"stop tepra-quarn-agent.service\" ]; then kill -TERM \"$PPID\"; fi\n",
                              0755));
  agenttest::Proc p;
  ASSERT_TRUE(p.Start(w.Argv(), w.Env()));
  ASSERT_TRUE(agenttest::Eventually(
      [&] {
        auto log = w.sim.Log("/api/v1/policy/agents/register");
        return !log.empty() && log.back()["status"] == 200;
      },
      60s))
      << p.Stderr() << w.Log();
  ASSERT_TRUE(agenttest::Eventually([&] { return agenttest::Catches(p.Pid(), SIGTERM); }, 30s));

  const json conf = {{"Agi", {{"Version", 1}, {"AllowDataInSecure", "no"}}},
                     {"Asi",
                      {{"GatewayServers", {w.sim.Address()}},
                       {"DataServers", {w.sim.Address()}},
                       {"AgentsIsEnabled", "No"},
                       {"AgtPort", "65300"},
                       {"LogLvl", "debug"}}}};
  const json calls = json::array({{{"method", "UpdateAgentConfig"}, {"arg", conf}}});
  std::string out;
  const auto pushed = std::chrono::steady_clock::now();
  ASSERT_EQ(testproc::Run({testproc::GoBinary("rpcsvc_peer"), "call", "127.0.0.1:" + std::to_string(w.rpcPort),
                           calls.dump()},
                          &out),
            0)
      << out;
  const json reply = json::parse(out, nullptr, false);
  ASSERT_TRUE(reply.is_array()) << out;
  EXPECT_EQ(reply[0]["reply"]["Err"], false) << out;
  EXPECT_EQ(reply[0]["reply"]["HttpRespCode"], 0) << out;
  EXPECT_FALSE(p.Wait(5s)) << "ended before the delay";

  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr() << w.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - pushed, 9s);
  EXPECT_EQ(w.box.ReadFile("/usr/bin/systemctl.calls").value_or(""), "stop tepra-quarn-agent.service\n");
  const std::string log = w.Log();
  EXPECT_NE(log.find("Agent disabled exiting..."), std::string::npos) << log;
  EXPECT_NE(log.find("Received signal, stopping agent"), std::string::npos) << log;
}

}  // namespace
