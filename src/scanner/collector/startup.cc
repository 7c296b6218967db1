// The client's start-up: the TLS client, discovery, configuration, token,
// API version, the configuration watcher and the registrations.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/acfg/acfg.h"
#include "foundation/daemonkit/daemonkit.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/collector/internal.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace scanner::collector {
namespace {

constexpr int kExitDiscovery = 32;
constexpr int kDiscoverTries = 3;
constexpr std::chrono::seconds kDiscoverPause(300);

[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

qjwtclient::TokenVar& Token() {
  static auto* t = new qjwtclient::TokenVar();
  return *t;
}

// The configuration fetch and the token client take the client in this form;
// made once and kept (the token refresher holds it).
discovery::RestClient& Rest() {
  static auto* rest = new https::RestAdapter(State().Client());
  return *rest;
}

std::mutex& WatcherMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::unique_ptr<acfg::ConfigWatcher>& Watcher() {
  static auto* w = new std::unique_ptr<acfg::ConfigWatcher>();
  return *w;
}

std::string CertName() {
  std::lock_guard lk(State().mu);
  return State().certName;
}

}  // namespace

errs::error InitClient() { return InitClient(kCallTimeout); }

errs::error InitClient(std::chrono::milliseconds callTimeout) {
  https::ClientOptions opts = https::DefaultOptions();
  opts.request_timeout = callTimeout;
  auto [client, err] = https::Client::New(opts);
  if (err) return err;
  Package& p = State();
  std::lock_guard lk(p.mu);
  p.certName = client->CertCommonName();
  p.client = std::move(client);
  p.token = [] { return Token().Get(); };
  return nullptr;
}

std::pair<ServerMetadataJSON, errs::error> RegisterResource(const vfs::ResourceData& res) {
  ServerMetadataJSON body;
  body.Name = res.Cn;
  body.Host = CertName();
  body.Port = acfg::GetAgtPort();
  body.FDN = res.Fdn;
  body.IsCluster = res.Cn != discovery::GetServerName();
  body.IsServer = false;
  if (APIVersion() < 2) return {body, nullptr};
  return {body, RegisterServer(body)};
}

namespace {
std::mutex& ConfigServersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& ConfigServersFound() {
  static std::vector<std::string> hosts;
  return hosts;
}
}  // namespace

std::vector<std::string> ConfigServers() {
  std::lock_guard lk(ConfigServersMu());
  return ConfigServersFound();
}

errs::error ConnectCollector(const discovery::QuarnInfo& quarnInfo, acfg::ConfigCallback callback,
                             std::shared_ptr<acfg::DoneQueue> watcherDone) {
  {
    std::lock_guard lk(ConfigServersMu());
    ConfigServersFound() = quarnInfo.ConfigServers;
  }
  // 3. The agent configuration (the fetch ends the process when it gives up).
  acfg::FetchOptions fetch;
  fetch.clock = &daemonkit::PauseClock();
  const acfg::AgtQuarnInfo conf = acfg::AgentCfgInit(Rest(), quarnInfo, fetch);
  if (conf.Asi.AgentsIsEnabled == "no") {
    qlog::Infof("Agent is disable by administrator. Shutting down.");
    EndProcess(0);
  }

  // 4. The token.
  const std::string serverName = discovery::GetServerName();
  qjwtclient::ConnInfo conn;
  conn.Client = &Rest();
  conn.Ip = acfg::AuthServerAddress();
  conn.Hostname = serverName;
  if (errs::error err = qjwtclient::GetMyToken(Token(), conn)) {
    qlog::Errorf("Error while getting token from server %v\n", conn.Ip);
    return err;
  }

  // 5. The API version: 2, else 1.
  errs::error alive = IsAlive();
  qlog::Infof("IsAlive: %v\n", alive);
  if (UnsuccessfulStatus(alive) != 0) {
    SetAPIVersion(1);
    alive = IsAlive();
    if (UnsuccessfulStatus(alive) != 0) {
      qlog::Errorf("Error while trying to connect to Quarn server: %v\n", alive);
      SetAPIVersion(2);
      return alive;
    }
  }
  qlog::Infof("CurrentAPIVersion: %v\n", int(APIVersion()));

  // 6. The configuration watcher (the callback only with version 2); it
  // follows the file for the life of the process.
  auto [watcher, werr] = acfg::UpdateConfigRoutine(APIVersion() == 1 ? acfg::ConfigCallback() : callback,
                                                   std::move(watcherDone));
  if (werr) {
    qlog::Errorf("Error initializing configuration update routine");
    return werr;
  }
  {
    // One watcher for the process: a later start-up attempt replaces the
    // one an earlier, failed attempt left running, so that no change of the
    // file is applied twice.
    std::lock_guard lk(WatcherMu());
    Watcher() = std::move(watcher);
  }

  // 7. Registration of the server and its cluster resources (version 2).
  if (APIVersion() >= 2) {
    ServerMetadataJSON self;
    self.Name = serverName;
    self.Host = CertName();
    self.Port = conf.Asi.AgtPort;
    {
      std::shared_lock lk(quarnInfo.mu);
      self.FDN = quarnInfo.Fdn;
    }
    self.IsCluster = false;
    self.IsServer = true;
    if (errs::error err = RegisterServer(self)) {
      qlog::Errorf("Error while registering scanner resource %+v to Quarn server: %v\n", self, err);
      return err;
    }
    std::vector<vfs::ResourceData> resources;
    if (vfs::GetResourcesToRegister(resources, false) != 0) qlog::Infof("No cluster resources found to register\n");
    qlog::Infof("Resources to register = %v\n", resources);
    for (const auto& res : resources) {
      auto [body, err] = RegisterResource(res);
      if (err) {
        qlog::Errorf("Error while registering scanner resource %+v to Quarn server: %v\n", body, err);
        return err;
      }
      qlog::Infof("Registered server : %v\n", body);
    }
  }
  qlog::Infof("Discovered Quarn information from Telvix: server : %v\n", State().Host());
  return nullptr;
}

errs::error DiscoverVorn(const std::string& cfgServer, acfg::ConfigCallback callback,
                         std::shared_ptr<acfg::DoneQueue> watcherDone) {
  if (!State().Client()) {
    if (errs::error err = InitClient()) {
      qlog::Errorf("Error while setting the client parameters, error = %s\n", err);
      return err;
    }
  }
  // The directory names the configuration servers; a given one is not
  // looked up there (start-up passes none).
  std::shared_ptr<discovery::QuarnInfo> info;
  if (cfgServer.empty()) {
    info = daemonkit::DiscoverWithOneRetry();
    if (!info) {
      EndProcess(kExitDiscovery);
    }
  } else {
    info = std::make_shared<discovery::QuarnInfo>();
    info->ConfigServers = {cfgServer};
  }
  qlog::Infof("Quarn info from discovery %v\n", daemonkit::QuarnInfoValue(*info));
  return ConnectCollector(*info, std::move(callback), std::move(watcherDone));
}

void StopConfigWatcher() {
  std::unique_ptr<acfg::ConfigWatcher> w;
  {
    std::lock_guard lk(WatcherMu());
    w = std::move(Watcher());
  }
  w.reset();  // ends it and waits for it
}

errs::error DiscoverVornWithRetry(const std::string& cfgServer, acfg::ConfigCallback callback,
                                  std::shared_ptr<acfg::DoneQueue> watcherDone) {
  errs::error err;
  for (int i = 0; i < kDiscoverTries; ++i) {
    err = DiscoverVorn(cfgServer, callback, watcherDone);
    if (!err) return nullptr;
    qlog::LogFields{"VESK-SCANNER", "INIT", nullptr}.Errorf(
        "Unable to register with Quarn server, going to sleep for %d seconds.", int(kDiscoverPause.count()));
    daemonkit::PauseClock().SleepFor(kDiscoverPause);
  }
  return err;
}

}  // namespace scanner::collector
