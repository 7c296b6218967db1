#include "scanner/program/daemon.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/daemonkit/daemonkit.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "wire/rpc/peers.h"

namespace scanner::program {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitClient = 32;

// The configuration watcher's callback: a new configuration changes no run;
// its servers are admitted to the RPC service.
void startStopScanner(const acfg::AgtQuarnInfo& oldConfig, const acfg::AgtQuarnInfo& newConfig) {
  qlog::Debugf("Trigger via fs notify and hence exiting %s %s", oldConfig.Agi.Fdn, newConfig.Agi.Fdn);
  rpc::ApplyPeerPolicy(newConfig);
}

// What the process keeps to its end (the RPC service's calls use it), held
// where it stays reachable.
template <class T>
T* Keep(T* p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  kept->push_back(std::shared_ptr<T>(p, [](T*) {}));
  return p;
}

}  // namespace

void StartTask(std::function<void()> fn) {
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  static std::mutex mu;
  static auto* tasks = new std::list<Task>();  // guarded by mu
  std::lock_guard lock(mu);
  tasks->remove_if([](const Task& t) { return t.ended->load(); });  // joins them
  Task& t = tasks->emplace_back();
  t.thread = std::jthread([fn = std::move(fn), ended = t.ended] {
    fn();
    ended->store(true);
  });
}

conc::WaitGroup& mainWaitGroup() {
  static auto* wg = new conc::WaitGroup();
  return *wg;
}

int Run(int argc, char** argv, const std::function<ScannerParts(const ScannerFlags&)>& makeParts) {
  // 1. The command line, the default interval from the environment.
  ScannerFlags flags;
  {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string diag;
    const goflag::Outcome outcome = ParseFlags(args, argc > 0 ? argv[0] : "quarnscanner", flags, diag);
    std::fputs(diag.c_str(), stderr);
    if (outcome == goflag::Outcome::kHelp) return kExitOK;
    if (outcome == goflag::Outcome::kBad) return kExitUsage;
  }

  // 2-3. The log file and logging.
  if (!daemonkit::StartLog(kLogFileName, kComponent, "Info")) return kExitFailure;
  if (platform::InSandbox()) std::fprintf(stderr, "%s\n", platform::SandboxNotice().c_str());

  // 4. The kill queue; the parts (the collector client gets the run state).
  auto kill = std::make_shared<conc::Channel<std::monostate>>();
  auto* parts = Keep(new ScannerParts(makeParts(flags)));

  // 5. The collector client: discovery, configuration, token, registration and
  // the configuration watcher.
  auto watcherDone = std::make_shared<acfg::DoneQueue>();
  const StartupOutcome started = parts->startClient(&startStopScanner, watcherDone);
  if (started.exitStatus >= 0) return started.exitStatus;
  if (started.err) {
    qlog::Errorf("Error while initializing scanner REST client: %v", started.err);
    return kExitClient;
  }
  if (parts->configServers) rpc::SetPeerConfigServers(parts->configServers());
  rpc::ApplyPeerPolicy(acfg::CurrentConfig());

  // 6. The load monitor.
  conc::WaitGroup& wg = mainWaitGroup();
  wg.Add(1);
  std::stop_source monitorQuit;
  parts->startLoadMonitor(monitorQuit.get_token(), wg);

  // 7. The RPC service (the volume state cache exists before its first call).
  auto* service = Keep(new Service(parts->control));
  const std::string rpcAddr =
      ":" + std::to_string(daemonkit::PortFromEnv(kRPCPortEnv, kDefaultRPCPort, /*allowZero=*/true));
  (void)service->setUpRPCServer(rpcAddr);  // logged; runs then come only from the version-1 loop

  // 8. The diagnostics listener, on loopback only.
  const std::string diagAddr = "127.0.0.1:" + std::to_string(daemonkit::PortFromEnv(kDiagPortEnv, kDefaultDiagPort));
  qlog::Debugf(" Debug Server Init");
  if (parts->startDiagnostics) {
    if (errs::error err = parts->startDiagnostics(diagAddr, service->RPC()))
      qlog::Infof("Scanner Debug Server Startup Error : %+v", err);
  }
  qlog::Debugf(" Debug Server Init2");

  // 9. The signal task: the first SIGINT or SIGTERM closes the kill queue.
  // Later ones are caught and change nothing.
  qlog::Debugf("Registering for Interrupt signal");
  daemonkit::CatchStopSignals();
  std::jthread signalTask([kill] {
    qlog::Debugf("Waiting for Shutdown signal");
    daemonkit::WaitForStopSignal();
    qlog::Infof("Interrupt signal receieved");
    kill->Close();
    qlog::Debugf("Scanner going down !!!!");
  });
  // (It ends with the first signal, before the stop below begins.)

  // 10. With a version-1 collector the periodic loop.
  if (parts->apiVersion() == 1) {
    qlog::Debugf("Starting scanner automatically in sp1 mode");
    wg.Add(1);
    parts->startV1Scanner(flags.interval, wg);
  }

  // 11. Serve until the kill queue is closed.
  (void)kill->Receive();

  // The orderly stop.
  parts->killRun();
  monitorQuit.request_stop();
  watcherDone->Close();
  if (!wg.WaitFor(parts->stopLimit)) {
    qlog::Errorf("Scanner stop: the scan run or the load monitor did not end within %v; going down without them",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(parts->stopLimit));
  }
  if (parts->shutdown) parts->shutdown();
  qlog::Debugf("Scanner received kill. Going down !!!!");
  if (parts->stopDiagnostics) parts->stopDiagnostics();
  qlog::Infof("Scanner stopped");
  return kExitOK;
}

}  // namespace scanner::program
