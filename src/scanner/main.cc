// quarnscanner: the volume scanner daemon. Start-up lives in program/; here
// the program's parts are tied to it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "foundation/acfg/acfg.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/qlog.h"
#include "scanner/program/daemon.h"
#include "wire/diag/diag.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace {

using scanner::program::ScannerFlags;
using scanner::program::ScannerParts;

std::unique_ptr<diag::Listener> g_diag;
std::shared_ptr<discovery::QuarnInfo> g_quarnInfo;

ScannerParts MakeParts(const ScannerFlags& /*flags*/) {
  ScannerParts p;
  p.startClient = [](acfg::ConfigCallback onConfig, std::shared_ptr<acfg::DoneQueue> done) {
    scanner::program::StartupOutcome out;
    auto [client, cerr] = https::Client::New(https::DefaultOptions());
    if (cerr) {
      out.err = cerr;
      return out;
    }
    auto* rest = new https::RestAdapter(client);
    g_quarnInfo = daemonkit::DiscoverWithOneRetry();
    if (!g_quarnInfo) {
      out.exitStatus = 32;
      return out;
    }
    acfg::FetchOptions fetch;
    fetch.clock = &daemonkit::PauseClock();
    const acfg::AgtQuarnInfo conf = acfg::AgentCfgInit(*rest, *g_quarnInfo, fetch);
    if (conf.Asi.AgentsIsEnabled == "no") {
      qlog::Infof("Agent is disable by administrator. Shutting down.");
      out.exitStatus = 0;
      return out;
    }
    auto [watcher, werr] = acfg::UpdateConfigRoutine(std::move(onConfig), std::move(done));
    if (werr) {
      qlog::Errorf("Error initializing configuration update routine");
      out.err = werr;
      return out;
    }
    (void)watcher.release();
    return out;
  };
  p.configServers = [] {
    std::shared_lock lock(g_quarnInfo->mu);
    return g_quarnInfo->ConfigServers;
  };
  p.apiVersion = [] { return 2; };
  p.startLoadMonitor = [](std::shared_ptr<scanner::program::QuitQueue> quit, conc::WaitGroup& wg) {
    std::thread([quit, &wg] {
      (void)quit->Receive();
      qlog::Debugf("Received kill in Monitor");
      wg.Done();
    }).detach();
  };
  p.startV1Scanner = [](uint64_t, conc::WaitGroup& wg) { wg.Done(); };
  p.killRun = [] {};
  p.control.status = [] { return scanner::program::RunState{}; };
  p.control.startScanner = [](const scanner::program::ScanRunConfig&) {};
  p.control.stopScanner = [](uint32_t) {};
  p.control.registerResource = [](const vfs::ResourceData&) {
    return std::pair<gofmt::Value, errs::error>{gofmt::Value(), nullptr};
  };
  p.startDiagnostics = [](const std::string& addr, rpc::Server& rpcServer) {
    return diag::Listener::Start(addr, {.program = "quarnscanner", .rpc = &rpcServer}, &g_diag);
  };
  p.stopDiagnostics = [] {
    if (g_diag) g_diag->Stop();
  };
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = scanner::program::Run(argc, argv, &MakeParts);
  std::fflush(nullptr);
  // The configuration watcher, the token refresher and the RPC service run
  // until the process ends: end without waiting for them.
  ::_exit(status);
}
