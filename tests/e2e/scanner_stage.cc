/*
 * Puts the real quarnscanner process on an existing Stage and gives tests a way to drive and
 * observe it. The constructor picks the ports and must run before Stage::StartAgent, which copies
 * scannerPort into the agent's environment. Start then launches the scanner on the same port, and
 * requests reach it through a separate peer program. Results are read from the simulator's
 * collector, so RunState and Vol1Statuses each work on a fresh snapshot.
 */
#include "scanner_stage.h"

#include <csignal>

#include "fixture/sandbox.h"
#include "platform/paths.h"
#include "slapdfixture.h"

namespace stage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

ScannerStage::ScannerStage(Stage& st) : st_(st) {
  st_.scanner.Kill();
  rpcPort_ = slapdtest::FreePort();
  diagPort_ = slapdtest::FreePort();
  st_.scannerPort = std::to_string(rpcPort_);
  // Loads the model of Stage::Init again with a volumeID on both volumes. A constructor cannot
  // return a result, so a refusal is kept in prepared_ for the caller to check.
  if (!st_.emu.Load(
          {{"pools", {{{"name", "P1"}}}},
           {"volumes",
            {{{"name", "VOL1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", st_.Primary()}, {"volumeID", kVol1Id}},
             {{"name", "SEC1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", st_.Secondary()},
              {"volumeID", "5ec10000-0000-4000-8000-000000000002"}}}}})) {
    prepared_ = testing::AssertionFailure() << "the emulator did not take the volume identities";
  }
}

ScannerStage::~ScannerStage() {
  if (proc_ && !proc_->Wait(0ms)) {
    proc_->Signal(SIGTERM);
    proc_->Wait(30s);
  }
}

testing::AssertionResult ScannerStage::Start(const std::vector<std::string>& flags) {
  std::vector<std::string> argv{testfix::BuildDir() + "/bin/quarnscanner", "-threshold=1e9"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::vector<std::string> env = st_.world.Env();
  env.push_back("QUARN_SCANNER_RPC_PORT=" + std::to_string(rpcPort_));
  env.push_back("QUARN_SCANNER_DIAG_PORT=" + std::to_string(diagPort_));
  proc_ = std::make_unique<agenttest::Proc>();
  if (auto r = proc_->Start(argv, env); !r) return r;
  // An early exit ends the first wait at once instead of using up the 60 seconds. The second wait
  // is for the SIGTERM handler: before it is installed, that signal would kill the process rather
  // than shut it down.
  if (!agenttest::Eventually([&] { return Contains(Log(), "Starting RPC server in port no") || proc_->Wait(0ms); }, 60s) ||
      !agenttest::Eventually([&] { return agenttest::Catches(proc_->Pid(), SIGTERM); }, 30s)) {
    return testing::AssertionFailure() << "quarnscanner does not serve\nstderr: " << proc_->Stderr()
                                       << "\nlog: " << Log();
  }
  return testing::AssertionSuccess();
}

std::optional<int> ScannerStage::Stop(int sig, std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  proc_->Signal(sig);
  return proc_->Wait(limit);
}

// A log that cannot be read gives "", so Start can poll before the scanner has written one.
std::string ScannerStage::Log() const {
  return st_.world.box.ReadFile(std::string(platform::kLogDir) + "/quarnscanner.log").value_or("");
}

json ScannerStage::Calls(const json& calls) {
  auto r = agenttest::RunToEnd({testfix::BuildDir() + "/go/scanner_program_peer", "call",
                                "127.0.0.1:" + std::to_string(rpcPort_), calls.dump()});
  json j = json::parse(r.out, nullptr, false);
  // A failed peer gives an object with "peer_error" in place of the array of results; Call passes
  // that object on unchanged.
  if (r.status != 0 || j.is_discarded()) return json{{"peer_error", r.out + r.err}};
  return j;
}

json ScannerStage::Call(const std::string& method, const json& arg) {
  json out = Calls(json::array({{{"method", method}, {"arg", arg}}}));
  if (!out.is_array() || out.size() != 1) return out;
  return out[0];
}

json ScannerStage::Collector() {
  std::string out;
  if (!st_.world.sim.Admin("GET", "/collector", "", &out)) return json::object();
  json j = json::parse(out, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

std::string ScannerStage::RunState(uint32_t runId) {
  std::string last;
  const json coll = Collector();
  if (!coll.contains("runs")) return last;
  // The last matching entry wins: "running" followed by "done" gives "done", and "running" alone
  // leaves "".
  for (const auto& r : coll["runs"])
    if (r.value("scannerrunID", 0u) == runId && r.value("status", "") != "running") last = r.value("status", "");
  return last;
}

std::vector<std::string> ScannerStage::Vol1Statuses() {
  std::vector<std::string> out;
  const json coll = Collector();
  if (!coll.contains("volumes") || !coll["volumes"].contains(kVol1Id)) return out;
  for (const auto& s : coll["volumes"][kVol1Id]["statuses"])
    out.push_back(s.value("status", "") + "/" + s.value("description", ""));
  return out;
}

}  // namespace stage
