// The per-file request of a migrate run as the walk queues it, for the tests,
// the crash helper and the benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/items.h"

namespace migtest {

inline engine::WorkRequest MigrateRequest(const std::string& path, const std::string& primary,
                                       const std::string& secondary, engine::StatusRef status, uint64_t run,
                                       const std::string& volume = "PRIM") {
  engine::WorkRequest req;
  req.VolName = volume;
  req.TierId = 1;
  req.RunId = run;
  req.Path = path;
  req.Primary = primary;
  req.Secondary = secondary;
  req.RunStatus = std::move(status);
  req.AuxillaryInfo.PolicyType = engine::policyMigrate;
  req.AuxillaryInfo.Primary = volume;
  return req;
}

}  // namespace migtest
