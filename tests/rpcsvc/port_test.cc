// A configuration push that changes the agent port registers the new port
// with the Quarn server (quarnsim over real HTTPS); one that keeps it
// registers nothing.
#include <condition_variable>
#include <mutex>

#include "agent/register/register.h"
#include "agent/startup/startup.h"
#include "fixture/quarnsim.h"
#include "harness.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::kAllZero;

constexpr const char* kRegister = "/api/v1/policy/agents/register";

// Pauses of the registration retry: each waits until the test releases it.
class HeldClock : public acfg::Clock {
 public:
  // Both clocks read real time; SleepFor is the only call this class alters.
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
  // The requested length is ignored. The pause is counted before it blocks, so WaitForPause sees a
  // retry that has reached its wait. Once released_ is set it stays set, and later pauses return
  // at once. A stop request also ends the wait and gives false, even after a release.
  bool SleepFor(std::chrono::nanoseconds, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++pauses_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return released_; });
    return !stop.stop_requested();
  }
  // pauses_ is never reset, so a pause that began before this call counts too. False means that
  // none began within the limit.
  bool WaitForPause(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pauses_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pauses_ = 0;         // GUARDED_BY(mu_)
  bool released_ = false;  // GUARDED_BY(mu_)
};

class PortPush : public rpcsvctest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in the base SetUp ends only that function, so it has to be checked before
    // the simulator is started.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim_.Start());
    ASSERT_FALSE(agent::InitClient());
    auto info = std::make_shared<discovery::QuarnInfo>();
    info->Fdn = "CN=srv,OU=eng,O=quarnsim";
    agent::SetQuarnInfo(info);
    // This is the port in force before any push, which makes a first push of 65300 one that
    // changes nothing.
    engine::SetAgentPort("65300");
  }
  void TearDown() override {
    // The pushes name the simulator as a gateway server; the address list is emptied so that it
    // does not reach the next test.
    agent::AgentPeerPolicy().SetServerAddrs({});
    ServiceTest::TearDown();
  }
  // Only AgtPort differs between two pushes, so a difference in registrations comes from the port.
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
      // Parsing without exceptions keeps an unreadable body in the list, where it still counts and
      // shows up as a mismatch.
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
  // The log is cumulative: a count still at 1 means the third push added nothing.
  EXPECT_EQ(Hosts().size(), 1u);
}

TEST_F(PortPush, FailedRegistrationLeavesItToTheBackgroundRetry) {
  HeldClock clock;
  agent::SetRegistrationClock(&clock);
  // A count of -1 keeps the 500 answer in place until ClearFaults.
  ASSERT_TRUE(sim_.Script(kRegister, R"([{"status":500,"count":-1}])"));
  // The push is still answered with success, and the new port is in force.
  EXPECT_EQ(Push("65555")["reply"], kAllZero);
  EXPECT_EQ(engine::AgentPort(), "65555");
  EXPECT_TRUE(Logged("Registration with the new agent port 65555 failed, retrying in the background"));
  ASSERT_TRUE(clock.WaitForPause(std::chrono::seconds(30))) << "no background retry";
  // The server answers again: the retry registers the new port.
  ASSERT_TRUE(sim_.ClearFaults());
  // The fault is cleared first. Released earlier, the retry could run on into more 500 answers
  // without pausing.
  clock.Release();
  bool registered = false;
  // Polls for up to 30 seconds, 300 times 100 ms. Failed attempts carry the same port in the log,
  // so only an entry with status 200 counts.
  for (int i = 0; i < 300 && !registered; ++i) {
    for (const auto& e : sim_.Log(kRegister))
      if (e["status"] == 200 && e["body"].get<std::string>().find(":65555\"") != std::string::npos) registered = true;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(registered);
  // The clock is a local of this test, so the agent must let go of it before it is destroyed.
  agent::SetRegistrationClock(nullptr);
}

}  // namespace
