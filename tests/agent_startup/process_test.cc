// quarnagents as a real process in a sandbox root, against quarnsim over real
// HTTPS and a private slapd: exit statuses, a full start with the exact
// bodies the server sees, the RPC service reached by Go's net/rpc client, the
// registration retry, the firewall through its stand-ins, and the stop.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>

#include "platform/paths.h"
#include "util.h"
#include "world.h"

namespace {

using agenttest::Eventually;
using agenttest::Proc;
using agenttest::World;
using namespace std::chrono_literals;

constexpr const char* kRegister = "/api/v1/policy/agents/register";
constexpr const char* kToken = "/api/v1/auth/srv/gettoken";
constexpr const char* kConfig = "/api/v1/config/srv/getagtconf";
constexpr const char* kJobStatus = "/api/v1/policy/jobs/agent_update_job_status";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exit statuses that need no directory: everything ends before or in discovery.
struct ExitCase {
  const char* name;
  std::vector<std::string> flags;
  std::function<void(World&)> prepare;
  int status;
  const char* stderrText;  // found in standard error ("" none checked)
  const char* logText;     // found in the log file
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, Table) {
  const ExitCase& c = GetParam();
  World w;
  ASSERT_TRUE(w.Init(false));
  if (c.prepare) c.prepare(w);
  Proc p;
  ASSERT_TRUE(p.Start(w.Argv(c.flags), w.Env()));
  auto st = p.Wait(60s);
  ASSERT_TRUE(st) << "still running";
  EXPECT_EQ(*st, c.status) << p.Stderr() << w.Log();
  EXPECT_TRUE(Contains(p.Stderr(), c.stderrText)) << p.Stderr();
  EXPECT_TRUE(Contains(w.Log(), c.logText)) << w.Log();
  // None of these reached the server.
  EXPECT_EQ(w.sim.Log(kRegister).size(), 0u);
}

void RemoveLogDir(World& w) {
  std::error_code ec;
  std::filesystem::remove_all(w.box.Path(platform::kLogDir), ec);
}

const ExitCase kExits[] = {
    {"LogFileNotWritable", {}, RemoveLogDir, 1, "Error while initializing qlog open ", ""},
    {"UnknownFlag", {"-bogus"}, nullptr, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
    {"BadInteger", {"--njob=ten"}, nullptr, 2, "invalid value \"ten\" for flag -njob: parse error\nUsage of ", ""},
    {"MissingValue", {"-nfile"}, nullptr, 2, "flag needs an argument: -nfile", ""},
    // Recall buffers hold one 4 MiB chunk: larger chunks could never come back.
    {"ChunkSizeAboveFourMiB", {"-chunksize=4097"}, nullptr, 2, "chunksize 4097 KiB is outside 1..4096 KiB", ""},
    {"ChunkSizeZero", {"-chunksize", "0"}, nullptr, 2, "chunksize 0 KiB is outside 1..4096 KiB", ""},
    {"Help", {"-h"}, nullptr, 0, "Usage of ", ""},
    {"HelpTwoDashes", {"--help"}, nullptr, 0, "  -two-pass-migration\n    \tTwo pass migration\n", ""},
    {"CertificateWithoutPEM",
     {},
     [](World& w) { ASSERT_TRUE(w.box.WriteFile(platform::kServerCert, "not a certificate\n")); },
     1,
     "",
     "Error while parsing client cert "},
    {"CertFolderWithSubfolder",
     {},
     [](World& w) { ASSERT_TRUE(w.box.MakeDir(std::string(platform::kCaDir) + "/sub")); },
     1,
     "",
     "Error while reading file "},
    {"DiscoveryFailsTwice",
     {},
     nullptr,
     32,
     "",
     "going to sleep for 240 seconds.\"\ntime=\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExitStatusDetail, DiscoveryPausesAndGiveUpLine) {
  World w;
  ASSERT_TRUE(w.Init(false));
  Proc p;
  ASSERT_TRUE(p.Start(w.Argv(), w.Env()));
  ASSERT_EQ(p.Wait(60s), 32);
  const std::string log = w.Log();
  const size_t first = log.find("going to sleep for 120 seconds.");
  const size_t second = log.find("going to sleep for 240 seconds.");
  const size_t giveUp = log.find("Unable to fetch Quarn configuration, Giving up!!! Shutting down....");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(giveUp, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, giveUp);
  EXPECT_EQ(log.find("going to sleep for", second + 1), std::string::npos) << "no third try";
}

// ---- With the directory: the agent gets as far as its configuration ----

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.Init(true));
    if (w_.Skipped()) GTEST_SKIP() << w_.SkipReason();
  }
  // Starts the agent and waits until its registration was answered 200.
  void StartAndRegister(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(p_.Start(w_.Argv(std::move(flags)), w_.Env()));
    ASSERT_TRUE(Eventually(
        [&] {
          auto log = w_.sim.Log(kRegister);
          return !log.empty() && log.back()["status"] == 200;
        },
        60s))
        << p_.Stderr() << w_.Log();
  }
  // Stops the agent with `sig` once it waits for one; its exit status.
  std::optional<int> StopWith(int sig) {
    EXPECT_TRUE(Eventually([&] { return agenttest::Catches(p_.Pid(), SIGTERM); }, 30s));
    p_.Signal(sig);
    return p_.Wait(60s);
  }

