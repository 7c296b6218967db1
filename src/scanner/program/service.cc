/*
 * Serves the "Handler" calls by checking them against the current run status and passing them on
 * to the functions in ScanControl. setUpRPCServer registers the methods, opens the port and then
 * serves; from there each call arrives through a lambda bound to this object. Starts are
 * serialized by startMu_, while status queries and stops read the status without that lock.
 * Refusals travel back as errors, except in the status query, which puts "failed" in its reply.
 */
#include "scanner/program/service.h"

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "scanner/model/model.h"
#include "wire/rpc/peers.h"

namespace scanner::program {

Service::Service(ScanControl control) : control_(std::move(control)) {
  // This is the one member with a fallback; the others are called without a check, and an empty
  // std::function throws when called.
  if (!control_.uniqueName) {
    control_.uniqueName = [](const std::string& name) { return vfs::GetUniqueNameFromVirtualServerName(name); };
  }
  // Admission is installed in the constructor, ahead of any Listen through this object, so no
  // connection is taken before the rule is in place.
  server_.SetPeerAdmission(&rpc::AdmitPeer);
}

errs::error Service::GetRunStatusForID(const RunStatusMonitorReq& req, std::string* reply) {
  // One copy serves the whole call, so the identity compared and the status text returned come
  // from the same reading.
  const collector::RunStatus st = control_.status();
  // Identity 0 stands for no run. Without this test a request for run 0 would match an idle
  // scanner and be answered with its status text.
  if (st.ScanRunID == 0) {
    qlog::Errorf("No runs in scanner");
    *reply = "failed";
    return nullptr;
  }
  if (req.Runid != st.ScanRunID) {
    qlog::Errorf("RunID does not match with the run id in scanner. Recieved runid %v , Scanner has runid %v ",
                 req.Runid, st.ScanRunID);
    *reply = "failed";
    return nullptr;
  }
  qlog::Infof("Status for scannerRunID %v is %v ", st.ScanRunID, st.Status);
  *reply = st.Status;
  return nullptr;
}

errs::error Service::PoolRegisitartionHandler(const PoolStateReq& req, bool* /*reply*/) {
  qlog::Debugf("Recieved pool state change request from agent via RPC %v", req);
  if (req.Online) {
    // The lookup comes first because the registration needs the common and distinguished names it
    // yields; if it fails, nothing is sent to the collector.
    auto [unique, err] = control_.uniqueName(req.Resname);
    if (err) {
      qlog::Errorf("Failed to get resource data: %v", err);
      return err;
    }
    const vfs::ResourceData resource{unique.Cn, unique.Dn, req.Resname};
    auto [body, rerr] = control_.registerResource(resource);
    if (rerr) {
      qlog::Errorf("Error while registering scanner resource %+v to Quarn server: %v", body, rerr);
      return rerr;
    }
  }
  qlog::Debugf("Successfully registered resource %s", req.Resname);
  return nullptr;
}

errs::error Service::StartScannerHandler(const StartScannerReq& req, bool* /*reply*/) {
  qlog::Debugf("Recieved start scanner request from agent via RPC %v", req);
  // One decision at a time: two starts that both found the scanner idle
  // would start two runs over one set of run state.
  std::lock_guard lock(startMu_);
  const collector::RunStatus st = control_.status();
  qlog::Debugf("The scanner status is %+v",
               gofmt::Value::Record("helpers.ScannerStatus", {{"ScanRunID", gofmt::ToValue(st.ScanRunID)},
                                                              {"Status", gofmt::ToValue(st.Status)}}));
  // Any status other than "Yet to Start" refuses the start, whatever run the request names. With
  // run 7 in the record the caller gets "Job already running 7".
  if (st.Status != collector::kYetToStart) {
    const std::string text = gofmt::Sprintf("Job already running %v", st.ScanRunID);
    qlog::Errorf("%s", text);
    return vornerr::New("ErrUplAgentIncorrectJobData", text);
  }
  // Runs with startMu_ still held: the status must have changed before the lock is released, or
  // the next start would also find the scanner idle. The callback must not call this handler again
  // on the same thread, as the mutex is not recursive.
  control_.startScanner(req.ScannerRunConfig);
  return nullptr;
}

errs::error Service::StopScannerHandler(const StopScannerReq& req, bool* /*reply*/) {
  qlog::Debugf("Recieved stop scanner request from agent via RPC %v", req.ScannerRunID);
  const collector::RunStatus st = control_.status();
  // Both identities being 0 would pass the comparison below and ask for a stop of run 0, so this
  // case is caught first. A request for run 7 on an idle scanner goes on and is refused with "does
  // not match 0 7".
  if (st.ScanRunID == 0 && req.ScannerRunID == 0) {
    // Nothing runs: there is no volume to hand a stop to.
    qlog::Errorf("No runs in scanner");
    return vornerr::New("ErrNoRunningJobs", "No runs in scanner");
  }
  if (req.ScannerRunID != st.ScanRunID) {
    const std::string text = gofmt::Sprintf("Current job running does not match %v %v", st.ScanRunID, req.ScannerRunID);
    qlog::Errorf("%s", text);
    return vornerr::New("ErrNoRunningJobs", text);
  }
  control_.stopScanner(req.ScannerRunID);
  return nullptr;
}

errs::error Service::VolumeStateHandler(const VolumeStateReq& req, bool* /*reply*/) {
  qlog::Debugf("Recieved volume state change request from agent via RPC %v", req);
  // Recorded without consulting the run status, so changes that arrive while no scan runs are kept
  // as well.
  VolumeStates().SetVolumeState(req.Volume, req.Online);
  return nullptr;
}

// The method names are what callers send, so their spelling has to stay as it is,
// "PoolRegisitartionHandler" included. The lambdas capture this, so the Service must outlive the
// use of `srv`. The first failure ends the registration and the methods after it are not tried.
errs::error Service::RegisterHandlers(rpc::Server& srv) {
  const char* kService = "Handler";
  if (auto err = srv.Register<RunStatusMonitorReq, std::string>(
          kService, "GetRunStatusForID",
          [this](const RunStatusMonitorReq& a, std::string* r) { return GetRunStatusForID(a, r); }))
    return err;
  if (auto err = srv.Register<PoolStateReq, bool>(
          kService, "PoolRegisitartionHandler",
          [this](const PoolStateReq& a, bool* r) { return PoolRegisitartionHandler(a, r); }))
    return err;
  if (auto err = srv.Register<StartScannerReq, bool>(
          kService, "StartScannerHandler",
          [this](const StartScannerReq& a, bool* r) { return StartScannerHandler(a, r); }))
    return err;
  if (auto err = srv.Register<StopScannerReq, bool>(
          kService, "StopScannerHandler", [this](const StopScannerReq& a, bool* r) { return StopScannerHandler(a, r); }))
    return err;
  return srv.Register<VolumeStateReq, bool>(
      kService, "VolumeStateHandler", [this](const VolumeStateReq& a, bool* r) { return VolumeStateHandler(a, r); });
}

errs::error Service::setUpRPCServer(const std::string& addr) {
  // Registration precedes the listen so that the first connection already finds the methods.
  if (auto err = RegisterHandlers(server_)) {
    qlog::Errorf("Unable to register handler to rpc server.");
    return err;
  }
  if (auto err = server_.Listen(addr, &port_)) {
    qlog::Info("Listening errors ", err);
    return err;
  }
  qlog::Infof("Starting RPC server in port no %d", static_cast<int64_t>(port_));
  server_.Serve();
  return nullptr;
}

}  // namespace scanner::program
