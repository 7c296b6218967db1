// Who may call the service: loopback, the configured Quarn servers and the
// addresses or networks of the setting; everyone else is refused at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.h"

namespace {

using rpcsvctest::json;

TEST(PeerPolicy, LoopbackSettingAndServers) {
  agent::PeerPolicy p;
  EXPECT_FALSE(p.SetAllowSetting(" 10.0.0.0/8, 192.0.2.7,fd00::/8,,198.51.100.0/30"));
  p.SetServerAddrs({"203.0.113.5", "2001:db8::5", "not an address"});
  struct Case {
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"::1", true},           {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false},      {"127.1.2.3", false},    {"10.1.2.3", true},
      {"11.0.0.1", false},       {"192.0.2.7", true},     {"192.0.2.8", false},
      {"198.51.100.3", true},    {"198.51.100.4", false}, {"fd00::1", true},
      {"fe80::1", false},        {"203.0.113.5", true},   {"::ffff:203.0.113.5", true},
      {"203.0.113.6", false},    {"2001:db8::5", true},   {"2001:db8::6", false},
      {"::ffff:10.9.9.9", true}, {"garbage", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Allowed(c.ip), c.allowed) << c.ip;

  // Entries that do not parse are named and skipped; the rest applies.
  errs::error err = p.SetAllowSetting("10.0.0.0/33,foo,192.0.2.9,1.2.3.4/x,::1/129");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "invalid address or network in QUARN_AGENT_RPC_ALLOW: 10.0.0.0/33, foo, 1.2.3.4/x, ::1/129");
  EXPECT_TRUE(p.Allowed("192.0.2.9"));
  EXPECT_FALSE(p.Allowed("10.1.2.3"));  // the earlier setting is replaced
  // The whole of IPv4 only when asked for.
  EXPECT_FALSE(p.SetAllowSetting("0.0.0.0/0"));
  EXPECT_TRUE(p.Allowed("8.8.8.8"));
  EXPECT_FALSE(p.Allowed("2001:db8::6"));
}

// A loopback port that was free a moment ago.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

class Admission : public rpcsvctest::ServiceTest {
 protected:
  void TearDown() override {
    agent::AgentPeerPolicy().SetAllowSetting("");
    agent::AgentPeerPolicy().SetServerAddrs({});
    agent::SetPeerConfigServers({});
    ServiceTest::TearDown();
  }
  const json calls_ = json::array({{{"method", "StopRunHandler"}, {"arg", {{"RunID", 5}}}}});
};

TEST_F(Admission, OutsidePeerIsRefusedLoopbackServed) {
  // 127.0.0.2 is a loopback address of the machine, but outside the allowed set.
  json refused = rpcsvctest::PeerCalls(port_, calls_, "127.0.0.2");
  ASSERT_TRUE(refused.contains("dial_error")) << refused.dump();
  EXPECT_TRUE(Logged("RPC connection from 127.0.0.2:")) << Log();
  EXPECT_TRUE(Logged("refused: not loopback, a configured Quarn server or an address of QUARN_AGENT_RPC_ALLOW"));
  {
    std::lock_guard lock(engine::RunningJobsMu());
    EXPECT_TRUE(engine::RunningJobs().empty());  // the call never ran
  }

  json served = rpcsvctest::PeerCalls(port_, calls_, "127.0.0.1");
  ASSERT_TRUE(served.is_array()) << served.dump();
  EXPECT_EQ(served[0]["reply"], true);

  // Listed in the setting: served.
  ASSERT_FALSE(agent::AgentPeerPolicy().SetAllowSetting("127.0.0.0/30"));
  served = rpcsvctest::PeerCalls(port_, calls_, "127.0.0.2");
  ASSERT_TRUE(served.is_array()) << served.dump();
  EXPECT_EQ(served[0]["reply"], true);
}

TEST_F(Admission, ConfiguredServersAreResolvedWhenAConfigurationIsApplied) {
  acfg::AgtQuarnInfo conf;
  conf.Asi.GatewayServers = std::vector<std::string>{"127.0.0.3:8443"};
  conf.Asi.DataServers = std::vector<std::string>{"https://127.0.0.4/api", "no-such-host.invalid"};
  agent::SetPeerConfigServers({"[::ffff:127.0.0.5]:636"});
  agent::ApplyPeerPolicy(conf);
  for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) EXPECT_TRUE(agent::AgentPeerPolicy().Allowed(ip)) << ip;
  EXPECT_FALSE(agent::AgentPeerPolicy().Allowed("127.0.0.6"));
  EXPECT_TRUE(Logged("Quarn server no-such-host.invalid is not admitted to the RPC service"));

  json served = rpcsvctest::PeerCalls(port_, calls_, "127.0.0.3");
  ASSERT_TRUE(served.is_array()) << served.dump();

  // The next configuration names other servers: the old ones are out.
  conf.Asi.GatewayServers = std::vector<std::string>{"localhost"};
  conf.Asi.DataServers.reset();
  agent::SetPeerConfigServers({});
  agent::ApplyPeerPolicy(conf);
  EXPECT_FALSE(agent::AgentPeerPolicy().Allowed("127.0.0.3"));
  EXPECT_TRUE(rpcsvctest::PeerCalls(port_, calls_, "127.0.0.3").contains("dial_error"));
}

// A registration of the service that failed stops its start: nothing listens.
TEST_F(Admission, FailedRegistrationStartsNoService) {
  rpc::Server srv;
  ASSERT_FALSE(agent::RegisterHandlers(srv));
  const errs::error again = agent::RegisterHandlers(srv);  // every name is taken now
  ASSERT_TRUE(again);
  const int port = FreeLoopbackPort();
  EXPECT_TRUE(agent::StartHandlerService(srv, again, std::to_string(port)));
  EXPECT_TRUE(Logged("Unable to register handler to rpc server."));
  EXPECT_FALSE(Logged("Starting RPC server in port no"));
  EXPECT_TRUE(rpcsvctest::PeerCalls(static_cast<uint16_t>(port), calls_).contains("dial_error"));
}

TEST_F(Admission, ProcessServerListensServesAndAdmits) {
  ::setenv("QUARN_AGENT_RPC_PORT", "0", 1);
  ASSERT_FALSE(agent::setUpRPCServer());
  ::unsetenv("QUARN_AGENT_RPC_PORT");
  const uint16_t port = agent::RPCServerPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Logged("Starting RPC server in port no " + std::to_string(port)));
  json served = rpcsvctest::PeerCalls(port, calls_);
  ASSERT_TRUE(served.is_array()) << served.dump();
  EXPECT_EQ(served[0]["reply"], true);
  EXPECT_TRUE(rpcsvctest::PeerCalls(port, calls_, "127.0.0.2").contains("dial_error"));
  for (const char* m : {"RunPolicyHandler", "UpdateAgentConfig", "MirlToQuarnMigrationHandler"})
    EXPECT_NE(agent::AgentRPCServer().DebugPage().find(m), std::string::npos) << m;

  // A port in use: logged and returned.
  ::setenv("QUARN_AGENT_RPC_PORT", std::to_string(port).c_str(), 1);
  EXPECT_TRUE(agent::setUpRPCServer());
  ::unsetenv("QUARN_AGENT_RPC_PORT");
  EXPECT_TRUE(Logged("Listening errors "));
}

}  // namespace
