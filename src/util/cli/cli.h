// The command line and run flow of quarnutil: one action per run, named by
// the first argument, with its own options (Go's flag syntax); the checks
// made before a driver runs, the terminal lines, the utility's log file,
// the verify report and the exit status.
//
//   quarnutil::Hooks hooks;
//   hooks.drivers.VerifyQuarnSecondary = [](quarnutil::Config& c, bool check) { ... return 0; };
//   hooks.startDiagnostics = [](const std::string& addr) { ... };
//   return quarnutil::Run(args, hooks);      // args without the program name
//
// Settings:
//   QUARNUTIL_DIAG_PORT   port of the diagnostics listener (default 6611),
//                         always on loopback
//   QUARNUTIL_KEY_FILE    the password cipher's key file (see config/cipher.h)
//   QUARN_SANDBOX_ROOT    the fixed paths (log file, report folders, default
//                         key file) resolve below this folder
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "util/config/config.h"
#include "util/engine/affected.h"  // affectedCount(), printed in the "Done" lines

namespace quarnutil {

// The drivers of the actions; each returns 0 when its walk ran and 1 when it
// could not start or failed. A driver that is not set makes its action fail
// with a log line.
struct Drivers {
  std::function<int(Config&, bool quarncheck)> GenerateQuarnSecondary;                  // --recover-volume
  std::function<int(Config&, bool quarncheck)> VerifyQuarnSecondary;                    // --verify-volume
  std::function<int(Config&, const std::string& dir, bool quarncheck)> GenerateQuarnSecondaryDirectory;
  std::function<int(Config&, const std::string& dir, bool quarncheck)> VerifyQuarnSecondaryDirectory;
  std::function<int(Config&, const std::string& report, bool quarncheck)> RestoreFiles;  // --recover-files
  std::function<int(Config&)> VerifyPrimaryVol;                                         // --recover-primary
  std::function<int(Config&, const std::string& dir)> FileWalkAttrib;                   // --verify-cbvsig
};

struct Hooks {
  Drivers drivers;
  // Starts the diagnostics listener on `addr` ("127.0.0.1:<port>") for the
  // life of the process; its error is logged and the run goes on. Not set:
  // no listener.
  std::function<errs::error(const std::string& addr)> startDiagnostics;
};

inline constexpr const char* kVersionLine = "quarnutil version 1.0";
inline constexpr const char* kLogFile = "/var/opt/halvern/log/quarnagent/quarnutil.log";
inline constexpr const char* kReportDir = "/var/opt/halvern/log/quarnagent/";
inline constexpr const char* kCbvsigReportDir = "/var/opt/halvern/log/quarn/";
inline constexpr const char* kDiagPortEnv = "QUARNUTIL_DIAG_PORT";
inline constexpr int kDefaultDiagPort = 6611;

// Runs one invocation; returns the exit status (0, 1, or 2 for bad options).
// Terminal lines go to `out` and `err`; the utility's log goes to its file
// once the action has opened it.
int Run(const std::vector<std::string>& args, const Hooks& hooks, std::FILE* out = stdout, std::FILE* err = stderr);

// The usage text (1,673 bytes).
const std::string& UsageText();

// The current local time as Go prints a time value by default:
// "2021-03-05 09:07:03.123456789 +0000 UTC m=+0.012345678".
std::string GoTimeNow();

}  // namespace quarnutil
