// Registration with the Quarn server, in this process, against quarnsim over
// real HTTPS with the testbed's certificates.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/register/register.h"
#include "agent/startup/startup.h"
#include "engine/core/state.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "emulator.h"
#include "util.h"

namespace {

constexpr const char* kRegister = "/api/v1/policy/agents/register";
constexpr const char* kToken = "/api/v1/auth/srv/gettoken";
// Given to the agent through QuarnInfo in SetUp and expected back as "fdn" in the server's
// registration body.
constexpr const char* kFdn = "CN=tepra-test-01,OU=eng,O=quarnsim";

// Records every pause and returns at once; `onSleep` runs inside each pause.
class FakeClock : public acfg::Clock {
 public:
  // Both clocks give real time; just the pauses are faked, so time read here does not advance by
  // the length of a pause.
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override { return std::chrono::steady_clock::now(); }
  // The result is false once a stop was requested, which is checked after the hook and so also
  // sees a stop made during it. Parts of a second are dropped from the recorded pause.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::function<void(int)> hook;
    int n;
    {
      std::lock_guard lock(mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      n = static_cast<int>(pauses.size());
      // The hook is copied under the lock and called without it. A hook may block, as the one in
      // the background retry test does, while the test thread calls Pauses(), which needs the same
      // lock.
      hook = onSleep;
    }
    if (hook) hook(n);
    return !stop.stop_requested();
  }
  // Returns a copy, because the background task may add a pause while the caller looks at the
  // list.
  std::vector<int64_t> Pauses() {
    std::lock_guard lock(mu);
    return pauses;
  }
  std::mutex mu;
  std::vector<int64_t> pauses;       // GUARDED_BY(mu), in seconds
  std::function<void(int)> onSleep;  // GUARDED_BY(mu)
};

// The sandbox and the simulator are shared by the whole suite, while the configuration, port,
// capabilities and clock are set anew for each test.
class Registration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new testfix::Sandbox;
    ASSERT_TRUE(box_->Init());
    sim_ = new testfix::QuarnSim;
    ASSERT_TRUE(sim_->Start());
    ASSERT_FALSE(agent::InitClient());
    qlog::QlogInit(qlog::Logger{-1, "debug", "UPL-AGENT"});
  }
  static void TearDownTestSuite() {
    // Deleted here in reverse order of their creation, and not left to the end of the process.
    delete sim_;
    delete box_;
  }

  void SetUp() override {
    // The simulator outlives each test; answers still scripted or requests still logged would
    // upset the exact counts the tests compare.
    ASSERT_TRUE(sim_->ClearFaults());
    ASSERT_TRUE(sim_->ClearLog());
    acfg::AgtQuarnInfo conf = acfg::InitialConfig();
    conf.Asi.GatewayServers = std::vector<std::string>{sim_->Address()};
    acfg::ApplyNewConfig(conf);
    auto info = std::make_shared<discovery::QuarnInfo>();
    info->Fdn = kFdn;
    agent::SetQuarnInfo(info);
    // Port and flags are process-wide, and some tests change them, for example to port 7443 or to
    // other capability lists.
    engine::SetAgentPort("65300");
    engine::Flags().capabilities = "differentialScan,migration,dryRun";
    agent::SetRegistrationClock(&clock_);
  }
  // The clock is a member of the test object and dies with it, so the agent's pointer to it is
  // withdrawn first.
  void TearDown() override { agent::SetRegistrationClock(nullptr); }

  std::vector<std::string> Bodies(const char* path) {
    std::vector<std::string> out;
    for (const auto& e : sim_->Log(path)) out.push_back(e["body"].get<std::string>());
    return out;
  }

  static testfix::Sandbox* box_;
  static testfix::QuarnSim* sim_;
  FakeClock clock_;
};
testfix::Sandbox* Registration::box_ = nullptr;
testfix::QuarnSim* Registration::sim_ = nullptr;

