// The agent's remote-procedure service "Handler": the Quarn server starts,
// stops and queries jobs, lists volumes and pushes the configuration through
// it. Calls only record and queue work; the dispatcher's pools run it.
//
//   if (auto err = agent::setUpRPCServer()) ...;        // listens on :65300
//   agent::AgentRPCServer().Listen("127.0.0.1:6061");  // the diagnostics port
//
// Every refusal is a normal answer with Err true (the preset replies); the
// transport only ever sees success.
//
// Peers: the service speaks plain TCP without authentication (what the Quarn
// server speaks), so every connection is admitted by its address first:
// loopback (127.0.0.1 and ::1 only), the addresses of the configured Quarn
// servers (gateway, data and configuration servers, resolved whenever a
// configuration is applied) and the addresses or networks listed in the
// environment variable QUARN_AGENT_RPC_ALLOW ("10.0.0.0/8,192.0.2.7,fd00::/8").
// A refused connection is closed at once and its address logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/core/items.h"
#include "foundation/acfg/acfg.h"
#include "foundation/error.h"
#include "wire/gob/types.h"
#include "wire/gob/value.h"
#include "wire/rpc/peers.h"
#include "wire/rpc/server.h"

// The configuration record as it travels on this service.
namespace discovery {
GOB_RECORD(AgtGlobalInfo, "AgtGlobalInfo", gob::F("Version", &AgtGlobalInfo::Version),
           gob::F("Fdn", &AgtGlobalInfo::Fdn), gob::F("AllowDataInSecure", &AgtGlobalInfo::AllowDataInSecure))
GOB_RECORD(AgtSpecInfo, "AgtSpecInfo", gob::F("Version", &AgtSpecInfo::Version), gob::F("Fdn", &AgtSpecInfo::Fdn),
           gob::F("Id", &AgtSpecInfo::Id), gob::F("GatewayServers", &AgtSpecInfo::GatewayServers),
           gob::F("DataServers", &AgtSpecInfo::DataServers),
           gob::F("AgentsIsEnabled", &AgtSpecInfo::AgentsIsEnabled), gob::F("AgtPort", &AgtSpecInfo::AgtPort),
           gob::F("RcAgtPort", &AgtSpecInfo::RcAgtPort), gob::F("ScanPort", &AgtSpecInfo::ScanPort),
           gob::F("Throttleenabled", &AgtSpecInfo::Throttleenabled),
           gob::F("Throttleduration", &AgtSpecInfo::Throttleduration),
           gob::F("Throttlefilelimit", &AgtSpecInfo::Throttlefilelimit),
           gob::F("IsOfflineModeActive", &AgtSpecInfo::IsOfflineModeActive), gob::F("LogLvl", &AgtSpecInfo::LogLvl))
GOB_RECORD(AgtQuarnInfo, "AgtQuarnInfo", gob::F("Agi", &AgtQuarnInfo::Agi), gob::F("Asi", &AgtQuarnInfo::Asi))
}  // namespace discovery

namespace engine {
GOB_RECORD(ChunkInfoArr, "ChunkInfoArr", gob::F("ChunkID", &ChunkInfoArr::ChunkID),
           gob::F("Offset", &ChunkInfoArr::Offset), gob::F("Hash", &ChunkInfoArr::Hash))
}  // namespace engine

namespace agent {

// ---- Records of the service (field names are wire names) ----

// The common reply. HttpOrigErr is an error value no method sets: left nil it
// is never sent.
struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;
  gob::Any HttpOrigErr;
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  gob::Bytes JsonBytes;
};
GOB_RECORD(RPCResp, "RPCResp", gob::F("Err", &RPCResp::Err), gob::F("HttpErrorCode", &RPCResp::HttpErrorCode),
           gob::F("HttpOrigErr", &RPCResp::HttpOrigErr), gob::F("HttpErrorMessage", &RPCResp::HttpErrorMessage),
           gob::F("HttpRespCode", &RPCResp::HttpRespCode), gob::F("JsonBytes", &RPCResp::JsonBytes))

