// The world of a quarnagents process test: a sandbox root laid out as a file
// server, quarnsim as the Quarn server, and (when wanted) a private slapd as
// the directory that discovery asks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "slapdfixture.h"

namespace agenttest {

// The server name in tlvd.conf: discovery connects to it and the agent
// registers under it.
inline constexpr const char* kHostName = "localhost";
inline constexpr const char* kServerFdn = "CN=localhost,OU=eng,O=corp";

struct Throttle {
  std::string enabled = "no";
  int64_t duration = 0;  // seconds
  int64_t limit = 0;
};
// The agent configuration as quarnsim serves it: "agentisenabled" and
// "agtport" as given, log level debug, every server address `addr`.
std::string ConfigJson(const std::string& addr, const std::string& enabled = "yes",
                       const std::string& port = "65300", const Throttle& throttle = {});

class World {
 public:
  // Lays out the sandbox and starts quarnsim; with `directory` also slapd
  // (skipped_ is set with the reason when slapd is not available).
  testing::AssertionResult Init(bool directory);
  bool Skipped() const { return !skip_reason_.empty(); }
  const std::string& SkipReason() const { return skip_reason_; }

  // The configuration quarnsim serves, with the given "agentisenabled" and
  // "agtport" (log level debug, every server address at quarnsim).
  testing::AssertionResult ServeConfig(const std::string& enabled = "yes", const std::string& port = "65300");

  // The agent's command line and environment.
  std::vector<std::string> Argv(std::vector<std::string> flags = {}) const;
  std::vector<std::string> Env(const std::string& timeScale = "10000") const;
  std::string Log() const;  // the agent's log file

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::unique_ptr<slapdtest::Slapd> slapd;
  int rpcPort = 0, diagPort = 0;

 private:
  std::string skip_reason_;
};

// tlvd.conf naming this server kHostName in OU=eng,O=corp.
testing::AssertionResult WriteTlvdConf(const testfix::Sandbox& box);
// Starts a private directory naming `configServer` as the Quarn
// configuration server, trusted by the sandbox, with the lockbox tool and
// its proxy credentials in place. When slapd is not available, `slapd` stays
// empty and `skip` gets the reason.
testing::AssertionResult StartDirectory(const testfix::Sandbox& box, const std::string& configServer,
                                        std::unique_ptr<slapdtest::Slapd>& slapd, std::string* skip);

// Whether process `pid` catches `sig` (its handler is installed).
bool Catches(int pid, int sig);

}  // namespace agenttest
