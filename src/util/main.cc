// quarnutil: the verify-and-recover utility of cloud-backed volumes. The run
// flow lives in cli/; here the program's drivers and its diagnostics
// listener are tied to it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "util/cli/cli.h"

int main(int argc, char** argv) {
  quarnutil::Hooks hooks;
  // The verify and repair drivers join here as they are built. The
  // diagnostics listener shared by the programs joins as
  // hooks.startDiagnostics (its address: 127.0.0.1 and QUARNUTIL_DIAG_PORT,
  // 6611 by default).
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = quarnutil::Run(args, hooks);
  std::fflush(nullptr);
  // The logging layer's ZooKeeper watch threads run until the process ends:
  // end without waiting for them.
  ::_exit(status);
}
