// The entry of quarnagents: logging, allocator, command line, the HTTPS
// client, discovery and configuration, the firewall port, the diagnostics
// listener, the recall pools, the dispatcher, the share-mode database, the
// RPC service and registration; then the signal wait and the ordered
// shutdown.
//
// Exit statuses: 0 after an orderly stop, for -h and for an agent disabled by
// its configuration; 1 when the log file cannot be opened, the allocator's
// arena limit cannot be set or the HTTPS client cannot be built; 2 for a bad
// command line; 32 when discovery fails twice; 255 when the configuration
// fetch gives up.
//
// Settings read from the environment (for tests and the demo):
//   QUARN_AGENT_DIAG_PORT   port of the diagnostics listener (default 6061,
//                           always bound to 127.0.0.1)
//   QUARN_TEST_TIME_SCALE   with a sandbox root only: divides the long pauses
//                           (discovery, configuration fetch, registration)
//   QUARN_LDAP_PORT, QUARN_LDAPS_PORT
//                           with a sandbox root only: the directory's ports
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/state.h"
#include "foundation/acfg/acfg.h"
#include "foundation/acfg/clock.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/conc/wait_group.h"
#include "foundation/error.h"
#include "wire/rpc/server.h"

namespace agent {

// The pieces of the agent that other libraries provide. main() fills in what
// is built; an empty entry is skipped (the RPC service then gets a server of
// its own without handlers, the IPC file is written directly).
struct StartupHooks {
  std::function<void()> installSteps;
  // Checks the parsed flags beyond their syntax; an error ends start-up with
  // the usage status before anything is opened.
  std::function<errs::error()> checkFlags;
  std::function<void(engine::ShutdownChan&, conc::WaitGroup&)> startDispatcher;
  std::function<void()> closeIdleQueues;  // job, file, chunk, Mirl-file, Mirl-job
  std::function<errs::error(const acfg::AgtQuarnInfo&)> checkAndUpdateIPCConf;
  std::function<rpc::Server&()> rpcServer;      // the agent's RPC server (handlers registered)
  std::function<errs::error()> setUpRPCServer;  // listens on the RPC port and serves; returns at once
  std::function<void()> startWirroSocket;       // the Wirro event socket server
  // Admission of RPC peers from the configuration and the discovered
  // configuration servers.
  std::function<void(const acfg::AgtQuarnInfo&, const std::vector<std::string>&)> applyPeerPolicy;
};

// The whole life of the process; returns its exit status (the caller ends
// the process with it).
int Run(int argc, char** argv, const StartupHooks& hooks);

// Builds agentHTTPClient and sets certCommonName.
errs::error InitClient();

// The clock of the long pauses (daemonkit's: QUARN_TEST_TIME_SCALE inside a
// sandbox root, else the real clock).
using ScaledClock = daemonkit::ScaledClock;
inline acfg::Clock& PauseClock() { return daemonkit::PauseClock(); }

}  // namespace agent