struct Vorn2AgentPolicy {
  std::string Name;
  uint16_t Version = 0;  // not used by the agent
  std::string RuleGroup;  // the rules in their JSON form
};
GOB_RECORD(Vorn2AgentPolicy, "Vorn2AgentPolicy", gob::F("Name", &Vorn2AgentPolicy::Name),
           gob::F("Version", &Vorn2AgentPolicy::Version), gob::F("RuleGroup", &Vorn2AgentPolicy::RuleGroup))

struct Vorn2AgentJob {
  uint64_t RunID = 0;
  uint32_t Instance = 0;
  uint32_t TierId = 0;
  std::string PrimaryVolume;  // volume name
  Vorn2AgentPolicy Policy;
  uint8_t PolicyType = 0;  // 0 migrate, 1 recall, 2 migrate estimate, 3 recall estimate
  std::string ShadowVolume;  // set for jobs on a Mirl shadow volume
  std::string Epoch;
};
GOB_RECORD(Vorn2AgentJob, "Vorn2AgentJob", gob::F("RunID", &Vorn2AgentJob::RunID),
           gob::F("Instance", &Vorn2AgentJob::Instance), gob::F("TierId", &Vorn2AgentJob::TierId),
           gob::F("PrimaryVolume", &Vorn2AgentJob::PrimaryVolume), gob::F("Policy", &Vorn2AgentJob::Policy),
           gob::F("PolicyType", &Vorn2AgentJob::PolicyType), gob::F("ShadowVolume", &Vorn2AgentJob::ShadowVolume),
           gob::F("Epoch", &Vorn2AgentJob::Epoch))

struct StopInfo {
  uint64_t RunID = 0;
};
GOB_RECORD(StopInfo, "StopInfo", gob::F("RunID", &StopInfo::RunID))

struct RunInfo {
  uint64_t RunID = 0;
  uint32_t Instance = 0;
};
GOB_RECORD(RunInfo, "RunInfo", gob::F("RunID", &RunInfo::RunID), gob::F("Instance", &RunInfo::Instance))

struct CBVRemove {
  std::string Volume;
};
GOB_RECORD(CBVRemove, "CBVRemove", gob::F("Volume", &CBVRemove::Volume))

struct Quarn2AgentListVolumeRequestT {
  std::string AgentName;  // this server's name or a cluster resource's
  bool MirlPair = false;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
};
GOB_RECORD(Quarn2AgentListVolumeRequestT, "Quarn2AgentListVolumeRequestT",
           gob::F("AgentName", &Quarn2AgentListVolumeRequestT::AgentName),
           gob::F("MirlPair", &Quarn2AgentListVolumeRequestT::MirlPair),
           gob::F("ToCheckMedia", &Quarn2AgentListVolumeRequestT::ToCheckMedia),
           gob::F("MediaVolPath", &Quarn2AgentListVolumeRequestT::MediaVolPath))

struct Quarn2AgentTierOperationReqT {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  std::string ShadowVolume;
  bool IsDelete = false;
};
GOB_RECORD(Quarn2AgentTierOperationReqT, "Quarn2AgentTierOperationReqT",
           gob::F("Primary", &Quarn2AgentTierOperationReqT::Primary),
           gob::F("Secondary", &Quarn2AgentTierOperationReqT::Secondary),
           gob::F("Suffix", &Quarn2AgentTierOperationReqT::Suffix),
           gob::F("ShadowVolume", &Quarn2AgentTierOperationReqT::ShadowVolume),
           gob::F("IsDelete", &Quarn2AgentTierOperationReqT::IsDelete))

