// Inside the drivers: the steps every driver starts with.
#pragma once

#include <string>

#include "foundation/gofmt.h"
#include "util/config/config.h"

namespace quarnutil::driverdetail {

struct Volumes {
  std::string primaryMount;
  std::string cbvMount;
};

// The run options after their defaults.
struct RunOptions {
  int workers = 20;
  double loadAvg = 30;
  int64_t pauseMs = 0;
  bool restoreLostFiles = false;
};

// Refuses (logged) a "Worker" value below 0 or above kMaxWorkers.
bool CheckWorkers(const Config& config);
RunOptions Defaults(const Config& config);

// The primary volume's mount path; logged on failure.
bool PrimaryMount(const Config& config, std::string* mount);
// The CBV's mount path from the primary's tier marker; logged on failure.
bool CbvMount(const Config& config, std::string* mount);
// Decrypts the password into `config` and opens the database; logged on
// failure.
bool OpenDatabase(Config& config);
// All of the above in the common order.
bool CommonStart(Config& config, Volumes* v);

// `path` relative to `mount` ("" for the mount itself) when it is the mount
// or lies below it; false otherwise.
bool RelativeTo(const std::string& mount, const std::string& path, std::string* rel);

}  // namespace quarnutil::driverdetail

namespace quarnutil {
// "Parameters set for this run %+v ": the options with their Go field names.
gofmt::Value GoValue(const OptionsConfig& o);
}  // namespace quarnutil
