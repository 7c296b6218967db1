// quarnrecall: the on-access recall daemon. Start-up lives in startup/; here
// the program's hooks are tied to it.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "recalld/startup/daemon.h"
#include "wire/diag/diag.h"

int main(int argc, char** argv) {
  recalld::RecallHooks hooks;
  // The diagnostics listener the programs share, serving the RPC server's
  // pages too, on loopback only.
  std::unique_ptr<diag::Listener> diagListener;
  hooks.startDiagnostics = [&](const std::string& addr, rpc::Server& rpcServer) {
    return diag::Listener::Start(addr, {.program = "quarnrecall", .rpc = &rpcServer}, &diagListener);
  };
  hooks.stopDiagnostics = [&] {
    if (diagListener) diagListener->Stop();
  };
  const int status = recalld::Run(argc, argv, hooks);
  std::fflush(nullptr);
  // The janitor, the configuration watcher, the token refresher and the RPC
  // service run until the process ends: end without waiting for them.
  ::_exit(status);
}
