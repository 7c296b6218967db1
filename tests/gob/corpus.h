// The records the Quarn server exchanges with the daemons, mirrored field for
// field from their Go declarations (signed vs unsigned, text vs bytes), and
// a corpus of values of them that the Go oracle (oracle/main.go) holds too,
// value for value and in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire/gob/gob.h"

namespace corpus {

struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;
  gob::Any HttpOrigErr;  // Go error
  std::string HttpErrorMessage;
  int64_t HttpRespCode = 0;
  gob::Bytes JsonBytes;
  bool operator==(const RPCResp&) const = default;
};
GOB_RECORD(RPCResp, "RPCResp", gob::F("Err", &RPCResp::Err), gob::F("HttpErrorCode", &RPCResp::HttpErrorCode),
           gob::F("HttpOrigErr", &RPCResp::HttpOrigErr), gob::F("HttpErrorMessage", &RPCResp::HttpErrorMessage),
           gob::F("HttpRespCode", &RPCResp::HttpRespCode), gob::F("JsonBytes", &RPCResp::JsonBytes))

struct Vorn2AgentPolicy {
  std::string Name;
  uint16_t Version = 0;
  std::string RuleGroup;
  bool operator==(const Vorn2AgentPolicy&) const = default;
};
GOB_RECORD(Vorn2AgentPolicy, "Vorn2AgentPolicy", gob::F("Name", &Vorn2AgentPolicy::Name),
           gob::F("Version", &Vorn2AgentPolicy::Version), gob::F("RuleGroup", &Vorn2AgentPolicy::RuleGroup))

struct Vorn2AgentJob {
  uint64_t RunID = 0;
  uint32_t Instance = 0;
  uint32_t TierId = 0;
  std::string PrimaryVolume;
  Vorn2AgentPolicy Policy;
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
  uint64_t RunID = 0;
  bool operator==(const StopInfo&) const = default;
};
GOB_RECORD(StopInfo, "StopInfo", gob::F("RunID", &StopInfo::RunID))

struct RunInfo {
  uint64_t RunID = 0;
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
  int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;
  bool operator==(const AgtGlobalInfo&) const = default;
};
GOB_RECORD(AgtGlobalInfo, "AgtGlobalInfo", gob::F("Version", &AgtGlobalInfo::Version),
           gob::F("Fdn", &AgtGlobalInfo::Fdn), gob::F("AllowDataInSecure", &AgtGlobalInfo::AllowDataInSecure))

struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  std::vector<std::string> GatewayServers;
  std::vector<std::string> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string Throttleenabled;
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
  std::string LogLvl;
  bool operator==(const AgtSpecInfo&) const = default;
};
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
  int32_t ErrCode = 0;
  std::string ErrStr;
  bool operator==(const ErrorT&) const = default;
};
GOB_RECORD(ErrorT, "ErrorT", gob::F("ErrCode", &ErrorT::ErrCode), gob::F("ErrStr", &ErrorT::ErrStr))

using Uuid = std::array<uint8_t, 16>;

struct AddChunkInputT {
  Uuid ChunkID{};
  uint64_t OffsetInd = 0;
  ErrorT InErr;
  bool operator==(const AddChunkInputT&) const = default;
};
GOB_RECORD(AddChunkInputT, "AddChunkInputT", gob::F("ChunkID", &AddChunkInputT::ChunkID),
           gob::F("OffsetInd", &AddChunkInputT::OffsetInd), gob::F("InErr", &AddChunkInputT::InErr))

// One value of the corpus: writes it, or reads the next value and compares.
struct Entry {
  std::string name;
  std::function<errs::error(gob::Encoder&)> encode;
  std::function<testing::AssertionResult(gob::Decoder&)> check;
};

template <class T>
Entry Make(std::string name, T value) {
  return Entry{name, [value](gob::Encoder& e) { return e.Encode(value); },
               [value, name](gob::Decoder& d) -> testing::AssertionResult {
                 T got{};
                 if (errs::error err = d.Decode(&got)) return testing::AssertionFailure() << name << ": " << err.Error();
                 if (!(got == value)) return testing::AssertionFailure() << name << ": value differs";
                 return testing::AssertionSuccess();
               }};
}

inline Uuid U(uint8_t first, uint8_t last) {
  Uuid u{};
  u[0] = first;
  u[15] = last;
  return u;
}

