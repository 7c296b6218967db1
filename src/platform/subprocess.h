// Runs a host tool (the service manager, the firewall tool, the lockbox tool,
// the Wirro console, the process table) and collects its standard output.
//
// The program is started from an argument vector, never through a shell;
// argv[0] is its path, or a name looked up in PATH when asked for. Standard
// input is empty (or a short text given by the caller) and standard error is
// dropped unless the caller keeps it. The child runs in a process group of its own; when it outlives the
// time limit or writes more than the output limit, the whole group is killed.
// The child is always reaped before RunCommand returns.
//
// The output may hold a secret (the lockbox tool prints a password): every
// buffer it passes through on its way to the result is wiped before it is
// freed; the result's own bytes are the caller's to wipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace platform {

struct CommandOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  size_t max_output = 1 << 20;  // bytes of standard output kept at most
  // Standard input: written at once and then closed (a tool that does not
  // read it is not waited for); meant for a few bytes. Empty: /dev/null.
  std::string input = {};
  bool search_path = false;  // look argv[0] up in PATH
  bool keep_stderr = false;  // collect standard error too (same limit), else drop it
  // A stop request ends the tool like the time limit (its group is killed).
  std::stop_token stop = {};
};

struct CommandResult {
  // Empty when the tool ended with status 0; otherwise Go's texts:
  // "exit status N", "signal: killed" (also after the time or output limit),
  // "signal: <name>", "fork/exec P: <reason>".
  errs::error err;
  std::string output;     // standard output (up to the limit)
  std::string error_output;  // standard error, when kept (up to the limit)
  bool started = false;   // the tool could be started
  bool exited = false;    // it ended by itself with an exit status
  bool timed_out = false;  // stopped at the time limit
  bool truncated = false;  // stopped for writing more than the output limit
  bool stopped = false;    // stopped because the caller's stop was requested
};

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

}  // namespace platform
