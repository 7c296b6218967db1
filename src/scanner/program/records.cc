#include "scanner/program/records.h"

namespace scanner::program {

using gofmt::ToValue;
using gofmt::Value;

Value RunStatusMonitorReq::GoValue() const {
  return Value::Record("model.RunStatusMonitorReq", {{"Runid", ToValue(Runid)}});
}

Value VolumeScanInfo::GoValue() const {
  return Value::Record("model.VolumeScanInfo", {{"VolumeId", ToValue(VolumeId)},
                                                {"AgentName", ToValue(AgentName)},
                                                {"LastScanStatus", ToValue(LastScanStatus)},
                                                {"VolumeName", ToValue(VolumeName)}});
}

Value ScanRunConfig::GoValue() const {
  std::vector<std::pair<Value, Value>> volumes;
  for (const auto& [id, info] : LastScannedVolumes) volumes.emplace_back(ToValue(id), info.GoValue());
  return Value::Record("model.ScanRunConfig",
                       {{"ScannerRunID", ToValue(ScannerRunID)},
                        {"IsIncremental", ToValue(IsIncremental)},
                        {"LastScannedVolumes", Value::Map(std::move(volumes), "map[string]model.VolumeScanInfo")},
                        {"ToCheckMedia", ToValue(ToCheckMedia)},
                        {"MediaVolPath", ToValue(MediaVolPath)}});
}

Value StartScannerReq::GoValue() const {
  return Value::Record("model.StartScannerReq", {{"ScannerRunConfig", ScannerRunConfig.GoValue()}});
}

Value StopScannerReq::GoValue() const {
  return Value::Record("model.StopScannerReq", {{"ScannerRunID", ToValue(ScannerRunID)}});
}

Value VolumeStateReq::GoValue() const {
  return Value::Record("model.VolumeStateReq", {{"Volume", ToValue(Volume)}, {"Online", ToValue(Online)}});
}

Value PoolStateReq::GoValue() const {
  return Value::Record("model.PoolStateReq", {{"Resname", ToValue(Resname)}, {"Online", ToValue(Online)}});
}

}  // namespace scanner::program