  World w_;
  Proc p_;
};

// The testbed's Go net/rpc client, calling as the Quarn server calls.
std::vector<std::string> Quarnctl(int port, const std::string& method, const std::string& arg) {
  return {std::string(std::getenv("QUARN_BUILD_DIR")) + "/go/quarnctl", "-addr", "127.0.0.1:" + std::to_string(port),
          method, arg};
}
std::vector<std::string> RunJob(int port, int run) {
  return Quarnctl(port, "RunPolicyHandler",
                  R"({"RunID":)" + std::to_string(run) +
                      R"(,"Instance":1,"TierId":1,"PrimaryVolume":"VOLX","Policy":{"Name":"P)" + std::to_string(run) +
                      R"(","Version":1,"RuleGroup":"{\"components\":[]}"},"PolicyType":0})");
}

TEST_F(Started, FullStartBodiesRPCAndStop) {
  StartAndRegister();
  const std::string cn = w_.box.ServerName();

  auto config = w_.sim.Log(kConfig);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]["clientCN"], cn);
  auto token = w_.sim.Log(kToken);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(Contains(token[0]["body"].get<std::string>(), "\"name\":\"localhost\"")) << token[0].dump();
  auto reg = w_.sim.Log(kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"].get<std::string>(),
            std::string("{\"name\":\"localhost\",\"iscluster\":false,\"host\":\"") + cn +
                ":65300\",\"fdn\":\"" + agenttest::kServerFdn +
                "\",\"capabilities\":[\"differentialScan\",\"migration\",\"dryRun\"]}");
  EXPECT_EQ(reg[0]["headers"]["Content-Type"][0], "application/json");

  // The IPC file holds the configuration for the other daemons.
  auto ipc = w_.box.ReadFile(platform::kIpcConfFile);
  ASSERT_TRUE(ipc);
  EXPECT_TRUE(Contains(*ipc, "\"agtport\":\"65300\"")) << *ipc;

  // Go's net/rpc client reaches the service on the RPC port and on the
  // diagnostics port.
  for (int port : {w_.rpcPort, w_.diagPort}) {
    auto r = agenttest::RunToEnd(Quarnctl(port, "RunStatusHandler", R"({"RunID":4242,"Instance":1})"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, R"("Err":false)")) << r.out;
    EXPECT_TRUE(Contains(r.out, R"("HttpRespCode":200)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "4242")) << r.out;
  }

  // The diagnostics listener answers only on loopback.
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
    a.sin_port = htons(static_cast<uint16_t>(w_.diagPort));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "diagnostics port open on " << i->ifa_name;
    close(fd);
  }
  freeifaddrs(ifs);

  EXPECT_EQ(StopWith(SIGTERM), 0) << p_.Stderr();
  EXPECT_TRUE(Contains(w_.Log(), "Received signal, stopping agent")) << w_.Log();
  EXPECT_TRUE(Contains(w_.Log(), "Running in sandbox root " + w_.box.Root())) << w_.Log();
}

// A stop waits for the job in hand; once it began, no new job is taken.
TEST_F(Started, StopWaitsForTheJobInHandAndRefusesNewOnes) {
  const std::string vol = w_.box.Root() + "/vols/VOLX";
  ASSERT_TRUE(w_.box.MakeDir("/vols/VOLX"));
  ASSERT_TRUE(w_.box.WriteFile(platform::kMountTable, "VOLX " + vol + " trelmvol rw 0 0\n"));
  // The run's report is answered only after 4 s: the job worker is busy until then.
  ASSERT_TRUE(w_.sim.Script(kJobStatus, R"([{"delayMs":4000}])"));
  StartAndRegister();
  auto submitted = agenttest::RunToEnd(RunJob(w_.rpcPort, 101));
  ASSERT_TRUE(Contains(submitted.out, R"("Err":false)")) << submitted.out << submitted.err << w_.Log();
  ASSERT_TRUE(Eventually([&] { return !w_.sim.Log(kJobStatus).empty(); }, 30s)) << w_.Log();
  ASSERT_TRUE(Eventually([&] { return agenttest::Catches(p_.Pid(), SIGTERM); }, 30s));
  const auto stopAt = std::chrono::steady_clock::now();
  p_.Signal(SIGTERM);

  ASSERT_TRUE(Eventually([&] { return Contains(w_.Log(), "Received signal, stopping agent"); }, 10s));
  auto refused = agenttest::RunToEnd(RunJob(w_.rpcPort, 102));
  EXPECT_TRUE(Contains(refused.out, R"("Err":true)")) << refused.out << refused.err;
  p_.Signal(SIGINT);  // only the first signal counts
  EXPECT_FALSE(p_.Wait(500ms)) << "ended before the job in hand was done";

  EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 2s);
  auto report = w_.sim.Log(kJobStatus);
  ASSERT_EQ(report.size(), 1u) << "only the first run reported";
  EXPECT_EQ(report[0]["status"], 200);
  EXPECT_TRUE(Contains(report[0]["body"].get<std::string>(), "101")) << report[0].dump();
}