inline std::vector<Entry> Values() {
  std::vector<Entry> out;
  out.push_back(Make("report map", std::map<std::string, std::string>{
                                       {"a", "/x"}, {"dir-2", "/vol/b c"}, {"\xc3\xbcn\xc3\xaf", "/\xc3\xb6"}}));
  out.push_back(Make("empty map", std::map<std::string, std::string>{}));
  out.push_back(Make("RPCResp zero", RPCResp{}));
  out.push_back(Make("RPCResp full", RPCResp{true, "ErrUplAgentIncorrectJobData", gob::Any(), "Incorrect job data", 400,
                                             gob::Bytes{'{', '"', 'r', 'u', 'n', 'I', 'd', '"', ':', '5', '}'}}));
  out.push_back(Make("Vorn2AgentJob zero", Vorn2AgentJob{}));
  out.push_back(Make("Vorn2AgentJob full",
                     Vorn2AgentJob{UINT64_MAX, 7, 4294967295u, "vol1",
                                   Vorn2AgentPolicy{"___MASTER_POLICY___", 65535, "[{\"rule\":1}]"}, 255, "shadow",
                                   "epoch-9"}));
  out.push_back(Make("StopInfo zero", StopInfo{}));
  out.push_back(Make("StopInfo full", StopInfo{5}));
  out.push_back(Make("RunInfo zero", RunInfo{}));
  out.push_back(Make("RunInfo full", RunInfo{1ull << 40, 3}));
  out.push_back(Make("CBVRemove zero", CBVRemove{}));
  out.push_back(Make("CBVRemove full", CBVRemove{"cbv_vol"}));
  out.push_back(Make("ListVolume zero", Quarn2AgentListVolumeRequestT{}));
  out.push_back(Make("ListVolume full", Quarn2AgentListVolumeRequestT{"srv1", true, true, "/media/vol/x"}));
  out.push_back(Make("AgtQuarnInfo zero", AgtQuarnInfo{}));
  AgtQuarnInfo cfg;
  cfg.Agi = {1, "cn=srv,o=org", "no"};
  cfg.Asi = {-2, "cn=srv,o=org", "agent-17", {"gw1:443", "gw2:443"}, {"ds1"}, "yes", "65300", "65001", "65000",
             "true", 60, 1000, "No", "debug"};
  out.push_back(Make("AgtQuarnInfo full", cfg));
  out.push_back(Make("TierOp zero", Quarn2AgentTierOperationReqT{}));
  out.push_back(Make("TierOp full", Quarn2AgentTierOperationReqT{"prim", "sec", "_cbv", "shadow", true}));
  out.push_back(Make("FileStatusRequestT zero", FileStatusRequestT{}));
  FileStatusRequestT fs;
  fs.FileId = "0f0e0d0c-0b0a-0908-0706-050403020100";
  fs.FilePath = {"/vol1/a/b.txt", ""};
  fs.VolumeName = "vol1";
  fs.Name = "b.txt";
  fs.Metadata = {
      {"name", gob::Any::Text("b.txt")},
      {"count", gob::Any::Int(42)},
      {"size", gob::Any::Float(1.5)},
      {"big", gob::Any("int64", gob::Value::OfInt(-9000000000000000000))},
      {"flag", gob::Any::Bool(true)},
      {"off", gob::Any::Bool(false)},
      {"nested", gob::Any::StringMap({{"inner", gob::Any::Text("x")}, {"n", gob::Any::Int(-3)}})},
      {"list", gob::Any::List({gob::Any::Text("a"), gob::Any::Int(1), gob::Any::Bool(false)})},
  };
  fs.ChunkInfos = {{"c1", 0, "h1"}, {"c2", -1, ""}, {"", 4096, "h3"}};
  out.push_back(Make("FileStatusRequestT full", fs));
  out.push_back(Make("MirlToQuarn zero", MirlToQuarnMigrationRequestT{}));
  out.push_back(Make("MirlToQuarn full", MirlToQuarnMigrationRequestT{"prim", "shadow", "e1", UINT64_MAX, 4294967295u,
                                                                       12, "daily"}));
  out.push_back(Make("VolumeStateReq full", VolumeStateReq{"vol1", true}));
  out.push_back(Make("PoolStateReq full", PoolStateReq{"res1", true}));
  out.push_back(Make("AddChunkInputT zero", AddChunkInputT{}));
  out.push_back(Make("AddChunkInputT full", AddChunkInputT{U(0xde, 0xff), 99, ErrorT{0x10000005, "Invalid ChunkID"}}));
  out.push_back(Make("uuid", U(1, 0x80)));
  out.push_back(Make("uuid list", std::vector<Uuid>{U(0, 0), U(0xff, 0xfe)}));
  out.push_back(Make("bool", true));
  out.push_back(Make("int", int64_t{-12345}));
  out.push_back(Make("uint", uint64_t{7}));
  out.push_back(Make("float", 3.25));
  out.push_back(Make("text", std::string("top")));
  out.push_back(Make("bytes", gob::Bytes{1, 2, 3}));
  return out;
}

}  // namespace corpus
