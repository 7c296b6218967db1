// Runs a host tool (the service manager, the firewall tool, the process
// table) and collects its standard output.
//
// The program is started from an argument vector, never through a shell;
// argv[0] is its path (no search of PATH). Standard input comes from
// /dev/null and standard error is dropped. The child runs in a process group
// of its own; when it outlives the time limit or writes more than the output
// limit, the whole group is killed. The child is always reaped before
// RunCommand returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace platform {

struct CommandLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  size_t max_output = 1 << 20;  // bytes of standard output kept at most
};

struct CommandResult {
  // Empty when the tool ended with status 0; otherwise Go's texts:
  // "exit status N", "signal: killed" (also after the time or output limit),
  // "signal: <name>", "fork/exec P: <reason>".
  errs::error err;
  std::string output;   // standard output (up to the limit)
  bool exited = false;  // the tool ran and ended by itself with an exit status
  bool timed_out = false;
};

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandLimits& limits = {});

}  // namespace platform
