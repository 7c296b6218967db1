// Process-wide state of the agent that the engine's steps share: the
// command-line flags, the REST client and its token, the agent port, and the
// maps that start-up creates empty. Each map has its own lock, noted below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "wire/https/client.h"

namespace engine {

// The agent's command-line flags. Set once by start-up before any reader runs.
struct AgentFlags {
  int64_t njob = 10;
  int64_t nfile = 50;
  int64_t nchunk = 100;
  int64_t nmirljob = 5;
  int64_t nmirlfile = 25;
  int64_t nttl = 2;
  int64_t maxprocs = 0;
  std::string capabilities = "differentialScan,migration,dryRun";
  int64_t chunksize = 4096;  // KiB
  bool two_pass_migration = false;
};
AgentFlags& Flags();

// Every REST URL starts with this.
inline constexpr const char* httpsScheme = "https://";

// The one HTTPS client of the agent; set by start-up, never changed after.
std::shared_ptr<https::Client> AgentHTTPClient();
void SetAgentHTTPClient(std::shared_ptr<https::Client> c);

// The current access token, sent unchanged as "Authorization". The token
// client keeps it fresh; readers copy the whole text (TokenVar::Get).
qjwtclient::TokenVar& AgentToken();

// The agent port of the configuration (own lock).
std::string AgentPort();
void SetAgentPort(std::string port);

// The subject common name of the server certificate; set by start-up.
std::string CertCommonName();
void SetCertCommonName(std::string cn);

// shutdownChan: never carries a value, only closed when the agent stops.
using ShutdownChan = conc::Channel<std::monostate>;
ShutdownChan& ShutdownChannel();
// workersWaitGroup: one per live dispatcher worker.
conc::WaitGroup& WorkersWaitGroup();

// secondaryVolumes: primary volume name -> secondary volume name (rw lock).
// An entry holding an empty name counts as missing (Get gives nullopt).
std::optional<std::string> GetSecondaryVolume(const std::string& primary);
void SetSecondaryVolume(const std::string& primary, const std::string& secondary);

// volumeEventCache: volume -> code of its last event (rw lock). No entry: online.
inline constexpr int kVolumeOnline = 0x5678;
inline constexpr int kVolumeOffline = 0x1234;
void SetVolumeEvent(const std::string& volume, int code);
std::optional<int> GetVolumeEvent(const std::string& volume);

// runningJobs: run id -> jobinfo (own mutex).
struct jobinfo {
  uint64_t runid = 0;
  uint32_t instance = 0;
  std::string status;  // "running" or "stopped"
  std::string volume;  // the primary volume name
  std::string policy;  // the policy the run was started with
};
// The lock of runningJobs, and the map under it. Take RunningJobsMu before
// VolumePoliciesMu when both are needed.
std::mutex& RunningJobsMu();
std::map<uint64_t, jobinfo>& RunningJobs();  // GUARDED_BY(RunningJobsMu())
// volumePolicies: primary volume -> name of the policy last started on it.
std::mutex& VolumePoliciesMu();
std::map<std::string, std::string>& VolumePolicies();  // GUARDED_BY(VolumePoliciesMu())

// ttlRunningByFileId / ttlRunningByName: files with a queued status check;
// both under one lock.
std::mutex& TTLRunningMu();
std::map<std::string, bool>& TTLRunningByFileId();  // GUARDED_BY(TTLRunningMu())
std::map<std::string, bool>& TTLRunningByName();    // GUARDED_BY(TTLRunningMu())

// Empties every map and resets flags and values (tests only).
void ResetStateForTest();

}  // namespace engine
