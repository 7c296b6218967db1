// quarnrecall's command line, parsed as Go's flag package parses it (see
// foundation/goflag.h): the numbers of workers of its four pools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/goflag.h"

namespace recalld {

struct RecallFlags {
  int64_t ndownload = 20;  // "Recall"
  int64_t npriority = 30;  // "PriorityFileRecall"
  int64_t nwrite = 10;     // "ChunkWrite"
  int64_t nmisc = 30;      // "MiscWorker"
};

// The most workers one pool may be given.
inline constexpr int64_t kMaxPoolWorkers = 4096;

// Parses args (without the program name). Messages and the usage are
// appended to `diag` (what goes to standard error). A number of workers
// outside 1..kMaxPoolWorkers is refused as a bad flag (a pool without
// workers would hold every recall forever).
goflag::Outcome ParseFlags(const std::vector<std::string>& args, const std::string& program, RecallFlags& flags,
                           std::string& diag);

}  // namespace recalld
