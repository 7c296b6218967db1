// The records of quarnscanner's RPC service "Handler". They travel in the
// self-describing encoding, which matches fields by name: the field names
// are wire names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/gofmt.h"
#include "wire/gob/types.h"

namespace scanner::program {

struct RunStatusMonitorReq {
  uint32_t Runid = 0;
  gofmt::Value GoValue() const;
};

// A volume of the previous run.
struct VolumeScanInfo {
  std::string VolumeId;
  std::string AgentName;
  std::string LastScanStatus;
  std::string VolumeName;
  gofmt::Value GoValue() const;
  bool operator==(const VolumeScanInfo&) const = default;
};

struct ScanRunConfig {
  uint32_t ScannerRunID = 0;
  bool IsIncremental = false;  // replay the volumes' change epochs where the server holds a checkpoint
  std::map<std::string, VolumeScanInfo> LastScannedVolumes;  // by volume identity
  bool ToCheckMedia = false;   // skip the volume that holds MediaVolPath
  std::string MediaVolPath;
  gofmt::Value GoValue() const;
  bool operator==(const ScanRunConfig&) const = default;
};

struct StartScannerReq {
  ScanRunConfig ScannerRunConfig;
  gofmt::Value GoValue() const;
};

struct StopScannerReq {
  uint32_t ScannerRunID = 0;
  gofmt::Value GoValue() const;
};

struct VolumeStateReq {
  std::string Volume;
  bool Online = false;
  gofmt::Value GoValue() const;
};

struct PoolStateReq {
  std::string Resname;  // a cluster resource's virtual server name
  bool Online = false;
  gofmt::Value GoValue() const;
};

}  // namespace scanner::program

namespace scanner::program {
GOB_RECORD(RunStatusMonitorReq, "RunStatusMonitorReq", gob::F("Runid", &RunStatusMonitorReq::Runid))
GOB_RECORD(VolumeScanInfo, "VolumeScanInfo", gob::F("VolumeId", &VolumeScanInfo::VolumeId),
           gob::F("AgentName", &VolumeScanInfo::AgentName), gob::F("LastScanStatus", &VolumeScanInfo::LastScanStatus),
           gob::F("VolumeName", &VolumeScanInfo::VolumeName))
GOB_RECORD(ScanRunConfig, "ScanRunConfig", gob::F("ScannerRunID", &ScanRunConfig::ScannerRunID),
           gob::F("IsIncremental", &ScanRunConfig::IsIncremental),
           gob::F("LastScannedVolumes", &ScanRunConfig::LastScannedVolumes),
           gob::F("ToCheckMedia", &ScanRunConfig::ToCheckMedia), gob::F("MediaVolPath", &ScanRunConfig::MediaVolPath))
GOB_RECORD(StartScannerReq, "StartScannerReq", gob::F("ScannerRunConfig", &StartScannerReq::ScannerRunConfig))
GOB_RECORD(StopScannerReq, "StopScannerReq", gob::F("ScannerRunID", &StopScannerReq::ScannerRunID))
GOB_RECORD(VolumeStateReq, "VolumeStateReq", gob::F("Volume", &VolumeStateReq::Volume),
           gob::F("Online", &VolumeStateReq::Online))
GOB_RECORD(PoolStateReq, "PoolStateReq", gob::F("Resname", &PoolStateReq::Resname),
           gob::F("Online", &PoolStateReq::Online))
}  // namespace scanner::program
