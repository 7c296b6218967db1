// quarnutil: the verify-and-recover utility of cloud-backed volumes. The run
// flow lives in cli/, the drivers of its actions in drivers/; here they are
// tied together.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "util/cli/cli.h"
#include "util/drivers/drivers.h"
#include "wire/diag/diag.h"

int main(int argc, char** argv) {
  quarnutil::Hooks hooks;
  hooks.drivers = quarnutil::AllDrivers();
  // The diagnostics listener serves for the whole run, on loopback only
  // (127.0.0.1 and QUARNUTIL_DIAG_PORT, 6611 by default).
  std::unique_ptr<diag::Listener> diagListener;
  hooks.startDiagnostics = [&diagListener](const std::string& addr) {
    return diag::Listener::Start(addr, {.program = "quarnutil"}, &diagListener);
  };
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = quarnutil::Run(args, hooks);
  std::fflush(nullptr);
  // The logging layer's ZooKeeper watch threads run until the process ends:
  // end without waiting for them.
  ::_exit(status);
}
