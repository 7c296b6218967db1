/*
 * Turns the command line into the four pool sizes and refuses any that is out of range, so the
 * service can narrow them to int without loss.
 */
#include "recalld/startup/flags.h"

#include "foundation/gofmt.h"

namespace recalld {

goflag::Outcome ParseFlags(const std::vector<std::string>& args, const std::string& program, RecallFlags& f,
                           std::string& diag) {
  goflag::FlagSet fs(program);
  fs.Int64("ndownload", &f.ndownload, 20, "The number of download workers to start");
  fs.Int64("npriority", &f.npriority, 30, "The number of priority download workers to start");
  fs.Int64("nwrite", &f.nwrite, 10, "The number of write workers to start");
  fs.Int64("nmisc", &f.nmisc, 30, "The number of miscellaneous workers to start");
  const goflag::Outcome outcome = fs.Parse(args, diag);
  // Help and syntax errors leave before the range check, with the parser's own outcome.
  if (outcome != goflag::Outcome::kOk) return outcome;
  const std::pair<const char*, int64_t> counts[] = {
      {"ndownload", f.ndownload}, {"npriority", f.npriority}, {"nwrite", f.nwrite}, {"nmisc", f.nmisc}};
  for (const auto& [name, n] : counts) {
    // The first bad count ends the check: "-nwrite 0 -nmisc 5000" reports only nwrite, followed by
    // the usage text.
    if (n < 1 || n > kMaxPoolWorkers) {
      diag += gofmt::Sprintf("invalid value \"%d\" for flag -%s: the number of workers must be 1 to %d\n", n, name,
                             kMaxPoolWorkers);
      diag += fs.Usage();
      return goflag::Outcome::kBad;
    }
  }
  return outcome;
}

}  // namespace recalld
