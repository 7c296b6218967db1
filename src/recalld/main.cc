// quarnrecall: the on-access recall daemon. Start-up lives in startup/; here
// the program's hooks are tied to it.
#include <unistd.h>

#include <cstdio>

#include "recalld/startup/daemon.h"

int main(int argc, char** argv) {
  recalld::RecallHooks hooks;
  // HOOK(diagnostics): the diagnostics listener the programs share is not
  // part of the build yet. Once it is, set hooks.startDiagnostics (start it
  // on the address given, serving the RPC server's pages too) and
  // hooks.stopDiagnostics (shut it down). Until then the RPC server's own
  // pages listen on the diagnostics address, on loopback only.
  const int status = recalld::Run(argc, argv, hooks);
  std::fflush(nullptr);
  // The janitor, the configuration watcher, the token refresher and the RPC
  // service run until the process ends: end without waiting for them.
  ::_exit(status);
}
