// The records of quarnscanner's RPC service "Handler". They travel in the
// self-describing encoding, which matches fields by name: the field names
// are wire names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/gofmt.h"
#include "scanner/driver/driver.h"
#include "wire/gob/types.h"

// The run request as it travels, and its %v form.
namespace scanner::driver {
gofmt::Value GoValue(const VolumeScanInfo& v);
gofmt::Value GoValue(const ScanRunConfig& c);
bool operator==(const VolumeScanInfo& a, const VolumeScanInfo& b);
bool operator==(const ScanRunConfig& a, const ScanRunConfig& b);
GOB_RECORD(VolumeScanInfo, "VolumeScanInfo", gob::F("VolumeId", &VolumeScanInfo::VolumeId),
           gob::F("AgentName", &VolumeScanInfo::AgentName), gob::F("LastScanStatus", &VolumeScanInfo::LastScanStatus),
           gob::F("VolumeName", &VolumeScanInfo::VolumeName))
GOB_RECORD(ScanRunConfig, "ScanRunConfig", gob::F("ScannerRunID", &ScanRunConfig::ScannerRunID),
           gob::F("IsIncremental", &ScanRunConfig::IsIncremental),
           gob::F("LastScannedVolumes", &ScanRunConfig::LastScannedVolumes),
           gob::F("ToCheckMedia", &ScanRunConfig::ToCheckMedia), gob::F("MediaVolPath", &ScanRunConfig::MediaVolPath))
}  // namespace scanner::driver

namespace scanner::program {

struct RunStatusMonitorReq {
  uint32_t Runid = 0;
  gofmt::Value GoValue() const;
};

struct StartScannerReq {
  driver::ScanRunConfig ScannerRunConfig;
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
GOB_RECORD(StartScannerReq, "StartScannerReq", gob::F("ScannerRunConfig", &StartScannerReq::ScannerRunConfig))
GOB_RECORD(StopScannerReq, "StopScannerReq", gob::F("ScannerRunID", &StopScannerReq::ScannerRunID))
GOB_RECORD(VolumeStateReq, "VolumeStateReq", gob::F("Volume", &VolumeStateReq::Volume),
           gob::F("Online", &VolumeStateReq::Online))
GOB_RECORD(PoolStateReq, "PoolStateReq", gob::F("Resname", &PoolStateReq::Resname),
           gob::F("Online", &PoolStateReq::Online))
}  // namespace scanner::program