TEST_F(Registration, BodyTokenAndHeaders) {
  // An error converts to true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(agent::RegisterWithVorn("65300"));
  const std::string name = box_->ServerName();
  // Token request with the server name; registration with its keys in order.
  auto token = sim_->Log(kToken);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_NE(token[0]["body"].get<std::string>().find("\"name\":\"" + name + "\""), std::string::npos);
  auto reg = sim_->Log(kRegister);
  ASSERT_EQ(reg.size(), 1u);
  // Compared as text and not as parsed JSON, so a changed key order or an added space fails the
  // test.
  EXPECT_EQ(reg[0]["body"].get<std::string>(),
            "{\"name\":\"" + name + "\",\"iscluster\":false,\"host\":\"" + name + ":65300\",\"fdn\":\"" + kFdn +
                "\",\"capabilities\":[\"differentialScan\",\"migration\",\"dryRun\"]}");
  EXPECT_EQ(reg[0]["status"], 200);
  EXPECT_EQ(reg[0]["headers"]["Content-Type"][0], "application/json");
  // The header carries the token that the engine still holds after the call.
  EXPECT_EQ(reg[0]["headers"]["Authorization"][0], engine::AgentToken().Get());
  EXPECT_EQ(reg[0]["clientCN"], name);
  auto agents = sim_->Agents();
  EXPECT_TRUE(agents.contains(name)) << agents.dump();
}

TEST_F(Registration, CapabilityListFromTheFlag) {
  struct Case {
    // The flag is split at every comma and empty parts are kept: "a,,b," gives the four entries
    // "a", "", "b" and "".
    const char* flag;
    const char* json;
  } cases[] = {{"", "[\"\"]"}, {"a", "[\"a\"]"}, {"a,,b,", "[\"a\",\"\",\"b\",\"\"]"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_->ClearLog());
    engine::Flags().capabilities = c.flag;
    ASSERT_FALSE(agent::RegisterWithVorn("1"));
    auto bodies = Bodies(kRegister);
    ASSERT_EQ(bodies.size(), 1u);
    // The closing brace in the search text also requires the list to be the last key of the body.
    EXPECT_NE(bodies[0].find(std::string("\"capabilities\":") + c.json + "}"), std::string::npos)
        << c.flag << ": " << bodies[0];
  }
}

// The answers of one call, and what the call makes of them. The counter is
// shared by transport failures and 503/504 answers.
struct AnswerCase {
  const char* name;
  // Answers the simulator plays in order, each repeated "count" times; once they are used up it
  // answers with success again.
  const char* steps;
  bool fails;
  size_t requests;
  size_t pauses;  // of 1 s
};
// A lost connection is retried without a pause and fails the call when the shared count reaches
// five. A busy answer is retried after 1 s as long as the count before it is at most five, so the
// seventh 503 ends the call after six pauses. In the last row three 503s and two lost connections
// make five: five requests, three pauses.
const AnswerCase kAnswers[] = {
    {"SevenBusyAnswersFail", R"([{"status":503,"count":7}])", true, 7, 6},
    {"SixBusyAnswersThenSuccess", R"([{"status":503,"count":6}])", false, 7, 6},
    {"GatewayTimeoutsRetried", R"([{"status":504,"count":3}])", false, 4, 3},
    {"NotFoundFailsAtOnce", R"([{"status":404}])", true, 1, 0},
    {"RedirectStatusFails", R"([{"status":302}])", true, 1, 0},
    {"HighestErrorStatusFails", R"([{"status":599}])", true, 1, 0},
    {"ServerErrorFails", R"([{"status":500}])", true, 1, 0},
    {"FourDroppedThenSuccess", R"([{"drop":true,"count":4}])", false, 5, 0},
    {"FiveDroppedFail", R"([{"drop":true,"count":5}])", true, 5, 0},
    {"BusyAndDroppedShareTheCounter", R"([{"status":503,"count":3},{"drop":true,"count":2}])", true, 5, 3},
};

