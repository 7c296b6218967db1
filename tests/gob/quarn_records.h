// The records the Quarn server exchanges with the daemons, mirrored field for
// field from their Go declarations (signed vs unsigned, text vs bytes), for
// the tests and benchmarks of the encoding and the RPC transport.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/gob/gob.h"

namespace corpus {

// The default initializers give each scalar a defined zero, so a default record compares equal to
// one decoded with no fields set. Members keep their declared order because the corpus fills
// records by position.
struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;
  gob::Any HttpOrigErr;  // Go error
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  // Byte strings and text have different type ids in gob, so std::string here would announce
  // another wire type than Go's []byte.
  gob::Bytes JsonBytes;
  bool operator==(const RPCResp&) const = default;
};
// Ties each wire name to its member. Go matches fields by name, case included, so the quoted names
// must not be tidied. A new member needs an entry here too: one that is left out is not sent and
// comes back with its default value.
GOB_RECORD(RPCResp, "RPCResp", gob::F("Err", &RPCResp::Err), gob::F("HttpErrorCode", &RPCResp::HttpErrorCode),
           gob::F("HttpOrigErr", &RPCResp::HttpOrigErr), gob::F("HttpErrorMessage", &RPCResp::HttpErrorMessage),
           gob::F("HttpRespCode", &RPCResp::HttpRespCode), gob::F("JsonBytes", &RPCResp::JsonBytes))

struct Vorn2AgentPolicy {
  std::string Name;
  // Gob has one unsigned wire type for all widths, so the width matters when a value is stored:
  // 65535 is the largest that fits.
  uint16_t Version = 0;
  std::string RuleGroup;
  bool operator==(const Vorn2AgentPolicy&) const = default;
};
GOB_RECORD(Vorn2AgentPolicy, "Vorn2AgentPolicy", gob::F("Name", &Vorn2AgentPolicy::Name),
           gob::F("Version", &Vorn2AgentPolicy::Version), gob::F("RuleGroup", &Vorn2AgentPolicy::RuleGroup))

struct Vorn2AgentJob {
  // Unsigned on purpose: the corpus sends UINT64_MAX, which int64_t cannot hold, and a signed
  // field would also change the wire type.
  uint64_t RunID = 0;
  uint32_t Instance = 0;
  uint32_t TierId = 0;
  std::string PrimaryVolume;
  // Held by value, so the policy struct must be complete before this one, and comparing two jobs
  // compares their policies as well.
  Vorn2AgentPolicy Policy;
  // A single small number, not a character or a byte string; it travels as an unsigned integer.
  uint8_t PolicyType = 0;
  std::string ShadowVolume;
  std::string Epoch;
  bool operator==(const Vorn2AgentJob&) const = default;
};
GOB_RECORD(Vorn2AgentJob, "Vorn2AgentJob", gob::F("RunID", &Vorn2AgentJob::RunID),
           gob::F("Instance", &Vorn2AgentJob::Instance), gob::F("TierId", &Vorn2AgentJob::TierId),
           gob::F("PrimaryVolume", &Vorn2AgentJob::PrimaryVolume), gob::F("Policy", &Vorn2AgentJob::Policy),
           gob::F("PolicyType", &Vorn2AgentJob::PolicyType), gob::F("ShadowVolume", &Vorn2AgentJob::ShadowVolume),
           gob::F("Epoch", &Vorn2AgentJob::Epoch))

struct StopInfo {
  // With its one field at zero, the record goes out with no fields at all, which is what the
  // "StopInfo zero" entry exercises.
  uint64_t RunID = 0;
  bool operator==(const StopInfo&) const = default;
};
GOB_RECORD(StopInfo, "StopInfo", gob::F("RunID", &StopInfo::RunID))

struct RunInfo {
  uint64_t RunID = 0;
  // Narrower than RunID beside it: the two share a wire type, but a value above 4294967295 does
  // not fit here.
  uint32_t Instance = 0;
  bool operator==(const RunInfo&) const = default;
};
GOB_RECORD(RunInfo, "RunInfo", gob::F("RunID", &RunInfo::RunID), gob::F("Instance", &RunInfo::Instance))

struct CBVRemove {
  std::string Volume;
  bool operator==(const CBVRemove&) const = default;
};
GOB_RECORD(CBVRemove, "CBVRemove", gob::F("Volume", &CBVRemove::Volume))