struct FileStatusRequestT {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  std::map<std::string, gob::Any> Metadata;
  std::vector<engine::ChunkInfoArr> ChunkInfos;
};
GOB_RECORD(FileStatusRequestT, "FileStatusRequestT", gob::F("FileId", &FileStatusRequestT::FileId),
           gob::F("FilePath", &FileStatusRequestT::FilePath), gob::F("VolumeName", &FileStatusRequestT::VolumeName),
           gob::F("Name", &FileStatusRequestT::Name), gob::F("Metadata", &FileStatusRequestT::Metadata),
           gob::F("ChunkInfos", &FileStatusRequestT::ChunkInfos))

struct MirlToQuarnMigrationRequestT {
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::string Epoch;
  uint64_t RunID = 0;
  uint32_t TierID = 0;
  uint32_t PolicyID = 0;
  std::string Schedule;
};
GOB_RECORD(MirlToQuarnMigrationRequestT, "MirlToQuarnMigrationRequestT",
           gob::F("PrimaryVolume", &MirlToQuarnMigrationRequestT::PrimaryVolume),
           gob::F("ShadowVolume", &MirlToQuarnMigrationRequestT::ShadowVolume),
           gob::F("Epoch", &MirlToQuarnMigrationRequestT::Epoch), gob::F("RunID", &MirlToQuarnMigrationRequestT::RunID),
           gob::F("TierID", &MirlToQuarnMigrationRequestT::TierID),
           gob::F("PolicyID", &MirlToQuarnMigrationRequestT::PolicyID),
           gob::F("Schedule", &MirlToQuarnMigrationRequestT::Schedule))

// ---- Preset error replies ----

// rpcErrorReplies: read-only records with Err true, keyed by code, message and
// status together (one code has several records). A message set "at use" is
// keyed with an empty message.
using ReplyKey = std::tuple<std::string, std::string, int64_t>;
const std::map<ReplyKey, RPCResp>& rpcErrorReplies();
// A copy of the preset (code, message, status). A key that is not in the
// table is a programming error: it aborts.
RPCResp PresetReply(std::string_view code, std::string_view message, int64_t status);
// A copy of the preset (code, "", status) whose message is set at use.
RPCResp PresetReplyAtUse(std::string_view code, int64_t status, std::string message);

// ---- Methods of "Handler" (each fills the fresh zero reply) ----

// Records the run in runningJobs (with its policy name) and queues the job.
// Refused: an unknown primary volume or rules that do not decode; a shadow
// volume that is not the mount path of a mounted Trelm volume other than the
// primary; a run of the same policy on the volume while any entry of that
// policy there is "running"; any job once the agent is shutting down.
errs::error RunPolicyHandler(const Vorn2AgentJob& job, RPCResp* reply);
errs::error StopRunHandler(const StopInfo& info, bool* reply);
errs::error RunStatusHandler(const RunInfo& info, RPCResp* reply);
// Queues a path-only job (refused when the path is empty or the agent is
// shutting down).
errs::error Collector(const std::string& path, RPCResp* reply);
errs::error CBVAttributeRemoveHandler(const CBVRemove& req, bool* reply);
errs::error ListVolumeHandler(const Quarn2AgentListVolumeRequestT& req, RPCResp* reply);
// Writes the IPC file (a failed write answers the preset and changes nothing
// else), applies the configuration and its servers to the peer admission,
// registers a changed agent port, and stops the agent later when disabled.
errs::error UpdateAgentConfig(const discovery::AgtQuarnInfo& conf, RPCResp* reply);
// Creates or deletes a tier (tier/tier.h). Names that cannot stand as a
// path component are refused first ("ErrAgentFailedRequest" 400).
errs::error TierHandler(const Quarn2AgentTierOperationReqT& req, RPCResp* reply);
// Whether a file the server holds changed (engine/filestatus): the whole
// check in the call, answered {"modified":true|false}; refusals: offline
// volume ("ErrAgentFailedRequest" 400), unknown volume or names that make no
// path below it ("ErrUplAgentIncorrectJobData" 400), later failures
// ("ErrAgentFailedRequest" 500).
errs::error FileStatusHandler(const FileStatusRequestT& req, RPCResp* reply);
// The queued form: answers once the check is queued (no JSON), or with the
// JSON text "Job already running for file <id>" while one for the same
// identity or name is queued or running; the outcome goes to the server's
// TTL report. Refusals as above, 400 only.
errs::error FileStatusHandlerSplit(const FileStatusRequestT& req, RPCResp* reply);
// Starts the conversion of a Mirl shadow pair into a Quarn tier
// (engine/mirlconv) and answers {"submitted":true} at once; the outcome goes
// to the server's status report. Refusals ("ErrUplAgentVolumeInMirl" 400):
// the console's check fails or still shows the shadow, the shadow is not a
// mounted volume other than the primary and its secondary, or a conversion
// of the primary is running.
errs::error MirlToQuarnMigrationHandler(const MirlToQuarnMigrationRequestT& req, RPCResp* reply);

