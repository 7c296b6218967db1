// quarnscanner's RPC service "Handler", reached by the agent (volume and
// resource events) and the Quarn server (scan runs) over RPC on an HTTP
// CONNECT, on TCP port 65000.
//
//   scanner::program::ScanControl control{...};       // the run driver and the collector client
//   auto svc = std::make_unique<scanner::program::Service>(control);
//   if (auto err = svc->setUpRPCServer(":65000")) ...; // logged; the process goes on without it
//
// A method that refuses a call returns a vornerr ErrorT; its text (code,
// colon, blank, message) reaches the caller as the call's error. The bool
// replies are never set.
//
// Peers: the service speaks plain TCP without authentication, so every
// connection is admitted by its address first, by the rule the daemons share
// (wire/rpc/peers.h): loopback, the configured Quarn servers and
// QUARN_AGENT_RPC_ALLOW.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "scanner/collector/collector.h"
#include "scanner/driver/driver.h"
#include "scanner/program/records.h"
#include "storage/vfs/vfs.h"
#include "wire/rpc/server.h"

namespace scanner::program {

// What the service does to scan runs and the collector. Every member must be
// set.
struct ScanControl {
  // The scanner status record, read as a whole.
  std::function<collector::RunStatus()> status;
  // Starts a run in a task of its own. Called only while the status is
  // exactly "Yet to Start", one call at a time; the status must have left
  // "Yet to Start" when it returns, so a second start is refused.
  std::function<void(const driver::ScanRunConfig&)> startScanner;
  // Starts the stop of the run with this identity in a task of its own.
  std::function<void(uint32_t runID)> stopScanner;
  // Registers a cluster resource with the collector ("scnregsiter"); the
  // registration body as %+v prints it, and the call's error.
  std::function<std::pair<gofmt::Value, errs::error>(const vfs::ResourceData&)> registerResource;
  // The resource's common and distinguished name from its virtual server
  // name (default when empty: vfs::GetUniqueNameFromVirtualServerName).
  std::function<std::pair<vfs::UniqueName, errs::error>(const std::string&)> uniqueName;
};

class Service {
 public:
  explicit Service(ScanControl control);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Methods of "Handler", in the order of its method table ----

  // The status text of the run in progress when `req` names it, else
  // "failed"; never an error.
  errs::error GetRunStatusForID(const RunStatusMonitorReq& req, std::string* reply);
  // With Online: looks the resource up and registers it with the collector;
  // either failure is returned. Offline: nothing is deregistered.
  errs::error PoolRegisitartionHandler(const PoolStateReq& req, bool* reply);
  // Starts a run when the scanner is idle ("Yet to Start"); else refused with
  // ErrUplAgentIncorrectJobData "Job already running <id>".
  errs::error StartScannerHandler(const StartScannerReq& req, bool* reply);
  // Starts the stop of the run in progress when the identities match (a stop
  // of run 0 while idle is refused: there is no run to stop); else refused
  // with ErrNoRunningJobs "Current job running does not match <current>
  // <requested>".
  errs::error StopScannerHandler(const StopScannerReq& req, bool* reply);
  // Records the volume as online or offline in the volume state cache.
  errs::error VolumeStateHandler(const VolumeStateReq& req, bool* reply);

  // Registers the five methods under "Handler" on `srv`.
  errs::error RegisterHandlers(rpc::Server& srv);

  // The process's RPC server, with the shared peer admission.
  rpc::Server& RPC() { return server_; }
  // Registers the service and listens on `addr` (":65000"; port 0 picks a
  // free one), then serves. A failed registration is logged ("Unable to
  // register handler to rpc server.") and a failed listen ("Listening errors
  // " and the error); either is returned and nothing is served.
  errs::error setUpRPCServer(const std::string& addr);
  // The port the service listens on; 0 before it listens.
  uint16_t Port() const { return port_; }

 private:
  ScanControl control_;
  std::mutex startMu_;  // one start decision at a time
  rpc::Server server_;
  uint16_t port_ = 0;
};

}  // namespace scanner::program