TEST_F(Started, InterruptEndsWithZeroAndMaxprocsLimitsProcessors) {
  StartAndRegister({"-maxprocs=1"});
  std::ifstream status("/proc/" + std::to_string(p_.Pid()) + "/status");
  std::string line, cpus;
  while (std::getline(status, line))
    if (line.rfind("Cpus_allowed_list:", 0) == 0) cpus = line.substr(line.find_first_not_of(" \t", 18));
  EXPECT_EQ(cpus.find_first_of(",-"), std::string::npos) << "one processor: " << cpus;
  EXPECT_EQ(StopWith(SIGINT), 0) << p_.Stderr();
  EXPECT_TRUE(Contains(w_.Log(), "Received signal, stopping agent"));
}

TEST_F(Started, DisabledAgentEndsBeforeAnythingStarts) {
  ASSERT_TRUE(agenttest::LayFirewallStandins(w_.box));
  ASSERT_TRUE(w_.box.WriteFile("/etc/sysconfig/Peltofirewall2", "FW_SERVICES_EXT_TCP=\"22\"\n"));
  ASSERT_TRUE(w_.ServeConfig("no"));
  ASSERT_TRUE(p_.Start(w_.Argv(), w_.Env()));
  EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  EXPECT_TRUE(Contains(w_.Log(), "Agent is disable by administrator. Shutting down.")) << w_.Log();
  EXPECT_EQ(w_.sim.Log(kRegister).size(), 0u);
  EXPECT_EQ(agenttest::FirewallCalls(w_.box), "");
}

// "no" counts in any case, as the configuration push reads it.
TEST_F(Started, DisabledWrittenInCapitals) {
  ASSERT_TRUE(w_.ServeConfig("No"));
  ASSERT_TRUE(p_.Start(w_.Argv(), w_.Env()));
  EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  EXPECT_EQ(w_.sim.Log(kRegister).size(), 0u);
}

// The agent gives up after a week of its clock. At a scale of 100,000 that
// week is six seconds here: long enough for several requests even when each
// takes a second or two on a loaded machine (at a million, one slow request
// outlasted the whole week).
TEST_F(Started, ConfigurationFetchGivesUp) {
  ASSERT_TRUE(w_.sim.Script(kConfig, R"([{"status":503,"count":-1}])"));
  ASSERT_TRUE(p_.Start(w_.Argv(), w_.Env("100000")));
  EXPECT_EQ(p_.Wait(120s), 255) << p_.Stderr() << w_.Log();
  EXPECT_GE(w_.sim.Log(kConfig).size(), 3u);
  EXPECT_EQ(w_.sim.Log(kRegister).size(), 0u);
}

TEST_F(Started, SevenBusyAnswersThenTheBackgroundRetry) {
  ASSERT_TRUE(w_.sim.Script(kRegister, R"([{"status":503,"count":7}])"));
  StartAndRegister();
  auto reg = w_.sim.Log(kRegister);
  ASSERT_EQ(reg.size(), 8u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(reg[i]["status"], 503);
  // The retry is a new call: a new token first.
  EXPECT_EQ(w_.sim.Log(kToken).size(), 2u);
  EXPECT_TRUE(Contains(w_.Log(), "Quarn responded with error while registering agent localhost: status code = 503"));
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

// The agent port of the configuration through the firewall stand-ins.
struct PortCase {
  const char* name;
  const char* port;
  const char* calls;
};
const PortCase kPorts[] = {
    {"Opened", "65300",
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n"
     "systemctl start Peltofirewall2.service\n"},
    {"AlreadyOpen", "22", ""},
    {"NotAPortNumber", "65300 --zone=ANY", ""},
};

class FirewallPort : public Started, public ::testing::WithParamInterface<PortCase> {};

TEST_P(FirewallPort, Table) {
  const PortCase& c = GetParam();
  ASSERT_TRUE(agenttest::LayFirewallStandins(w_.box));
  ASSERT_TRUE(w_.box.WriteFile("/etc/sysconfig/Peltofirewall2", "FW_SERVICES_EXT_TCP=\"22 80\"\n"));
  ASSERT_TRUE(w_.ServeConfig("yes", c.port));
  StartAndRegister();
  EXPECT_EQ(agenttest::FirewallCalls(w_.box), c.calls);
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirewallPort, ::testing::ValuesIn(kPorts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