// Registers every method above under the service "Handler" on `srv`.
errs::error RegisterHandlers(rpc::Server& srv);

// ---- Other operations ----

// The process's RPC server; the "Handler" service is registered on first use,
// with the peer admission of AgentPeerPolicy().
rpc::Server& AgentRPCServer();
// Listens on ":65300" (QUARN_AGENT_RPC_PORT overrides the port, for tests;
// "0" picks a free one) and serves. A failed registration of the service is
// logged ("Unable to register handler to rpc server.") and returned before
// anything listens; a listen failure is logged ("Listening errors ") and
// returned.
errs::error setUpRPCServer();
// The steps of setUpRPCServer on `srv`, whose registration of the service
// gave `registration`, listening on ":" + `port`.
errs::error StartHandlerService(rpc::Server& srv, const errs::error& registration, const std::string& port);
// The port setUpRPCServer listens on; 0 before it listens.
uint16_t RPCServerPort();

// Whether the volume at `mountPath` carries tier markers (Quarn or Mirl mode).
bool IsVolumeTiered(const std::string& mountPath, bool mirl);

// Writes `conf` to the IPC file unless the file already holds exactly it.
errs::error CheckAndUpdateIPCConf(const acfg::AgtQuarnInfo& conf);

// ---- Peer admission ----

// Which peers may use the service (the rule shared with the recall daemon).
using PeerPolicy = rpc::PeerPolicy;
// The process's policy. Reads QUARN_AGENT_RPC_ALLOW on first use.
PeerPolicy& AgentPeerPolicy();
// The admission AgentRPCServer() uses: AgentPeerPolicy(), and a log line
// with the address of every refused peer.
bool AdmitPeer(const rpc::PeerAddr& peer);
// The configuration servers from discovery (host or host:port); resolved with
// every ApplyPeerPolicy.
void SetPeerConfigServers(std::vector<std::string> hosts);
// Resolves the gateway, data and configuration servers and makes their
// addresses the admitted server addresses. A name that does not resolve is
// logged and left out.
void ApplyPeerPolicy(const acfg::AgtQuarnInfo& conf);

// ---- Seams (the defaults are the real ones; tests replace them) ----

struct ServiceHooks {
  // The stub step that removes the tier attributes of a volume (default:
  // engine::RemoveCBVAttributesForDelete).
  std::function<void(const std::string& volume)> removeCBVAttributesForDelete;
  // Runs the stop command after a disabling push; the error and the command's
  // standard output (default: the argument vector run without a shell,
  // output bounded).
  std::function<std::pair<errs::error, std::string>(const std::vector<std::string>& argv)> runCommand;
  // How long a disabling push waits before it stops the agent.
  std::chrono::milliseconds disableDelay{10000};
};
// Replaces the hooks (fields left empty keep their defaults).
void SetServiceHooks(ServiceHooks hooks);

}  // namespace agent
