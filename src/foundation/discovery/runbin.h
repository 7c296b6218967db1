// Runs a helper program (the lockbox tool) and takes one line of its output.
//
// The program is started from an argument vector (no shell), with standard
// input from /dev/null, in its own process group. Its output is bounded in
// size and in time: past the limit the whole group is killed. The child is
// always reaped before RunBin returns, and the output read is wiped from
// every buffer but the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace discovery {

struct RunLimits {
  std::chrono::milliseconds Timeout = std::chrono::seconds(30);
  size_t MaxOutput = 1 << 20;     // bytes read at most
  size_t MaxLine = 64 * 1024;     // longest line accepted
};

// With an empty prefix the result is the first output line (line end
// removed). With a prefix, the first line that begins with it gives the rest
// of that line from its first "." on. No such line: "String not found".
std::pair<errs::error, std::string> RunBin(std::string_view prefix, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const RunLimits& limits = {});
// The same, with the line written into the caller's `result`, so that a
// secret (the bind password) lives in one buffer the caller wipes.
errs::error RunBinInto(std::string_view prefix, const std::string& program, const std::vector<std::string>& args,
                       const RunLimits& limits, std::string& result);

}  // namespace discovery
