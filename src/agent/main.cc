// quarnagents: the tiering agent. Start-up lives in startup/; here the
// libraries of the program are tied together.
#include <unistd.h>

#include <cstdio>

#include "agent/startup/startup.h"

int main(int argc, char** argv) {
  agent::StartupHooks hooks;
  const int status = agent::Run(argc, argv, hooks);
  std::fflush(nullptr);
  ::_exit(status);
}
