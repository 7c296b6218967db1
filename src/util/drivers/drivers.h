// The drivers of quarnutil's actions: each finds the tier's volumes, opens
// the metadata database with the decrypted password, finds where its walk
// starts, runs it on a worker pool and tears everything down. Each returns 0
// when its walk ran to its end and 1 when it could not start or could not
// visit all of its tree (the reasons are in the utility's log).
//
//   quarnutil::Hooks hooks;
//   hooks.drivers = quarnutil::AllDrivers();
//
// Options of the configuration: "Worker" (0 means 20; a negative value or
// one above kMaxWorkers is refused), "LoadAvg" (0 means 30), "Sleep" (ms
// before each task), "RestoreLostFiles" (exactly "yes").
#pragma once

#include <string>

#include "util/cli/cli.h"
#include "util/config/config.h"

namespace quarnutil {

inline constexpr int64_t kDefaultWorkers = 20;
inline constexpr int64_t kMaxWorkers = 1000;
inline constexpr double kDefaultLoadAvg = 30;

// "--recover-volume", "--verify-volume": from the volume's root folder.
int GenerateQuarnSecondary(Config& config, bool quarncheck);
int VerifyQuarnSecondary(Config& config, bool quarncheck);
// "--recover-directory", "--verify-directory": from `dir`, the primary
// volume's mount path or a folder below it.
int GenerateQuarnSecondaryDirectory(Config& config, const std::string& dir, bool quarncheck);
int VerifyQuarnSecondaryDirectory(Config& config, const std::string& dir, bool quarncheck);
// "--recover-files": the folders of a verify report, each without descent.
int RestoreFiles(Config& config, const std::string& report, bool quarncheck);
// "--recover-primary": the folders of the primary volume get their
// signatures back from the database, their times kept.
int VerifyPrimaryVol(Config& config);
// "--verify-cbvsig": the folders of the stubs without a signature below
// `dir` (the CBV mount path, or a folder below it; "" for the mount path).
int FileWalkAttrib(Config& config, const std::string& dir);

// Every driver above, for the run flow.
Drivers AllDrivers();

}  // namespace quarnutil
