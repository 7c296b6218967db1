// The service "Handler" on the process's RPC server: registration of the
// methods, the listener on 65300 and the seams.
#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/rpcsvc/internal.h"
#include "agent/rpcsvc/service.h"
#include "engine/stub/stub.h"
#include "foundation/qlog.h"

namespace agent {

// Builds one RPC server for the process, puts the service's methods on it and starts it listening.
// The server is created by whichever of AgentRPCServer and setUpRPCServer is called first; the
// registration outcome is stored beside it, so that a failure surfaces when the service is
// started. StartHandlerService then binds, publishes the bound port and serves, in that order. The
// hooks and the port are shared state, each behind its own mutex.
errs::error RunCommandCapture(const std::vector<std::string>& argv, std::string* out);  // config.cc

namespace {

constexpr const char* kService = "Handler";
constexpr const char* kDefaultPort = "65300";
constexpr const char* kPortEnv = "QUARN_AGENT_RPC_PORT";

std::mutex g_hooks_mu;
ServiceHooks g_hooks;  // GUARDED_BY(g_hooks_mu)

std::mutex g_port_mu;
uint16_t g_port = 0;  // GUARDED_BY(g_port_mu)

// Arg and Reply are deduced from the handler's signature, so the registered types cannot drift
// from the function's.
template <class Arg, class Reply>
errs::error Add(rpc::Server& srv, const char* name, errs::error (*fn)(const Arg&, Reply*)) {
  return srv.Register<Arg, Reply>(kService, name, std::function<errs::error(const Arg&, Reply*)>(fn));
}

}  // namespace

// Copies under the lock and fills the gaps in the copy, so g_hooks keeps its empty fields and
// callers run a hook without holding this lock.
ServiceHooks Hooks() {
  ServiceHooks h;
  {
    std::lock_guard lock(g_hooks_mu);
    h = g_hooks;
  }
  if (!h.removeCBVAttributesForDelete) {
    h.removeCBVAttributesForDelete = [](const std::string& volume) { engine::RemoveCBVAttributesForDelete(volume); };
  }
  if (!h.runCommand) {
    h.runCommand = [](const std::vector<std::string>& argv) {
      std::string out;
      errs::error err = RunCommandCapture(argv, &out);
      return std::pair<errs::error, std::string>{err, out};
    };
  }
  return h;
}

void SetServiceHooks(ServiceHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

errs::error RegisterHandlers(rpc::Server& srv) {
  // The braced list runs every Add, in order, before the loop looks at a result: a failure of the
  // second does not stop the third, and the first error is the one returned.
  for (errs::error err : {
           Add(srv, "RunPolicyHandler", &RunPolicyHandler),
           Add(srv, "StopRunHandler", &StopRunHandler),
           Add(srv, "RunStatusHandler", &RunStatusHandler),
           Add(srv, "Collector", &Collector),
           Add(srv, "CBVAttributeRemoveHandler", &CBVAttributeRemoveHandler),
           Add(srv, "ListVolumeHandler", &ListVolumeHandler),
           Add(srv, "UpdateAgentConfig", &UpdateAgentConfig),
           Add(srv, "TierHandler", &TierHandler),
           Add(srv, "FileStatusHandler", &FileStatusHandler),
           Add(srv, "FileStatusHandlerSplit", &FileStatusHandlerSplit),
           Add(srv, "MirlToQuarnMigrationHandler", &MirlToQuarnMigrationHandler),
       }) {
    if (err) return err;
  }
  return nullptr;
}

namespace {

// The process's server and the outcome of registering the service on it.
struct ProcessServer {
  rpc::Server* srv;
  errs::error registration;
};

ProcessServer& Process() {
  // Lives to the end of the process: the service is not stopped at shutdown.
  static ProcessServer p = [] {
    auto* s = new rpc::Server();
    // Set before the server is handed out, so no listener can start without the admission check.
    s->SetPeerAdmission(&AdmitPeer);
    errs::error err = RegisterHandlers(*s);
    return ProcessServer{s, err};
  }();
  return p;
}

}  // namespace

rpc::Server& AgentRPCServer() { return *Process().srv; }

errs::error setUpRPCServer() {
  std::string port = kDefaultPort;
  // An empty variable counts as unset and leaves 65300.
  if (const char* env = std::getenv(kPortEnv); env && *env) port = env;
  ProcessServer& p = Process();
  return StartHandlerService(*p.srv, p.registration, port);
}

errs::error StartHandlerService(rpc::Server& srv, const errs::error& registration, const std::string& port) {
  if (registration) {
    // Without its methods the service is not started at all.
    qlog::Error("Unable to register handler to rpc server.");
    qlog::Debugf("Registration error: %v", registration);
    return registration;
  }
  uint16_t bound = 0;
  if (errs::error err = srv.Listen(":" + port, &bound)) {
    qlog::Info("Listening errors ", err);
    return err;
  }
  {
    std::lock_guard lock(g_port_mu);
    // Stores what Listen reported, not the text asked for: with port 0 the two differ.
    g_port = bound;
  }
  qlog::Infof("Starting RPC server in port no %d", bound);
  srv.Serve();
  return nullptr;
}

uint16_t RPCServerPort() {
  std::lock_guard lock(g_port_mu);
  return g_port;
}

}  // namespace agent
