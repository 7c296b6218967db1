// The entry of quarnscanner: command line, log, the collector client's
// start-up (discovery, configuration, token, API version, registration, the
// configuration watcher), the load monitor, the RPC service on 65000, the
// diagnostics listener, the signal task and, with a version-1 collector,
// the periodic loop; then, on SIGINT or SIGTERM, the orderly stop.
//
// Exit statuses: 0 after an orderly stop, for -h and for an agent disabled by
// its configuration; 1 when the log file cannot be opened; 2 for a bad
// command line (an -interval of 0 is one); 32 when the collector client's
// start-up gives up (discovery, configuration, token or registration).
//
// The orderly stop: the run in progress is told to stop (code 1 on its
// volume), the load monitor and the configuration watcher are ended, and the
// stop waits for the monitor, the run and the version-1 loop, at most
// kStopLimit (a run that does not wind down by then is logged and left). A
// second SIGINT or SIGTERM during the stop changes nothing.
//
// Settings read from the environment (for tests and the demo):
//   QUARN_SCANNER_RPC_PORT   port of the RPC service (default 65000; "0" picks
//                            a free one)
//   QUARN_SCANNER_DIAG_PORT  port of the diagnostics listener (default 6060,
//                            always bound to 127.0.0.1)
//   QUARN_AGENT_RPC_ALLOW    further peers of the RPC service (wire/rpc/peers.h)
//   QUARN_TEST_TIME_SCALE    with a sandbox root only: divides the long pauses
//                            of the collector client's start-up
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "foundation/acfg/configwatch.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/error.h"
#include "scanner/program/flags.h"
#include "scanner/program/service.h"
#include "wire/rpc/server.h"

namespace scanner::program {

inline constexpr const char* kLogFileName = "quarnscanner.log";
inline constexpr const char* kComponent = "VRSCANNER";
inline constexpr int kDefaultRPCPort = 65000;
inline constexpr int kDefaultDiagPort = 6060;
inline constexpr const char* kRPCPortEnv = "QUARN_SCANNER_RPC_PORT";
inline constexpr const char* kDiagPortEnv = "QUARN_SCANNER_DIAG_PORT";
// How long the orderly stop waits for the run and the loop to wind down.
inline constexpr std::chrono::seconds kStopLimit(120);

// The outcome of the collector client's start-up.
struct StartupOutcome {
  int exitStatus = -1;  // >= 0: end the process with it (discovery given up: 32, agent disabled: 0)
  errs::error err;      // a failure after the retries ("Error while initializing scanner REST client")
};

// The parts of the scanner the start-up ties together.
struct ScannerParts {
  // The collector client's start-up with its retries; `onConfig` is handed to
  // the configuration watcher, which ends when `watcherDone` is closed.
  std::function<StartupOutcome(acfg::ConfigCallback onConfig, std::shared_ptr<acfg::DoneQueue> watcherDone)>
      startClient;
  // The configuration servers that discovery found (admitted to the service
  // besides the configuration's gateway and data servers); may be empty.
  std::function<std::vector<std::string>()> configServers;
  // The collector's API version (1 or 2), once the client has started.
  std::function<int()> apiVersion;
  // Starts the load monitor's task; it releases one count of `wg` when
  // `quit` is requested. The caller has added the count.
  std::function<void(std::stop_token quit, conc::WaitGroup& wg)> startLoadMonitor;
  // Starts the version-1 loop in a task; it releases one count of `wg` when
  // it ends. The caller has added the count.
  std::function<void(uint64_t intervalSeconds, conc::WaitGroup& wg)> startV1Scanner;
  // Tells the run in progress, or the version-1 loop, that the process is
  // going down (the killed flag, code 1 on the current volume); returns
  // without waiting for them to end.
  std::function<void()> killRun;
  // After the run, the loop and the monitor have ended (or the stop's bound
  // has passed): what the run driver ends last (may be empty).
  std::function<void()> shutdown;
  // The scan runs and the collector as the RPC service uses them. Runs hold
  // one count of the main wait group (mainWaitGroup()) while they last.
  ScanControl control;
  // Starts the diagnostics listener on `addr` ("127.0.0.1:<port>"), serving
  // `rpcServer`'s pages too; its error is logged and start-up goes on.
  std::function<errs::error(const std::string& addr, rpc::Server& rpcServer)> startDiagnostics;
  // Shuts that listener down at the end of the orderly stop.
  std::function<void()> stopDiagnostics;
  // How long the orderly stop waits for the run, the loop and the monitor.
  std::chrono::milliseconds stopLimit = kStopLimit;
};

// The main wait group: the load monitor, each scan run and the version-1
// loop hold a count of it while they last.
conc::WaitGroup& mainWaitGroup();

// Runs `fn` in a task of its own, owned by the process: tasks that have
// ended are joined when the next one starts. Any thread.
void StartTask(std::function<void()> fn);

// The whole life of the process; returns its exit status. `parts` is made
// after the command line is parsed and the log is open (it may use them).
int Run(int argc, char** argv, const std::function<ScannerParts(const ScannerFlags&)>& makeParts);

}  // namespace scanner::program
