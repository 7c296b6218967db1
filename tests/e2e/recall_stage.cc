// The stage's recall daemon: the kernel module stand-in in the sandbox root
// and the real quarnrecall beside the agent.
#include <csignal>

#include "fixture/sandbox.h"
#include "platform/paths.h"
#include "stage.h"

namespace stage {
using namespace std::chrono_literals;

testing::AssertionResult Stage::StartKernelModule() {
  if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty())
    return testing::AssertionFailure() << "kernel module stand-in: " << why;
  std::string err;
  if (!kmod.Start(world.box.Root(), &err)) return testing::AssertionFailure() << "kernel module stand-in: " << err;
  return testing::AssertionSuccess();
}

// The flags go after the program name, so the default empty list starts the daemon with its
// built-in settings.
std::vector<std::string> Stage::RecallArgv(const std::vector<std::string>& flags) const {
  std::vector<std::string> argv{testfix::BuildDir() + "/bin/quarnrecall"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

// The ports are copied in as text at the time of the call, so both must be set before it.
// StartRecall does that; a test that starts the process itself sets them first.
std::vector<std::string> Stage::RecallEnv() const {
  // Time runs 100 times faster: the throttle reports every 0.6 s.
  std::vector<std::string> env = world.Env("100");
  env.push_back("QUARN_RECALL_RPC_PORT=" + std::to_string(recallRpcPort));
  env.push_back("QUARN_RECALL_DIAG_PORT=" + std::to_string(recallDiagPort));
  return env;
}

testing::AssertionResult Stage::StartRecall(const std::vector<std::string>& flags) {
  // Ports are picked on the first start only, so a daemon started after a stop or a kill answers
  // at the same addresses.
  if (recallRpcPort == 0) {
    recallRpcPort = slapdtest::FreePort();
    recallDiagPort = slapdtest::FreePort();
  }
  recall = std::make_unique<agenttest::Proc>();
  if (auto r = recall->Start(RecallArgv(flags), RecallEnv()); !r) return r;
  // The wait ends on a connection or on the daemon's exit, so one that ends at start-up fails here
  // at once instead of after 60 s. The second check tells the two apart.
  if (!agenttest::Eventually([&] { return slapdtest::CanConnect(recallRpcPort) || recall->Wait(0ms).has_value(); }, 60s) ||
      recall->Wait(0ms).has_value()) {
    return testing::AssertionFailure() << "quarnrecall does not serve\nstderr: " << recall->Stderr()
                                       << "\nlog: " << RecallLog();
  }
  return testing::AssertionSuccess();
}

std::optional<int> Stage::StopRecall(int sig, std::chrono::milliseconds limit) {
  if (!recall) return std::nullopt;
  // The RPC port can accept before the stop handlers are set up, and an early signal would then
  // end the process by its default action. SIGKILL cannot be caught, so waiting for a handler
  // would only use up the 30 s.
  if (sig != SIGKILL) agenttest::Eventually([&] { return agenttest::Catches(recall->Pid(), sig); }, 30s);
  recall->Signal(sig);
  return recall->Wait(limit);
}

nlohmann::json Stage::RecallCtl(const std::string& method, std::string* err, const std::string& bind) {
  std::vector<std::string> argv{testfix::BuildDir() + "/go/quarnctl", "-addr",
                                (bind.empty() ? "127.0.0.1" : bind) + ":" + std::to_string(recallRpcPort),
                                "-timeout", "30s"};
  if (!bind.empty()) argv.insert(argv.end(), {"-bind", bind});
  argv.insert(argv.end(), {method, "{}"});
  auto r = agenttest::RunToEnd(argv, 60s);
  if (r.status != 0) {
    if (err) *err = "quarnctl status " + std::to_string(r.status) + ": " + r.err;
    return nullptr;
  }
  // With exceptions turned off, bad output gives a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) {
    if (err) *err = "quarnctl printed no JSON: " + r.out;
    return nullptr;
  }
  return j;
}

// A log that cannot be read gives an empty string, so searches in it simply find nothing.
std::string Stage::RecallLog() const {
  return world.box.ReadFile(std::string(platform::kLogDir) + "/recallagent.log").value_or("");
}

}  // namespace stage
