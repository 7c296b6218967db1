// The real quarnscanner on the end-to-end stage, in place of its stand-in:
// the agent notifies it, and Go's net/rpc client (the scanner test peer)
// calls it as the Quarn server does; quarnsim's collector shows what the
// scans delivered. Used by the scanner's end-to-end tests and the scan demo.
//
//   stage::Stage st;  st.Init();
//   stage::ScannerStage sc(st);            // before the agent starts
//   st.StartAgent();  sc.Start();
//   sc.Call("StartScannerHandler", {{"ScannerRunConfig", {{"ScannerRunID", 7}}}});
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stage.h"

namespace stage {

// The identity the emulated VOL1 reports (its "VolumeInfo.xml").
inline constexpr const char* kVol1Id = "0a110000-0000-4000-8000-000000000001";

class ScannerStage {
 public:
  // Stops the stand-in, points the agent's notifications at the scanner's
  // port and gives the volumes their identities.
  explicit ScannerStage(Stage& st);
  ~ScannerStage();  // SIGTERM to a scanner still running
  testing::AssertionResult Prepared() const { return prepared_; }

  // Starts quarnscanner (the agent must have run: it writes the IPC file)
  // and waits until its RPC service accepts. The load threshold is set so
  // that the machine's load never holds a volume back.
  testing::AssertionResult Start(const std::vector<std::string>& flags = {});
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(60));
  agenttest::Proc& Process() { return *proc_; }
  std::string Log() const;

  // Calls on one connection: [{"method","arg"}] -> [{"error","reply"}].
  nlohmann::json Calls(const nlohmann::json& calls);
  nlohmann::json Call(const std::string& method, const nlohmann::json& arg);

  // What quarnsim's collector holds.
  nlohmann::json Collector();
  // The final state posted for run `runId` ("" none yet).
  std::string RunState(uint32_t runId);
  // "status/description" of every status posted for VOL1, in order.
  std::vector<std::string> Vol1Statuses();

 private:
  Stage& st_;
  testing::AssertionResult prepared_ = testing::AssertionSuccess();
  std::unique_ptr<agenttest::Proc> proc_;
  int rpcPort_ = 0, diagPort_ = 0;
};

}  // namespace stage
