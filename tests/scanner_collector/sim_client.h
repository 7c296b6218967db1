// The collector client connected to quarnsim, for the tests of the
// collector and of the run driver. Header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "scanner/collector/collector.h"

namespace colltest {

// Builds the client with the call time limit `timeout` and runs the
// start-up after discovery with quarnsim as the configuration server.
inline testing::AssertionResult ConnectToSim(testfix::Sandbox& box, testfix::QuarnSim& sim,
                                             std::chrono::milliseconds timeout) {
  if (errs::error err = scanner::collector::InitClient(timeout)) return testing::AssertionFailure() << err.Error();
  if (auto r = box.WriteFile("/etc/opt/halvern/quarnagent/.configipc.conf", "{}"); !r) return r;
  discovery::QuarnInfo info;
  info.ConfigServers = {sim.Address()};
  info.Fdn = "CN=scantest.OU=eng.O=quarnsim";
  if (errs::error err =
          scanner::collector::ConnectCollector(info, nullptr, std::make_shared<acfg::DoneQueue>())) {
    return testing::AssertionFailure() << err.Error();
  }
  return testing::AssertionSuccess();
}

// An empty collector store of version 2, no fault scripts, an empty request
// log, and the client's run state as between runs.
inline void ResetCollector(testfix::QuarnSim& sim) {
  ASSERT_TRUE(sim.ClearFaults());
  ASSERT_TRUE(sim.Admin("DELETE", "/collector", ""));
  ASSERT_TRUE(sim.Admin("PUT", "/collector", R"({"version":2})"));
  ASSERT_TRUE(sim.ClearLog());
  scanner::collector::SetAPIVersion(2);
  scanner::collector::ServiceUnavailable().store(false);
  scanner::collector::ScannerRunState().Set(0, scanner::collector::kYetToStart);
  scanner::collector::SetTriggerQueue(nullptr);
}

// The collector's store on the server.
inline nlohmann::json CollectorStore(testfix::QuarnSim& sim) {
  std::string out;
  EXPECT_TRUE(sim.Admin("GET", "/collector", "", &out));
  return nlohmann::json::parse(out, nullptr, false);
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace colltest
