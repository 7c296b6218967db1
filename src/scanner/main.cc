// quarnscanner: the volume scanner daemon. Start-up lives in program/; here
// the program's parts (the collector client, the load monitor and the run
// driver) are tied to it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/driver/driver.h"
#include "scanner/load/monitor.h"
#include "scanner/program/daemon.h"
#include "scanner/volumes/volumes.h"
#include "wire/diag/diag.h"

namespace {

namespace collector = scanner::collector;
namespace driver = scanner::driver;
namespace program = scanner::program;

std::unique_ptr<diag::Listener> g_diag;
std::jthread g_monitor;

program::ScannerParts MakeParts(const program::ScannerFlags& flags) {
  scanner::monitor::Options load = scanner::monitor::CurrentOptions();
  load.threshold = flags.threshold;
  scanner::monitor::Configure(load);
  driver::Configure({.Threads = static_cast<int>(flags.threads),
                     .FilterMirlShadow = flags.filterMirlShadow,
                     .MainWaitGroup = &program::mainWaitGroup()});
  driver::Environment env;
  env.VolumesToScan = [](bool filterMirlShadow) {
    std::vector<driver::VolumeToScan> out;
    for (const auto& v : scanner::volumes::GetVolumesToScan(filterMirlShadow))
      out.push_back({v.Server, v.CN, v.FQDN, v.VolumeName});
    return out;
  };
  env.LoadGate = [](std::stop_token stop) { return scanner::monitor::Start(stop); };
  env.WeightedLoad = [] { return scanner::monitor::MonitorSystemWeightedAvg(); };
  driver::SetEnvironment(std::move(env));

  program::ScannerParts p;
  p.startClient = [](acfg::ConfigCallback onConfig, std::shared_ptr<acfg::DoneQueue> watcherDone) {
    // Discovery given up (32) and a disabled agent (0) end the process there.
    return program::StartupOutcome{-1, collector::DiscoverVornWithRetry("", std::move(onConfig), watcherDone)};
  };
  p.configServers = [] { return collector::ConfigServers(); };
  p.apiVersion = [] { return static_cast<int>(collector::APIVersion()); };
  p.startLoadMonitor = [](std::stop_token quit, conc::WaitGroup& wg) {
    g_monitor = scanner::monitor::Init(quit, wg);
  };
  p.startV1Scanner = [](uint64_t intervalSeconds, conc::WaitGroup& wg) {
    program::StartTask([intervalSeconds, &wg] { driver::startV1Scanner(std::chrono::seconds(intervalSeconds), &wg); });
  };
  p.killRun = [] { driver::KillScanner(); };
  p.shutdown = [] { driver::Shutdown(); };
  p.control.status = [] { return driver::CurrentRunStatus(); };
  p.control.startScanner = [](const driver::ScanRunConfig& config) {
    // The scanner is taken before the call returns, so a second start is
    // refused; the run sets the same state when it begins.
    collector::ScannerRunState().Set(config.ScannerRunID, "running");
    program::StartTask([config] { driver::startScanner(config); });
  };
  p.control.stopScanner = [](uint32_t runID) { program::StartTask([runID] { driver::stopScanner(runID); }); };
  p.control.registerResource = [](const vfs::ResourceData& resource) {
    auto [body, err] = collector::RegisterResource(resource);
    return std::pair<gofmt::Value, errs::error>{body.GoValue(), err};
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
  const int status = program::Run(argc, argv, &MakeParts);
  std::fflush(nullptr);
  // The configuration watcher, the token refresher and the RPC service run
  // until the process ends: end without waiting for them.
  ::_exit(status);
}
