// The agent's command line, parsed as Go's flag package parses it: "-name",
// "--name", "-name=value" or "-name value"; a boolean flag alone means true;
// parsing stops at the first argument that is not a flag ("-" alone, or
// after "--"); integers are 64-bit and read in Go's base-0 form ("010" is 8,
// "0x10" is 16, "1_000" is 1000).
#pragma once

#include <string>
#include <vector>

#include "engine/core/state.h"

namespace agent {

enum class FlagOutcome {
  kOk,    // flags set
  kHelp,  // -h or -help: usage printed, end with status 0
  kBad,   // unknown flag or bad value: message and usage printed, end with status 2
};

// Parses args (without the program name) into `flags`. Messages and the
// usage are appended to `diag` (what goes to standard error); `rest`
// receives the arguments after the flags.
FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program, engine::AgentFlags& flags,
                       std::string& diag, std::vector<std::string>* rest = nullptr);

// The usage text: "Usage of <program>:" and one entry per flag in name order.
std::string Usage(const std::string& program);

}  // namespace agent
