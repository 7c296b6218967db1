// The command line against Go's own flag package: for every argument list
// the oracle and ParseFlags must agree on the outcome, the values and every
// byte written to standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/startup/flags.h"
#include "util.h"

namespace {

// No expected results are written down, since the oracle supplies them; a new case is just one
// more list. The integers cover Go's base prefixes (010 is 8, 0x1F is 31, 0B101 is 5, 0o17 is 15),
// the places where an underscore may stand, and both ends of the 64-bit range with the first value
// beyond each.
const std::vector<std::vector<std::string>> kArgLists = {
    {},
    {"-njob", "3"},
    {"--njob=3"},
    {"-njob=010"},
    {"-njob=0x1F"},
    {"-njob=0B101"},
    {"-njob=0o17"},
    {"-njob=1_000"},
    {"-njob=_1"},
    {"-njob=1__0"},
    {"-njob=0x_1F"},
    {"-njob=1_"},
    {"-njob=-5"},
    {"-njob=+5"},
    {"-njob=9223372036854775807"},
    {"-njob=9223372036854775808"},
    {"-njob=-9223372036854775808"},
    {"-njob=-9223372036854775809"},
    {"-njob=99999999999999999999x"},
    {"-njob="},
    {"-njob=0"},
    {"-njob=00"},
    {"-njob=0x"},
    {"-njob=08"},
    {"-njob=1e3"},
    {"-nttl= 5"},
    {"-njob"},
    {"-njob", "-nfile"},
    {"-two-pass-migration"},
    {"-two-pass-migration=false"},
    {"--two-pass-migration=T"},
    {"-two-pass-migration=yes"},
    {"-two-pass-migration", "false"},
    {"-capabilities="},
    {"-capabilities", ""},
    {"--capabilities=a,b", "-chunksize=0X10"},
    {"-h"},
    {"-help"},
    {"--h"},
    {"-h=1"},
    {"-x"},
    {"---njob=1"},
    {"-=1"},
    {"-"},
    {"--", "-njob=1"},
    {"notflag", "-njob=1"},
    {"-njob=1", "-njob=2", "rest", "-x"},
    {"-maxprocs", "4", "-nmirljob=7", "-nmirlfile", "8", "-nchunk=9", "-nfile", "11"},
};

// The names and value types must match the oracle's JSON; the order of the keys does not matter to
// the comparison.
nlohmann::json Values(const engine::AgentFlags& f, const std::vector<std::string>& rest) {
  return {{"njob", f.njob},
          {"nfile", f.nfile},
          {"nchunk", f.nchunk},
          {"nmirljob", f.nmirljob},
          {"nmirlfile", f.nmirlfile},
          {"nttl", f.nttl},
          {"maxprocs", f.maxprocs},
          {"capabilities", f.capabilities},
          {"chunksize", f.chunksize},
          {"two_pass_migration", f.two_pass_migration},
          {"rest", rest}};
}

TEST(Flags, AgreeWithGosFlagPackage) {
  // The oracle is a program in the build tree, so QUARN_BUILD_DIR must be set for this test.
  const std::string oracle = std::string(std::getenv("QUARN_BUILD_DIR")) + "/go/agent_flagoracle";
  for (const auto& args : kArgLists) {
    std::string shown;
    // Brackets keep empty arguments visible in a failure: "-capabilities" followed by an empty
    // argument shows as "[-capabilities] []".
    for (const auto& a : args) shown += "[" + a + "] ";
    std::vector<std::string> argv{oracle};
    argv.insert(argv.end(), args.begin(), args.end());
    const agenttest::RunResult go = agenttest::RunToEnd(argv);
    ASSERT_NE(go.status, -1) << "oracle did not run";

    // New for every list, so values left by an earlier list cannot pass for defaults.
    engine::AgentFlags flags;
    std::string diag;
    std::vector<std::string> rest;
    const agent::FlagOutcome outcome = agent::ParseFlags(args, "quarnagents", flags, diag, &rest);
    // Go's package exits with 2 on a bad command line and with 0 on a help request, so success and
    // help share a status here.
    const int status = outcome == agent::FlagOutcome::kBad ? 2 : 0;
    EXPECT_EQ(status, go.status) << shown;
    EXPECT_EQ(diag, go.err) << shown;
    if (outcome == agent::FlagOutcome::kOk && go.status == 0 && !go.out.empty())
      EXPECT_EQ(Values(flags, rest), nlohmann::json::parse(go.out)) << shown;
    // Output tells the two zero statuses apart: the oracle prints its values on success and
    // nothing on standard output for help.
    EXPECT_EQ(outcome == agent::FlagOutcome::kHelp, go.status == 0 && go.out.empty()) << shown;
  }
}

}  // namespace
