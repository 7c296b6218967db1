// quarnrecall: the on-access recall daemon. Start-up lives in startup/; here
// the program's hooks are tied to it.
#include <unistd.h>

#include <cstdio>

#include "recalld/startup/daemon.h"

int main(int argc, char** argv) {
  recalld::RecallHooks hooks;
  // The diagnostics listener shared by the programs joins as
  // hooks.startDiagnostics / hooks.stopDiagnostics; until then the RPC
  // server's own pages listen on the diagnostics address.
  const int status = recalld::Run(argc, argv, hooks);
  std::fflush(nullptr);
  // The janitor, the configuration watcher, the token refresher and the RPC
  // service run until the process ends: end without waiting for them.
  ::_exit(status);
}
