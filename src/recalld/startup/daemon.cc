#include "recalld/startup/daemon.h"

#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/acfg/acfg.h"
#include "foundation/acfg/configwatch.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/native.h"
#include "platform/paths.h"
#include "recalld/core/runtime.h"
#include "recalld/startup/flags.h"
#include "recalld/startup/service.h"
#include "recalld/throttle/throttle.h"
#include "storage/vfs/vfs.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"
#include "wire/rpc/peers.h"

namespace recalld {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDiscovery = 32;
constexpr std::chrono::seconds kRequestTimeout(180);

// The access token of the process, kept current by the token client's refresher.
qjwtclient::TokenVar& Token() {
  static auto* token = new qjwtclient::TokenVar();
  return *token;
}

// The daemon's HTTPS client: the CA folder, the server's certificate and key,
// TLS 1.2-1.3, no proxy, 180 s per request.
std::pair<std::shared_ptr<https::Client>, errs::error> InitClient() {
  https::ClientOptions opts = https::DefaultOptions();
  opts.request_timeout = kRequestTimeout;
  return https::Client::New(opts);
}

}  // namespace

int Run(int argc, char** argv, const RecallHooks& hooks) {
  // 1-2. The log file and logging.
  if (!daemonkit::StartLog(kLogFileName, kComponent)) return kExitFailure;
  if (platform::InSandbox()) std::fprintf(stderr, "%s\n", platform::SandboxNotice().c_str());

  // 3. Two allocator arenas.
  if (!daemonkit::SanitizerAllocator()) {
    if (const int rc = platform::malloc_set_malloc_arena_max(2); rc != 0) {
      qlog::Errorf("Error setting arena max with error. Err: %v", rc);
      return kExitFailure;
    }
  }

  // 4. The command line.
  RecallFlags flags;
  {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string diag;
    const goflag::Outcome outcome = ParseFlags(args, argc > 0 ? argv[0] : "quarnrecall", flags, diag);
    std::fputs(diag.c_str(), stderr);
    if (outcome == goflag::Outcome::kHelp) return kExitOK;
    if (outcome == goflag::Outcome::kBad) return kExitUsage;
  }

  // 5. The HTTPS client. Without it the configuration cannot be fetched: end here.
  auto [client, cerr] = InitClient();
  if (cerr) {
    qlog::Errorf("Error while setting the client parameters");
    return kExitFailure;
  }
  // Made once; the token refresher keeps a pointer to it for the process.
  auto* rest = new https::RestAdapter(client);

  // 6. Discovery.
  std::shared_ptr<discovery::QuarnInfo> quarnInfo = daemonkit::DiscoverWithOneRetry();
  if (!quarnInfo) return kExitDiscovery;
  qlog::Infof("Quarn info from discovery %v", daemonkit::QuarnInfoValue(*quarnInfo));

  // 7. The agent configuration (the fetch ends the process itself when it gives up).
  acfg::FetchOptions fetch;
  fetch.clock = &daemonkit::PauseClock();
  const acfg::AgtQuarnInfo conf = acfg::AgentCfgInit(*rest, *quarnInfo, fetch);
  if (platform::InSandbox()) qlog::Infof("%s", platform::SandboxNotice());
  if (conf.Asi.AgentsIsEnabled == "no") {
    qlog::Infof("Agent is disable by administrator. Shutting down.");
    return kExitOK;
  }
  {
    std::vector<std::string> configServers;
    {
      std::shared_lock lock(quarnInfo->mu);
      configServers = quarnInfo->ConfigServers;
    }
    rpc::SetPeerConfigServers(std::move(configServers));
    rpc::ApplyPeerPolicy(conf);
  }

  auto rt = NewRuntime();
  rt->client = client;
  rt->token = [] { return Token().Get(); };
  // Lives to the end of the process: the RPC service, the janitor and the
  // reader are not stopped (Start stops the pools and the listener).
  auto* service = new Service(rt, flags);

  // 8. The diagnostics listener, on loopback only.
  const std::string diagAddr =
      "127.0.0.1:" + std::to_string(daemonkit::PortFromEnv(kDiagPortEnv, kDefaultDiagPort));
  if (hooks.startDiagnostics) {
    if (errs::error err = hooks.startDiagnostics(diagAddr, service->RPC()))
      qlog::Errorf("Diagnostics listener on %s stopped: %v", diagAddr, err);
  } else if (errs::error err = service->RPC().Listen(diagAddr)) {
    qlog::Errorf("Diagnostics listener on %s stopped: %v", diagAddr, err);
  }

  // 9. The token.
  qjwtclient::ConnInfo conn;
  conn.Client = rest;
  conn.Ip = acfg::AuthServerAddress();
  conn.Hostname = vfs::GetServerName();
  if (errs::error err = qjwtclient::GetMyToken(Token(), conn)) {
    qlog::Errorf("Error while getting token from server %s %v", conn.Ip, err);
    return kExitFailure;
  }

  // 10. The throttle; ThrottleFini on every way out from here.
  ThrottleDeps deps;
  deps.clock = &daemonkit::PauseClock();
  deps.reportPool = [rt] { return rt->pools.Recall; };
  deps.report = [rt](uint64_t total, uint64_t rejected) {
    return ThrottleReport({rt->client, acfg::PolicyServerAddress(), rt->Token()}, total, rejected);
  };
  auto* throttle = new Throttle(deps);
  throttle->ThrottleInit(&conf);
  rt->throttleAllow = [throttle] { return throttle->ThrottleAllow(); };

  // 11. The configuration watcher: new throttle settings, and the servers it
  // names admitted to the RPC service.
  auto done = std::make_shared<acfg::DoneQueue>();
  auto [watcher, werr] = acfg::UpdateConfigRoutine(
      [throttle](const acfg::AgtQuarnInfo& oldConfig, const acfg::AgtQuarnInfo& newConfig) {
        throttle->UpdateThrottleiCfg(oldConfig, newConfig);
        rpc::ApplyPeerPolicy(newConfig);
      },
      done);
  if (werr) {
    qlog::Errorf("Error initializing configuration update routine %v", werr);
    throttle->ThrottleFini();
    return kExitFailure;
  }
  (void)watcher.release();  // follows the file for the life of the process

  // 12. Serve until SIGINT or SIGTERM.
  ServiceOptions sopts;
  sopts.rpcAddr = ":" + std::to_string(daemonkit::PortFromEnv(kRPCPortEnv, kDefaultRPCPort, /*allowZero=*/true));
  if (errs::error err = service->Start(done, sopts)) qlog::Errorf("%v", err);
  if (hooks.stopDiagnostics) hooks.stopDiagnostics();
  throttle->ThrottleFini();
  qlog::Infof("Recall agent stopped");
  return kExitOK;
}

}  // namespace recalld
