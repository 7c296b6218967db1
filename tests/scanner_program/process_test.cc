// quarnscanner as a real process in a sandbox root, against quarnsim over
// real HTTPS and a private slapd: the exit statuses, the RPC service and the
// diagnostics listener reached by Go's net/rpc client, and the orderly stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "util.h"
#include "world.h"

namespace {

using agenttest::Eventually;
using agenttest::Proc;
using agenttest::World;
using nlohmann::json;
using namespace std::chrono_literals;

// An empty part is found in every text, so a table row that gives "" for a stream asks nothing of
// that stream.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Argv(std::vector<std::string> flags = {}) {
  std::vector<std::string> argv{std::string(std::getenv("QUARN_BUILD_DIR")) + "/bin/quarnscanner"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// The ports come from the World and not from the scanner's defaults, so a test knows where to
// connect. Additions of a table row go last, after the World's own variables.
std::vector<std::string> Env(const World& w, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = w.Env();
  env.push_back("QUARN_SCANNER_RPC_PORT=" + std::to_string(w.rpcPort));
  env.push_back("QUARN_SCANNER_DIAG_PORT=" + std::to_string(w.diagPort));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A log that cannot be read counts as empty. The row that removes the log directory needs this,
// because it still builds failure messages from the log.
std::string Log(const World& w) {
  return w.box.ReadFile(std::string(platform::kLogDir) + "/quarnscanner.log").value_or("");
}

// The peer's calls on one connection to `port`.
json PeerCalls(int port, const json& calls) {
  // The calls travel as one JSON argument and the answers come back as JSON on stdout. Parsing is
  // told not to throw: bad output gives a discarded value, reported here with both streams of the
  // peer.
  const auto r = agenttest::RunToEnd({std::string(std::getenv("QUARN_BUILD_DIR")) + "/go/scanner_program_peer", "call",
                                      "127.0.0.1:" + std::to_string(port), calls.dump()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

// Exit statuses reached before the server is asked, or in discovery.
struct ExitCase {
  const char* name;
  std::vector<std::string> flags;
  std::vector<std::string> env;
  // Runs after the World is set up and before the process starts, the one moment when the sandbox
  // can be spoiled for it; nullptr for none.
  std::function<void(World&)> prepare;
  int status;
  const char* stderrText;
  const char* logText;
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, Table) {
  const ExitCase& c = GetParam();
  World w;
  ASSERT_TRUE(w.Init(false));
  if (c.prepare) c.prepare(w);
  Proc p;
  ASSERT_TRUE(p.Start(Argv(c.flags), Env(w, c.env)));
  // The limit turns a scanner that hangs into a failed row. Without a status there is nothing to
  // compare, so the row ends at the next line.
  auto st = p.Wait(60s);
  ASSERT_TRUE(st) << "still running";
  EXPECT_EQ(*st, c.status) << p.Stderr() << Log(w);
  EXPECT_TRUE(Contains(p.Stderr(), c.stderrText)) << p.Stderr();
  EXPECT_TRUE(Contains(Log(w), c.logText)) << Log(w);
}

// The rows show how the status tells the endings apart: 1 for a log that cannot be opened, 2 for a
// bad flag or environment value, 0 for help and 32 for discovery given up. The last has its text
// in the log, the others on stderr.
const ExitCase kExits[] = {
    {"LogFileNotWritable",
     {},
     {},
     [](World& w) { std::filesystem::remove_all(w.box.Path(platform::kLogDir)); },
     1,
     "Error while initializing qlog open ",
     ""},
    {"IntervalZero", {"-interval=0"}, {}, nullptr, 2,
     "invalid value \"0\" for flag -interval: the interval must be at least 1 second\nUsage of ", ""},
    {"IntervalDaysZero", {}, {"SCAN_INTERVAL_DAYS=0"}, nullptr, 2, "invalid scan interval 0: SCAN_INTERVAL_DAYS=\"0\"",
     ""},
    {"UnknownFlag", {"-bogus"}, {}, nullptr, 2, "flag provided but not defined: -bogus\nUsage of ", ""},
    {"Help", {"-h"}, {}, nullptr, 0, "  -filterMirlShadow\n    \tset this flag to false to scan Mirl shadow volumes", ""},
    {"DiscoveryGivenUp", {}, {}, nullptr, 32, "",
     "Unable to fetch Quarn configuration, Giving up!!! Shutting down...."},
};

// The row's name becomes part of the test's name, so it has to be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- With the directory: the scanner gets its configuration ----

class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w_.Init(true));
    if (w_.Skipped()) GTEST_SKIP() << w_.SkipReason();
    // The agent's IPC file, which the scanner follows.
    ASSERT_TRUE(w_.box.WriteFile(platform::kIpcConfFile, agenttest::ConfigJson(w_.sim.Address())));
  }
  // Returns once the scanner can be both called and stopped. The log line shows that the RPC
  // server is starting, the second wait that SIGTERM has a handler; a signal sent before that
  // would kill the process by default and no exit status 0 could follow.
  void StartAndServe(std::vector<std::string> flags = {}) {
    ASSERT_TRUE(p_.Start(Argv(std::move(flags)), Env(w_)));
    ASSERT_TRUE(Eventually([&] { return Contains(Log(w_), "Starting RPC server in port no"); }, 60s))
        << p_.Stderr() << Log(w_);
    ASSERT_TRUE(Eventually([&] { return agenttest::Catches(p_.Pid(), SIGTERM); }, 30s));
  }

  World w_;
  Proc p_;
};

TEST_F(Started, DisabledAgentEndsWithZero) {
  // Discovery succeeds here, unlike in the table, and the served configuration itself ends the
  // process before the RPC server starts.
  ASSERT_TRUE(w_.ServeConfig("no"));
  ASSERT_TRUE(p_.Start(Argv(), Env(w_)));
  EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  EXPECT_TRUE(Contains(Log(w_), "Agent is disable by administrator. Shutting down.")) << Log(w_);
  EXPECT_FALSE(Contains(Log(w_), "Starting RPC server")) << Log(w_);
}

// Idle, serving on its RPC port and on the diagnostics port; SIGTERM, and a
// second one while it goes down, end it in order with status 0.
TEST_F(Started, ServesThenStopsInOrderOnSignals) {
  StartAndServe();
  EXPECT_TRUE(Contains(Log(w_), "Starting RPC server in port no " + std::to_string(w_.rpcPort))) << Log(w_);
  // Both ports must give the same answers, so the same three calls run against each.
  for (int port : {w_.rpcPort, w_.diagPort}) {
    SCOPED_TRACE(port);
    const json out = PeerCalls(port, json::array({
                                         {{"method", "VolumeStateHandler"}, {"arg", {{"Volume", "VOL1"}, {"Online", false}}}},
                                         {{"method", "GetRunStatusForID"}, {"arg", {{"Runid", 3}}}},
                                         {{"method", "StopScannerHandler"}, {"arg", {{"ScannerRunID", 3}}}},
                                     }));
    ASSERT_TRUE(out.is_array() && out.size() == 3) << out.dump();
    EXPECT_EQ(out[0], (json{{"error", ""}, {"reply", false}}));
    // Asking for a run that is not there is no RPC error: the answer is the word "failed".
    // Stopping such a run is an error, whose text gives the scanner's run first, 0 while idle,
    // then the 3 asked for.
    EXPECT_EQ(out[1], (json{{"error", ""}, {"reply", "failed"}}));
    EXPECT_EQ(out[2]["error"], "ErrNoRunningJobs: Current job running does not match 0 3");
  }
  // The two signals follow each other without a wait and differ in kind, so both kinds must lead
  // into the same single stop.
  p_.Signal(SIGTERM);
  p_.Signal(SIGINT);
  EXPECT_EQ(p_.Wait(60s), 0) << p_.Stderr();
  const std::string log = Log(w_);
  EXPECT_TRUE(Contains(log, "Interrupt signal receieved")) << log;
  EXPECT_TRUE(Contains(log, "Scanner stopped")) << log;
  // The first and the last place of the text are the same just when it occurs once; the check
  // above has already ruled out that it is absent.
  EXPECT_EQ(log.find("Interrupt signal receieved"), log.rfind("Interrupt signal receieved")) << "one stop only";
}

}  // namespace