struct Quarn2AgentListVolumeRequestT {
  std::string AgentName;
  bool MirlPair = false;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
  bool operator==(const Quarn2AgentListVolumeRequestT&) const = default;
};
GOB_RECORD(Quarn2AgentListVolumeRequestT, "Quarn2AgentListVolumeRequestT",
           gob::F("AgentName", &Quarn2AgentListVolumeRequestT::AgentName),
           gob::F("MirlPair", &Quarn2AgentListVolumeRequestT::MirlPair),
           gob::F("ToCheckMedia", &Quarn2AgentListVolumeRequestT::ToCheckMedia),
           gob::F("MediaVolPath", &Quarn2AgentListVolumeRequestT::MediaVolPath))

struct AgtGlobalInfo {
  // Signed, unlike the policy's Version, so it has gob's signed wire type.
  int64_t Version = 0;
  std::string Fdn;
  // Text, not bool: the corpus sends "no", and the exact spelling has to come back.
  std::string AllowDataInSecure;
  bool operator==(const AgtGlobalInfo&) const = default;
};
GOB_RECORD(AgtGlobalInfo, "AgtGlobalInfo", gob::F("Version", &AgtGlobalInfo::Version),
           gob::F("Fdn", &AgtGlobalInfo::Fdn), gob::F("AllowDataInSecure", &AgtGlobalInfo::AllowDataInSecure))

struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  // Gob omits an empty list in a record, and a vector does not tell an absent list from an empty
  // one, so both read back as empty.
  std::vector<std::string> GatewayServers;
  std::vector<std::string> DataServers;
  std::string AgentsIsEnabled;
  // The ports are text here, as in "65300"; a numeric member would not match a Go string field.
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string Throttleenabled;
  // A signed number, although the Throttleenabled switch just before it is text such as "true".
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
  std::string LogLvl;
  bool operator==(const AgtSpecInfo&) const = default;
};
// The uneven capitals in names such as Throttleenabled and Throttlefilelimit are part of the wire
// format, so they must match the peer letter by letter.
GOB_RECORD(AgtSpecInfo, "AgtSpecInfo", gob::F("Version", &AgtSpecInfo::Version), gob::F("Fdn", &AgtSpecInfo::Fdn),
           gob::F("Id", &AgtSpecInfo::Id), gob::F("GatewayServers", &AgtSpecInfo::GatewayServers),
           gob::F("DataServers", &AgtSpecInfo::DataServers),
           gob::F("AgentsIsEnabled", &AgtSpecInfo::AgentsIsEnabled), gob::F("AgtPort", &AgtSpecInfo::AgtPort),
           gob::F("RcAgtPort", &AgtSpecInfo::RcAgtPort), gob::F("ScanPort", &AgtSpecInfo::ScanPort),
           gob::F("Throttleenabled", &AgtSpecInfo::Throttleenabled),
           gob::F("Throttleduration", &AgtSpecInfo::Throttleduration),
           gob::F("Throttlefilelimit", &AgtSpecInfo::Throttlefilelimit),
           gob::F("IsOfflineModeActive", &AgtSpecInfo::IsOfflineModeActive), gob::F("LogLvl", &AgtSpecInfo::LogLvl))

struct AgtQuarnInfo {
  // Two nested records, each with its own Version and Fdn; the corpus gives them versions 1 and
  // -2, so mixing them up fails the comparison.
  AgtGlobalInfo Agi;
  AgtSpecInfo Asi;
  bool operator==(const AgtQuarnInfo&) const = default;
};
GOB_RECORD(AgtQuarnInfo, "AgtQuarnInfo", gob::F("Agi", &AgtQuarnInfo::Agi), gob::F("Asi", &AgtQuarnInfo::Asi))

struct Quarn2AgentTierOperationReqT {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  std::string ShadowVolume;
  // A false flag is left out of the stream, so the reader relies on the default of false.
  bool IsDelete = false;
  bool operator==(const Quarn2AgentTierOperationReqT&) const = default;
};
GOB_RECORD(Quarn2AgentTierOperationReqT, "Quarn2AgentTierOperationReqT",
           gob::F("Primary", &Quarn2AgentTierOperationReqT::Primary),
           gob::F("Secondary", &Quarn2AgentTierOperationReqT::Secondary),
           gob::F("Suffix", &Quarn2AgentTierOperationReqT::Suffix),
           gob::F("ShadowVolume", &Quarn2AgentTierOperationReqT::ShadowVolume),
           gob::F("IsDelete", &Quarn2AgentTierOperationReqT::IsDelete))

