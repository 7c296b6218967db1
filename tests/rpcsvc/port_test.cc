// A configuration push that changes the agent port registers the new port
// with the Quarn server (quarnsim over real HTTPS); one that keeps it
// registers nothing.
#include "agent/register/register.h"
#include "agent/startup/startup.h"
#include "fixture/quarnsim.h"
#include "harness.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::kAllZero;

constexpr const char* kRegister = "/api/v1/policy/agents/register";

class PortPush : public rpcsvctest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim_.Start());
    ASSERT_FALSE(agent::InitClient());
    auto info = std::make_shared<discovery::QuarnInfo>();
    info->Fdn = "CN=srv,OU=eng,O=quarnsim";
    agent::SetQuarnInfo(info);
    engine::SetAgentPort("65300");
  }
  void TearDown() override {
    agent::AgentPeerPolicy().SetServerAddrs({});
    ServiceTest::TearDown();
  }
  json Push(const std::string& port) {
    json conf = {{"Agi", {{"Version", 1}, {"AllowDataInSecure", "no"}}},
                 {"Asi",
                  {{"GatewayServers", {sim_.Address()}},
                   {"AgentsIsEnabled", "yes"},
                   {"AgtPort", port},
                   {"LogLvl", "Debug"}}}};
    return Call("UpdateAgentConfig", conf);
  }
  std::vector<std::string> Hosts() {
    std::vector<std::string> hosts;
    for (const auto& e : sim_.Log(kRegister)) {
      json body = json::parse(e["body"].get<std::string>(), nullptr, false);
      hosts.push_back(body.is_object() ? body.value("host", "") : "<bad body>");
    }
    return hosts;
  }
  testfix::QuarnSim sim_;
};

TEST_F(PortPush, NewPortIsRegisteredSamePortIsNot) {
  EXPECT_EQ(Push("65300")["reply"], kAllZero);
  EXPECT_TRUE(Hosts().empty());

  EXPECT_EQ(Push("65444")["reply"], kAllZero);
  EXPECT_EQ(engine::AgentPort(), "65444");
  const std::vector<std::string> hosts = Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], engine::CertCommonName() + ":65444");

  EXPECT_EQ(Push("65444")["reply"], kAllZero);
  EXPECT_EQ(Hosts().size(), 1u);
}

}  // namespace
