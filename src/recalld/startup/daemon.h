// The entry of quarnrecall: logging, allocator, command line, the HTTPS
// client, discovery and configuration, the diagnostics listener, the token,
// the throttle, the configuration watcher, then the service (pools, RPC
// service on 65001, request listener) until SIGINT or SIGTERM, and the
// ordered stop.
//
// Exit statuses: 0 after an orderly stop, for -h and for an agent disabled by
// its configuration ("agentisenabled" exactly "no"; checked before the device
// is opened); 1 when the log file cannot be opened, the allocator's arena
// limit cannot be set, the HTTPS client cannot be built, no token can be had,
// the configuration watcher cannot start (the IPC file is missing) or the
// device has gone while the daemon runs; 2 for a bad command line; 32 when
// discovery fails twice; 255 when the configuration fetch gives up or the
// device cannot be opened or read.
//
// Settings read from the environment (for tests and the demo):
//   QUARN_RECALL_RPC_PORT   port of the RPC service (default 65001; "0" picks
//                           a free one)
//   QUARN_RECALL_DIAG_PORT  port of the diagnostics listener (default 6062,
//                           always bound to 127.0.0.1)
//   QUARN_AGENT_RPC_ALLOW   further peers of the RPC service (wire/rpc/peers.h)
//   QUARN_TEST_TIME_SCALE   with a sandbox root only: divides the long pauses
//                           (discovery, configuration fetch) and the
//                           throttle's clock (its refill and report period)
//   QUARN_LDAP_PORT, QUARN_LDAPS_PORT
//                           with a sandbox root only: the directory's ports
#pragma once

#include <functional>
#include <string>

#include "foundation/error.h"
#include "wire/rpc/server.h"

namespace recalld {

inline constexpr const char* kLogFileName = "recallagent.log";
inline constexpr const char* kComponent = "RECALL-AGENT";
inline constexpr int kDefaultRPCPort = 65001;
inline constexpr int kDefaultDiagPort = 6062;
inline constexpr const char* kRPCPortEnv = "QUARN_RECALL_RPC_PORT";
inline constexpr const char* kDiagPortEnv = "QUARN_RECALL_DIAG_PORT";

struct RecallHooks {
  // Starts the diagnostics listener on `addr` ("127.0.0.1:<port>") for the
  // life of the process; it also serves `rpcServer`'s pages (the RPC paths
  // and "/debug/rpc"). Its error is logged and start-up goes on. Not set:
  // the RPC server's own handler table listens there.
  std::function<errs::error(const std::string& addr, rpc::Server& rpcServer)> startDiagnostics;
  // Shuts that listener down at the end of an orderly stop.
  std::function<void()> stopDiagnostics;
};

// The whole life of the process; returns its exit status (the caller ends
// the process with it). Some failures end the process themselves (the
// configuration fetch giving up, the device).
int Run(int argc, char** argv, const RecallHooks& hooks);

}  // namespace recalld