struct ChunkInfoArr {
  std::string ChunkID;
  // Signed: the corpus holds an offset of -1 beside 0 and 4096.
  int64_t Offset = 0;
  std::string Hash;
  bool operator==(const ChunkInfoArr&) const = default;
};
GOB_RECORD(ChunkInfoArr, "ChunkInfoArr", gob::F("ChunkID", &ChunkInfoArr::ChunkID),
           gob::F("Offset", &ChunkInfoArr::Offset), gob::F("Hash", &ChunkInfoArr::Hash))

struct FileStatusRequestT {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  // Each value carries its own concrete type, so one map can mix text, numbers, flags, maps and
  // lists. Go walks its maps in random order; std::map sorts by key, so equality does not depend
  // on the order of arrival.
  std::map<std::string, gob::Any> Metadata;
  std::vector<ChunkInfoArr> ChunkInfos;
  bool operator==(const FileStatusRequestT&) const = default;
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
  // Spelled TierID here but TierId in Vorn2AgentJob. Field names match by case, so the two
  // spellings must stay apart.
  uint32_t TierID = 0;
  uint32_t PolicyID = 0;
  std::string Schedule;
  bool operator==(const MirlToQuarnMigrationRequestT&) const = default;
};
GOB_RECORD(MirlToQuarnMigrationRequestT, "MirlToQuarnMigrationRequestT",
           gob::F("PrimaryVolume", &MirlToQuarnMigrationRequestT::PrimaryVolume),
           gob::F("ShadowVolume", &MirlToQuarnMigrationRequestT::ShadowVolume),
           gob::F("Epoch", &MirlToQuarnMigrationRequestT::Epoch), gob::F("RunID", &MirlToQuarnMigrationRequestT::RunID),
           gob::F("TierID", &MirlToQuarnMigrationRequestT::TierID),
           gob::F("PolicyID", &MirlToQuarnMigrationRequestT::PolicyID),
           gob::F("Schedule", &MirlToQuarnMigrationRequestT::Schedule))

struct VolumeStateReq {
  std::string Volume;
  bool Online = false;
  bool operator==(const VolumeStateReq&) const = default;
};
GOB_RECORD(VolumeStateReq, "VolumeStateReq", gob::F("Volume", &VolumeStateReq::Volume),
           gob::F("Online", &VolumeStateReq::Online))

struct PoolStateReq {
  std::string Resname;
  bool Online = false;
  bool operator==(const PoolStateReq&) const = default;
};
GOB_RECORD(PoolStateReq, "PoolStateReq", gob::F("Resname", &PoolStateReq::Resname),
           gob::F("Online", &PoolStateReq::Online))

struct ErrorT {
  // Signed 32-bit: the corpus value 0x10000005 is 268435461, well below the limit of 2147483647.
  int32_t ErrCode = 0;
  std::string ErrStr;
  bool operator==(const ErrorT&) const = default;
};
GOB_RECORD(ErrorT, "ErrorT", gob::F("ErrCode", &ErrorT::ErrCode), gob::F("ErrStr", &ErrorT::ErrStr))

using Uuid = std::array<uint8_t, 16>;

struct AddChunkInputT {
  // The braces zero the 16 bytes. Without them a plain local variable of this type would hold
  // indeterminate bytes, and comparing it would be undefined.
  Uuid ChunkID{};
  uint64_t OffsetInd = 0;
  ErrorT InErr;
  bool operator==(const AddChunkInputT&) const = default;
};
// The nested ErrorT goes through its own registration above, so a change to its fields also
// changes the type sent for this record.
GOB_RECORD(AddChunkInputT, "AddChunkInputT", gob::F("ChunkID", &AddChunkInputT::ChunkID),
           gob::F("OffsetInd", &AddChunkInputT::OffsetInd), gob::F("InErr", &AddChunkInputT::InErr))

}  // namespace corpus
