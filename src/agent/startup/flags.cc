/*
 * Binds the agent's worker counts, chunk size and modes to the fields of an engine::AgentFlags
 * through one table, so parsing and the usage text share the same names and defaults. ParseFlags
 * builds the table over the caller's struct, Usage over a throwaway one.
 */
#include "agent/startup/flags.h"

#include "foundation/goflag.h"

namespace agent {
namespace {

// The agent's options bound to `flags`.
goflag::FlagSet AgentFlagSet(const std::string& program, engine::AgentFlags& f) {
  goflag::FlagSet fs(program);
  fs.String("capabilities", &f.capabilities, "differentialScan,migration,dryRun", "The capabilites for the agent");
  fs.Int64("chunksize", &f.chunksize, 4096, "Size of one chunk (unit of upload to VORN (in kilobytes))");
  // 0 leaves the processor set alone: Run narrows it only for values of 1 or more.
  fs.Int64("maxprocs", &f.maxprocs, 0, "The number of cpu cores to run");
  fs.Int64("nchunk", &f.nchunk, 100, "The number of chunk workers to start");
  fs.Int64("nfile", &f.nfile, 50, "The number of file workers to start");
  fs.Int64("njob", &f.njob, 10, "The number of job workers to start");
  fs.Int64("nmirlfile", &f.nmirlfile, 25, "The number of mirl file workers to start");
  fs.Int64("nmirljob", &f.nmirljob, 5, "The number of mirl job workers to start");
  fs.Int64("nttl", &f.nttl, 2, "The number of ttl workers to start");
  fs.Bool("two-pass-migration", &f.two_pass_migration, false, "Two pass migration");
  return fs;
}

}  // namespace

std::string Usage(const std::string& program) {
  engine::AgentFlags scratch;
  return AgentFlagSet(program, scratch).Usage();
}

FlagOutcome ParseFlags(const std::vector<std::string>& args, const std::string& program, engine::AgentFlags& flags,
                       std::string& diag, std::vector<std::string>* rest) {
  goflag::FlagSet fs = AgentFlagSet(program, flags);
  switch (fs.Parse(args, diag)) {
    case goflag::Outcome::kHelp:
      return FlagOutcome::kHelp;
    case goflag::Outcome::kBad:
      return FlagOutcome::kBad;
    case goflag::Outcome::kOk:
      break;
  }
  // Reached only after a successful parse; for help or a bad flag `rest` keeps what it held.
  if (rest) *rest = fs.Args();
  return FlagOutcome::kOk;
}

}  // namespace agent
