// The agent configuration of this process: fetch with back-off, apply
// (server addresses, log level, offline flag), keep as the current
// configuration, and hand over to the other daemons in the IPC file.
//
// Process state: the current configuration, the five server addresses, the
// two-slot address table and the offline flag live in one record that is
// replaced as a whole under one lock; a reader copies out what it needs and
// sees either the old or the new set, never a mixture. Writers (start-up,
// configuration push, file watcher) are serialised, so two pushes running
// at once cannot interleave either.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "foundation/acfg/clock.h"
#include "foundation/discovery/agtconfig.h"
#include "foundation/discovery/discovery.h"
#include "foundation/error.h"

namespace acfg {

using discovery::AgtGlobalInfo;
using discovery::AgtQuarnInfo;
using discovery::AgtSpecInfo;

// The built-in configuration: versions 1, "useinsecure" "no", all else empty.
AgtQuarnInfo InitialConfig();

// A copy of the process state.
struct State {
  AgtQuarnInfo Current = InitialConfig();
  std::string AuthServer;    // host of the token calls
  std::string Collector;     // host of the scanner's collector calls
  std::string DataServer;    // host of the agent's immediate chunk deletion
  std::string ObjectServer;  // host of the object, metadata and commit calls
  std::string PolicyServer;  // host of registration, job status and policy calls
  std::array<std::string, 2> AddressTable;  // tried in order; stop at the first empty slot
  bool Offline = false;                     // recalls refused when true
};

State Snapshot();
AgtQuarnInfo CurrentConfig();
std::string AuthServerAddress();
std::string CollectorAddress();
std::string DataServerAddress();
std::string ObjectServerAddress();
std::string PolicyServerAddress();
std::array<std::string, 2> ServerAddressTable();
bool OfflineMode();
// The current configuration's agent port.
std::string GetAgtPort();

// Logs the differences from the current configuration and applies the new
// one to the addresses, the table, the log level and the offline flag. The
// current configuration itself is not replaced. A configuration without a
// gateway server keeps the previous addresses and table (logged as an error).
void CompareAndUpdate(const AgtQuarnInfo& newConfig);
// Replaces the current configuration.
void UpdateOldwithNewConfig(const AgtQuarnInfo& newConfig);
// CompareAndUpdate and UpdateOldwithNewConfig as one step that no other
// writer can interleave with. What a configuration push should call.
void ApplyNewConfig(const AgtQuarnInfo& newConfig);

struct FetchOptions {
  Clock* clock = nullptr;           // default: SystemClock()
  std::function<void(int)> exit;    // default: flush and end the process
};

// Fetches the configuration from the first configuration server of
// `quarnInfo`, retrying after 120 s, doubling while less than an hour has
// passed, then hourly up to 24 hours, then daily; after more than 168 hours
// it ends the process with status 255. Returns only with `out` filled (or
// after `exit` returned, in tests).
void GetMyConfigfromQuarn(discovery::RestClient& client, const discovery::QuarnInfo& quarnInfo,
                          AgtQuarnInfo& out, const FetchOptions& options = {});

// Fetch, apply and make current; returns the fetched configuration.
AgtQuarnInfo AgentCfgInit(discovery::RestClient& client, const discovery::QuarnInfo& quarnInfo,
                          const FetchOptions& options = {});

// Writes the IPC file in place (same inode: the other daemons watch the file
// itself), mode 0600, whole content replaced. Refuses a path that is not a
// regular file (a symbolic link, for one).
errs::error Writeconfigfile(const AgtQuarnInfo& config);
// Reads and decodes the IPC file into a new record.
std::pair<AgtQuarnInfo, errs::error> Readconfigfile();

// Back to the state at process start (tests only).
void ResetForTest();

}  // namespace acfg
