// The whole system on one machine: a sandbox root laid out as a file server
// (certificates, directory service with its configuration, management-file
// emulator, two emulated volumes VOL1 and SEC1, stand-ins of the Wirro and
// CIFS servers and of quarnscanner's RPC service), quarnsim as the Quarn
// server, and the real quarnagents driven over its RPC service as the server
// drives it (quarnctl, Go net/rpc). The first start of the agent pairs VOL1
// with SEC1 through TierHandler, as the server makes a tier.
//
// Used by the end-to-end tests and by the demo program.
//
//   stage::Stage st;
//   ASSERT_TRUE(st.Init());
//   ASSERT_TRUE(st.StartAgent());
//   st.Ctl("RunPolicyHandler", stage::MigrateJob(7));
//   auto report = st.WaitJobReport(7, 120s);
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../gob/subprocess.h"
#include "emulator.h"
#include "kmod.h"
#include "util.h"
#include "volume.h"
#include "wirrosim.h"
#include "world.h"

namespace stage {

inline constexpr const char* kJobStatus = "/api/v1/policy/jobs/agent_update_job_status";

class Stage {
 public:
  // Everything but the agent. `root`: the sandbox root to use ("" for a
  // temporary one).
  testing::AssertionResult Init();
  // Why the stage cannot run here (no FUSE, not root), or "".
  static std::string Unavailable();

  // Starts quarnagents and waits until it registered with quarnsim; the
  // first start also makes the tier (MakeTier).
  testing::AssertionResult StartAgent(const std::vector<std::string>& flags = {});
  // Pairs VOL1 with SEC1 through TierHandler.
  testing::AssertionResult MakeTier();
  // Plays one event of the Wirro server to the agent (type 3 volume online,
  // 4 offline); the agent's answer ("" for none), nullopt when it does not
  // listen.
  std::optional<std::string> SendEvent(uint32_t type, const std::string& name);
  // The calls quarnscanner's stand-in received, as {"method","arg"}.
  std::vector<nlohmann::json> ScannerCalls() const;
  // Stops it with `sig` (SIGTERM: the orderly shutdown) and gives its exit
  // status; SIGKILL gives 128+9.
  std::optional<int> StopAgent(int sig, std::chrono::milliseconds limit = std::chrono::seconds(120));
  bool AgentRunning();

  // Calls a method of the agent's RPC service; the reply as JSON (null when
  // the call did not go through; *err then says why).
  nlohmann::json Ctl(const std::string& method, const nlohmann::json& arg, std::string* err = nullptr);
  // Waits for the job-status report of `runId` at quarnsim; its body.
  std::optional<nlohmann::json> WaitJobReport(uint64_t runId, std::chrono::milliseconds limit);

  const std::string& Primary() const { return prim.mount_point(); }
  const std::string& Secondary() const { return sec.mount_point(); }
  std::string AgentLog() const { return world.Log(); }
  // The backing file of a path on the secondary volume (to look at its data
  // extents without going through the volume).
  std::string SecondaryBacking(const std::string& rel) const { return sec.backing() + "/" + rel; }

  // ---- The recall daemon ----
  // Starts the kernel module stand-in: from now on reads of stubs wait for
  // quarnrecall. Start it after the migration.
  testing::AssertionResult StartKernelModule();
  // Starts quarnrecall (the agent must have run once: it writes the IPC
  // configuration file) and waits until its RPC service accepts.
  testing::AssertionResult StartRecall(const std::vector<std::string>& flags = {});
  // Stops it with `sig` and gives its exit status (128+9 for SIGKILL).
  std::optional<int> StopRecall(int sig, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Calls a method of quarnrecall's RPC service with quarnctl (Go net/rpc),
  // from the local address `bind` when given.
  nlohmann::json RecallCtl(const std::string& method, std::string* err = nullptr, const std::string& bind = "");
  std::string RecallLog() const;
  // quarnrecall's command line and environment.
  std::vector<std::string> RecallArgv(const std::vector<std::string>& flags = {}) const;
  std::vector<std::string> RecallEnv() const;

  agenttest::World world;
  trelmfs::Emulator emu;
  trelmfs::VolumeMount prim, sec;  // unmounted before the world goes
  wirrosim::Server wirro{wirrosim::Protocol::kWirro};
  wirrosim::Server cifs{wirrosim::Protocol::kCifs};
  testproc::Child scanner;
  std::string scannerPort;
  trelmfs::KernelModule kmod;               // stops before the volumes go
  std::unique_ptr<agenttest::Proc> agent;   // a new process object per start
  std::unique_ptr<agenttest::Proc> recall;  // the same for quarnrecall
  int recallRpcPort = 0, recallDiagPort = 0;

 private:
  int starts_ = 0;
  bool tiered_ = false;
};

// The argument of a job start as the server sends it. `kind`: the server's
// PolicyType (0 migrate, 1 recall, 2 migrate estimate, 3 recall estimate).
nlohmann::json Job(uint64_t runId, uint8_t kind, const std::string& policyName = "all-files",
                   const std::string& rules = R"({"components":[]})");

// A file tree: relative path -> content.
using Tree = std::map<std::string, std::string>;
// Writes the tree below `root` (folders made as needed).
testing::AssertionResult WriteTree(const std::string& root, const Tree& tree);
// Lowercase hex SHA-256 of a file's bytes ("" when unreadable).
std::string FileSha256(const std::string& path);
std::string Sha256(std::string_view data);
// Deterministic content of `size` bytes for `seed`.
std::string Content(size_t size, uint32_t seed);

// `cat` of `path` as a program reads a file: what it wrote goes to `sink`
// as it comes; the seconds to the first byte and to the end, the bytes and
// cat's exit status (128 + signal when killed; -1 when it could not start).
struct CatTimes {
  double firstByteSecs = 0, totalSecs = 0;
  uint64_t bytes = 0;
  int status = -1;
};
CatTimes TimedCat(const std::string& path, const std::function<void(const char* data, size_t n)>& sink);

}  // namespace stage
