// quarnscanner end to end with the real quarnagents on one sandbox: the
// agent's volume and resource events reach the scanner's RPC service, and
// the scanner stops in order.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "slapdfixture.h"
#include "stage.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string BuildDir() {
  const char* b = std::getenv("QUARN_BUILD_DIR");
  return b ? b : ".";
}

class ScannerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = stage::Stage::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(st_.Init());
    // The real scanner takes the stand-in's place: the agent notifies it.
    st_.scanner.Kill();
    rpcPort_ = slapdtest::FreePort();
    diagPort_ = slapdtest::FreePort();
    st_.scannerPort = std::to_string(rpcPort_);
  }
  void TearDown() override {
    if (scanner_ && !scanner_->Wait(0ms)) {
      scanner_->Signal(SIGTERM);
      scanner_->Wait(30s);
    }
  }

  // Starts quarnscanner (the agent must have run: it writes the IPC file)
  // and waits until its RPC service accepts.
  testing::AssertionResult StartScanner(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{BuildDir() + "/bin/quarnscanner"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<std::string> env = st_.world.Env();
    env.push_back("QUARN_SCANNER_RPC_PORT=" + std::to_string(rpcPort_));
    env.push_back("QUARN_SCANNER_DIAG_PORT=" + std::to_string(diagPort_));
    scanner_ = std::make_unique<agenttest::Proc>();
    if (auto r = scanner_->Start(argv, env); !r) return r;
    if (!agenttest::Eventually([&] { return Contains(ScannerLog(), "Starting RPC server in port no"); }, 60s) ||
        !agenttest::Eventually([&] { return agenttest::Catches(scanner_->Pid(), SIGTERM); }, 30s)) {
      return testing::AssertionFailure() << "quarnscanner does not serve\nstderr: " << scanner_->Stderr()
                                         << "\nlog: " << ScannerLog();
    }
    return testing::AssertionSuccess();
  }
  std::string ScannerLog() const {
    return st_.world.box.ReadFile(std::string(platform::kLogDir) + "/quarnscanner.log").value_or("");
  }
  // The scanner's RPC service called with Go's net/rpc as the server calls it.
  json ScannerCalls(const json& calls) {
    auto r = agenttest::RunToEnd({BuildDir() + "/go/scanner_program_peer", "call",
                                  "127.0.0.1:" + std::to_string(rpcPort_), calls.dump()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }

  stage::Stage st_;
  std::unique_ptr<agenttest::Proc> scanner_;
  int rpcPort_ = 0, diagPort_ = 0;
};

TEST_F(ScannerEndToEnd, AgentEventsReachTheScanner) {
  ASSERT_TRUE(st_.StartAgent());
  ASSERT_TRUE(StartScanner());
  const std::string ack("\x98\xba\xdc\xfe\0\0\0\0", 8);
  EXPECT_EQ(st_.SendEvent(4, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 false}");
  })) << ScannerLog() << st_.AgentLog();
  EXPECT_EQ(st_.SendEvent(3, "VOL1"), ack);
  ASSERT_TRUE(agenttest::Eventually([&] {
    return Contains(ScannerLog(), "Recieved volume state change request from agent via RPC {VOL1 true}");
  })) << ScannerLog();
  EXPECT_FALSE(Contains(st_.AgentLog(), "Error occured while communicating with scanner rpc server")) << st_.AgentLog();

  // The server's side of the service on the same process.
  const json out = ScannerCalls(json::array({{{"method", "GetRunStatusForID"}, {"arg", {{"Runid", 1}}}}}));
  EXPECT_EQ(out, json::array({{{"error", ""}, {"reply", "failed"}}}));

  scanner_->Signal(SIGTERM);
  EXPECT_EQ(scanner_->Wait(60s), 0) << scanner_->Stderr();
  EXPECT_TRUE(Contains(ScannerLog(), "Scanner stopped")) << ScannerLog();
  EXPECT_EQ(st_.StopAgent(SIGTERM), 0);
}

}  // namespace