// Takes its parameter through WithParamInterface because Registration already derives from
// testing::Test.
class RegistrationAnswers : public Registration, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RegistrationAnswers, Table) {
  const AnswerCase& c = GetParam();
  ASSERT_TRUE(sim_->Script(kRegister, c.steps));
  errs::error err = agent::RegisterWithVorn("65300");
  EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Error();
  EXPECT_EQ(sim_->Log(kRegister).size(), c.requests);
  // The vector holds c.pauses elements of value 1, so both the number and the length of the pauses
  // are checked.
  EXPECT_EQ(clock_.Pauses(), std::vector<int64_t>(c.pauses, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationAnswers, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registration, TokenFailureSendsNoRegistration) {
  // The token is fetched first, and a single 500 there is enough to end the call.
  ASSERT_TRUE(sim_->Script(kToken, R"([{"status":500}])"));
  EXPECT_TRUE(agent::RegisterWithVorn("65300"));
  EXPECT_EQ(sim_->Log(kRegister).size(), 0u);
}

TEST_F(Registration, UnknownResourceSendsNothing) {
  EXPECT_TRUE(agent::RegisterResourceWithVorn("NO-SUCH-RESOURCE"));
  EXPECT_EQ(sim_->Log(kRegister).size(), 0u);
}

// With cluster resources: the server first, then each pool resource running
// here, through the management-file emulator.
class ClusterRegistration : public Registration {
 protected:
  void SetUp() override {
    // Skips before anything is set up; gtest still runs TearDown afterwards.
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    Registration::SetUp();
    std::string err;
    ASSERT_TRUE(emu_.Start(box_->Root(), &err)) << err;
    const std::string here = box_->ServerName();
    // R1 is the one resource that is both running and located on this server: R2 is offline, and
    // R3 runs on another node.
    ASSERT_TRUE(emu_.Load(
        {{"cluster",
          {{"resources", nlohmann::json::array({
                             {{"name", "R1_SERVER"}, {"dn", "cn=R1,o=org"}, {"pool", "P1"}, {"state", "Running"},
                              {"location", here}},
                             {{"name", "R2_SERVER"}, {"dn", "cn=R2,o=org"}, {"pool", "P2"}, {"state", "Offline"},
                              {"location", ""}},
                             {{"name", "R3_SERVER"}, {"dn", "cn=R3,o=org"}, {"pool", "P3"}, {"state", "Running"},
                              {"location", "OTHERNODE"}},
                         })}}}}));
  }
  void TearDown() override {
    // Also reached after a skip, when the emulator was never started.
    emu_.Stop();
    Registration::TearDown();
  }
  trelmfs::Emulator emu_;
};

TEST_F(ClusterRegistration, ServerThenResourcesRunningHere) {
  ASSERT_FALSE(agent::RegisterWithVorn("65300"));
  const std::string cn = box_->ServerName();
  const std::string caps = R"(,"capabilities":["differentialScan","migration","dryRun"]})";
  // The exact list shows the order and that R2 and R3 stay out. A resource is registered under its
  // own name and dn, but with this server's host name and port.
  EXPECT_EQ(Bodies(kRegister),
            (std::vector<std::string>{
                R"({"name":")" + cn + R"(","iscluster":false,"host":")" + cn + R"(:65300","fdn":")" + kFdn + R"(")" +
                    caps,
                R"({"name":"R1","iscluster":true,"host":")" + cn + R"(:65300","fdn":"cn=R1,o=org")" + caps}));
}

TEST_F(ClusterRegistration, OneAttemptCounterForAllResources) {
  // The server takes three 503s; the resource's fourth 503 comes at a count
  // above five and ends the call, where a counter of its own would go on.
  ASSERT_TRUE(sim_->Script(kRegister, R"([{"status":503,"count":3},{"delayMs":1},{"status":503,"count":4}])"));
  EXPECT_TRUE(agent::RegisterWithVorn("65300"));
  // The server needs four requests, three busy ones and the delayed success, and leaves the
  // counter at 3. The resource's 503s then meet counts of 3, 4 and 5, each followed by a pause,
  // and the fourth meets 6 and fails: 4 + 4 requests and 3 + 3 pauses.
  EXPECT_EQ(sim_->Log(kRegister).size(), 8u);
  EXPECT_EQ(clock_.Pauses(), std::vector<int64_t>(6, 1));
}

TEST_F(ClusterRegistration, ResourceComingOnlineUsesTheCurrentToken) {
  // This full registration fetches the token that the single resource reuses below; clearing the
  // log then leaves just the later requests to compare.
  ASSERT_FALSE(agent::RegisterWithVorn("65300"));
  ASSERT_TRUE(sim_->ClearLog());
  // RegisterResourceWithVorn takes no port, so the body must show the engine's current one and not
  // the 65300 passed earlier.
  engine::SetAgentPort("7443");
  ASSERT_FALSE(agent::RegisterResourceWithVorn("R2"));
  EXPECT_EQ(Bodies(kRegister),
            std::vector<std::string>{R"({"name":"R2","iscluster":true,"host":")" + box_->ServerName() +
                                     R"(:7443","fdn":"cn=R2,o=org","capabilities":["differentialScan","migration","dryRun"]})"});
  EXPECT_TRUE(sim_->Log(kToken).empty());
  // Its own counter: seven 503s end it with an error.
  ASSERT_TRUE(sim_->Script(kRegister, R"([{"status":503,"count":7}])"));
  EXPECT_TRUE(agent::RegisterResourceWithVorn("R2"));
}

// The background retry: pauses of 240 s doubling, the port read afresh at
// every attempt, and one task at a time.
TEST_F(Registration, BackgroundRetryReadsThePortEachTimeAndRunsOnce) {
  // A 404 fails an attempt at once, so each attempt is one request and no 1 s pause mixes with
  // those of the background task.
  ASSERT_TRUE(sim_->Script(kRegister, R"([{"status":404,"count":3}])"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  {
    // The task reads onSleep under this lock, so it is set under it too.
    std::lock_guard lock(clock_.mu);
    clock_.onSleep = [&](int n) {
      // Pause n sets port 7000 + n, which ties each later body to the pause before it: the request
      // after the first pause must carry 7001.
      engine::SetAgentPort(std::to_string(7000 + n));
      if (n == 1) {  // hold the first pause until the second start was asked for
        std::unique_lock l(mu);
        cv.wait(l, [&] { return release; });
      }
    };
  }
  agent::StartRetryRegisterWithVorn();
  // One recorded pause means that the first attempt is over and the task is held in the hook, so
  // it is certain to be running at the second start.
  ASSERT_TRUE(agenttest::Eventually([&] { return clock_.Pauses().size() == 1; }));
  agent::StartRetryRegisterWithVorn();  // a task runs: nothing new starts
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(agenttest::Eventually([&] {
    auto log = sim_->Log(kRegister);
    return !log.empty() && log.back()["status"] == 200;
  }));
  // A second task would have added a 240 of its own to this list.
  EXPECT_EQ(clock_.Pauses(), (std::vector<int64_t>{240, 480, 960}));
  auto bodies = Bodies(kRegister);
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(bodies[0].find(":65300\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find(":7001\""), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[3].find(":7003\""), std::string::npos) << bodies[3];
  // The task ends after its success; a new start runs a new one.
  ASSERT_TRUE(agenttest::Eventually([] { return !agent::RetryRegisterRunning(); }));
  agent::StartRetryRegisterWithVorn();
  // The scripted 404s are used up, so the new task succeeds with its first request. Waiting for
  // its end matters as well: the task uses clock_, and the hook refers to local variables of this
  // test.
  ASSERT_TRUE(agenttest::Eventually([&] { return Bodies(kRegister).size() == 5 && !agent::RetryRegisterRunning(); }));
}

// Prints each pause on standard error, so the parent can read them.
class PrintingClock : public FakeClock {
 public:
  // Records nothing and ignores the stop token; the constant true lets the retry loop run on to
  // its own end.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token) override {
    std::fprintf(stderr, "pause=%lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return true;
  }
};

TEST_F(Registration, BackgroundRetryGivesUpAfter102CallsWithCappedPauses) {
  // The child process starts the test binary afresh and does not fork from one that already runs
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The retry task must end the process with status 1 while the main thread sleeps; if the sleep
  // ran out first, the check would fail. Doubling from 240 s reaches 491520 s at the twelfth
  // pause. The next value, 983040, is capped at 604800 s, which is seven days, and that pause
  // occurs 1 + 88 = 89 times: 101 pauses between 102 calls.
  EXPECT_EXIT(
      {
        static PrintingClock printing;
        agent::SetRegistrationClock(&printing);
        (void)sim_->Script(kRegister, R"([{"status":404,"count":-1}])");
        agent::StartRetryRegisterWithVorn();
        std::this_thread::sleep_for(std::chrono::minutes(5));
      },
      ::testing::ExitedWithCode(1),
      "^pause=240\npause=480\npause=960\n(pause=[0-9]+\n)*pause=491520\npause=604800\n(pause=604800\n){88}$");
}

}  // namespace
