#include "agent/startup/startup.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/register/register.h"
#include "agent/startup/flags.h"
#include "engine/recallpools/recallpools.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/discovery/discovery.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/native.h"
#include "platform/paths.h"
#include "platform/sharemode.h"
#include "platform/syserr.h"
#include "wire/diag/diag.h"
#include "wire/https/client.h"

namespace agent {
namespace {

constexpr const char* kLogFile = "agent.log";
constexpr int kDefaultRPCPort = 65300;
constexpr int kDefaultDiagPort = 6061;

// Status of the exits of start-up.
constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDiscovery = 32;

// The RPC server used when the RPC service's library is not part of the
// build: it answers the CONNECT and "/debug/rpc", without methods.
rpc::Server& OwnRPCServer() {
  static auto* server = new rpc::Server();
  return *server;
}

void ShutdownAgent(engine::ShutdownChan& shutdownChan) {
  qlog::Infof("Received signal, stopping agent\n");
  // From here on the RPC handlers refuse new jobs (they look at the channel).
  shutdownChan.Close();
}

// Lets the process run on its first `n` processors; more than it has
// changes nothing.
void LimitProcessors(int64_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (n >= CPU_COUNT(&set)) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  if (::sched_setaffinity(0, sizeof limited, &limited) != 0)
    qlog::Errorf("Cannot limit the process to %d processors: %v", n, platform::Errno(errno));
}

}  // namespace

errs::error InitClient() {
  auto [client, err] = https::Client::New(https::DefaultOptions());
  if (err) return err;
  engine::SetCertCommonName(client->CertCommonName());
  engine::SetAgentHTTPClient(std::move(client));
  return nullptr;
}

int Run(int argc, char** argv, const StartupHooks& hooks) {
  // 1. shutdownChan exists from the start (process-wide state).
  engine::ShutdownChan& shutdownChan = engine::ShutdownChannel();

  // 2. The log file.
  if (!daemonkit::StartLog(kLogFile, std::string(qlog::kUplAgent))) return kExitFailure;
  // The sandbox notice goes to standard error at once and into the log once
  // the configuration has set the log level.
  if (platform::InSandbox()) std::fprintf(stderr, "%s\n", platform::SandboxNotice().c_str());

  // 3. Two allocator arenas. A failure ends start-up with status 1 so that a
  // service manager does not take it for a clean stop.
  if (!daemonkit::SanitizerAllocator() && platform::malloc_set_malloc_arena_max(2) != 0) {
    qlog::Errorf("Error setting arena max\n");
    return kExitFailure;
  }

  // 4. The command line.
  {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string program = argc > 0 ? argv[0] : "quarnagents";
    std::string diag;
    engine::AgentFlags flags;
    const FlagOutcome outcome = ParseFlags(args, program, flags, diag);
    std::fputs(diag.c_str(), stderr);
    if (outcome == FlagOutcome::kHelp) return kExitOK;
    if (outcome == FlagOutcome::kBad) return kExitUsage;
    engine::Flags() = flags;
    if (hooks.checkFlags) {
      if (auto err = hooks.checkFlags()) {
        std::fprintf(stderr, "%s\n", err.Error().c_str());
        return kExitUsage;
      }
    }
    if (flags.maxprocs >= 1) LimitProcessors(flags.maxprocs);
  }
  SetRegistrationClock(&daemonkit::PauseClock());

  // 5. The HTTPS client (it logs its own failure lines).
  if (InitClient()) {
    qlog::Errorf("Error while setting the client parameters\n");
    return kExitFailure;
  }

  // 6-7. Discovery.
  std::shared_ptr<discovery::QuarnInfo> quarnInfo = daemonkit::DiscoverWithOneRetry();
  if (!quarnInfo) return kExitDiscovery;
  qlog::Infof("Quarn info from discovery %v\n", daemonkit::QuarnInfoValue(*quarnInfo));
  SetQuarnInfo(quarnInfo);

  // 8. The agent configuration (the fetch ends the process itself when it gives up).
  acfg::FetchOptions fetch;
  fetch.clock = &daemonkit::PauseClock();
  const acfg::AgtQuarnInfo conf = acfg::AgentCfgInit(AgentRestClient(), *quarnInfo, fetch);
  if (platform::InSandbox()) qlog::Infof("%s", platform::SandboxNotice());
  // "no" in any case, as the configuration push compares it.
  if (daemonkit::EqualFoldNo(conf.Asi.AgentsIsEnabled)) {
    qlog::Infof("Agent is disable by administrator. Shutting down.");
    return kExitOK;
  }

  if (hooks.applyPeerPolicy) {
    std::vector<std::string> configServers;
    {
      std::shared_lock lock(quarnInfo->mu);
      configServers = quarnInfo->ConfigServers;
    }
    hooks.applyPeerPolicy(conf, configServers);
  }

  // 9. The IPC file for the other daemons.
  errs::error ipcErr =
      hooks.checkAndUpdateIPCConf ? hooks.checkAndUpdateIPCConf(conf) : acfg::Writeconfigfile(conf);
  if (ipcErr) qlog::Debugf("Failed to update conf into ipc conf file, err: %v", ipcErr);

  // 10. The agent port in the firewall.
  engine::SetAgentPort(conf.Asi.AgtPort);
  OpenAgentPortIfNeeded(engine::AgentPort());

  // 11. The diagnostics listener, on loopback only: the profiling pages and
  // the RPC server's handler table.
  rpc::Server& server = hooks.rpcServer ? hooks.rpcServer() : OwnRPCServer();
  std::unique_ptr<diag::Listener> diagListener;
  {
    const std::string diagAddr = "127.0.0.1:" + std::to_string(daemonkit::PortFromEnv("QUARN_AGENT_DIAG_PORT", kDefaultDiagPort));
    if (auto err = diag::Listener::Start(diagAddr, {.program = "quarnagents", .rpc = &server}, &diagListener))
      qlog::Errorf("Diagnostics listener on %s stopped: %v", diagAddr, err);
    server.Serve();
  }

  // 12. The process-wide maps exist empty from the start (engine state, files
  // in use). 13. Recall pools, the steps and the dispatcher.
  engine::InitRecallDispatcher();
  if (hooks.installSteps) hooks.installSteps();
  if (hooks.startDispatcher) hooks.startDispatcher(shutdownChan, engine::WorkersWaitGroup());

  // 14. The Wirro event socket.
  if (hooks.startWirroSocket) hooks.startWirroSocket();

  // 15. The share-mode database.
  qlog::Infof("Samba database open status : %d", static_cast<int64_t>(sharemode::samba_db_open()));

  // 16. The RPC service. Its listener is open before the registration tells
  // the Quarn server where the agent is; it serves from threads of its own.
  if (hooks.setUpRPCServer) {
    if (auto err = hooks.setUpRPCServer()) qlog::Errorf("RPC service stopped: %v", err);
  } else {
    const std::string addr = ":" + std::to_string(daemonkit::PortFromEnv("QUARN_AGENT_RPC_PORT", kDefaultRPCPort));
    if (auto err = server.Listen(addr)) qlog::Errorf("RPC service stopped: %v", err);
  }

  // 17. Registration; on failure the background retry.
  if (RegisterWithVorn(engine::AgentPort())) StartRetryRegisterWithVorn();

  // 18. Wait for the first SIGINT or SIGTERM.
  daemonkit::CatchStopSignals();
  daemonkit::WaitForStopSignal();
  ShutdownAgent(shutdownChan);

  // 19. Every worker finishes its item in hand.
  engine::WorkersWaitGroup().Wait();
  // 20-21.
  if (hooks.closeIdleQueues) hooks.closeIdleQueues();
  engine::StopRecallDispatcher();
  return kExitOK;
}

}  // namespace agent
