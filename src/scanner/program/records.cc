/*
 * Builds the gofmt values under which the RPC requests appear in the log, and compares run
 * configurations field by field. The requests of the program namespace wrap their own fields, and
 * the start request nests the value built for the driver's configuration. The type and field names
 * are written out by hand as text, so renaming a member does not change what is printed.
 */
#include "scanner/program/records.h"

namespace scanner::driver {

using gofmt::ToValue;
using gofmt::Value;

// A new member has to be added here, in operator== below and in the GOB_RECORD list of the header;
// none of the three is derived from another.
Value GoValue(const VolumeScanInfo& v) {
  return Value::Record("model.VolumeScanInfo", {{"VolumeId", ToValue(v.VolumeId)},
                                                {"AgentName", ToValue(v.AgentName)},
                                                {"LastScanStatus", ToValue(v.LastScanStatus)},
                                                {"VolumeName", ToValue(v.VolumeName)}});
}

Value GoValue(const ScanRunConfig& c) {
  // The map's entries are first collected as pairs of values, each volume converted by the
  // overload above, because Value::Map takes pairs together with the Go name of the map type.
  std::vector<std::pair<Value, Value>> volumes;
  for (const auto& [id, info] : c.LastScannedVolumes) volumes.emplace_back(ToValue(id), GoValue(info));
  return Value::Record("model.ScanRunConfig",
                       {{"ScannerRunID", ToValue(c.ScannerRunID)},
                        {"IsIncremental", ToValue(c.IsIncremental)},
                        {"LastScannedVolumes", Value::Map(std::move(volumes), "map[string]model.VolumeScanInfo")},
                        {"ToCheckMedia", ToValue(c.ToCheckMedia)},
                        {"MediaVolPath", ToValue(c.MediaVolPath)}});
}

bool operator==(const VolumeScanInfo& a, const VolumeScanInfo& b) {
  return a.VolumeId == b.VolumeId && a.AgentName == b.AgentName && a.LastScanStatus == b.LastScanStatus &&
         a.VolumeName == b.VolumeName;
}

// Comparing LastScannedVolumes relies on the VolumeScanInfo operator above, so two configurations
// that differ just in one volume's LastScanStatus are unequal.
bool operator==(const ScanRunConfig& a, const ScanRunConfig& b) {
  return a.ScannerRunID == b.ScannerRunID && a.IsIncremental == b.IsIncremental &&
         a.LastScannedVolumes == b.LastScannedVolumes && a.ToCheckMedia == b.ToCheckMedia &&
         a.MediaVolPath == b.MediaVolPath;
}

}  // namespace scanner::driver

namespace scanner::program {

using gofmt::ToValue;
using gofmt::Value;

Value RunStatusMonitorReq::GoValue() const {
  return Value::Record("model.RunStatusMonitorReq", {{"Runid", ToValue(Runid)}});
}

Value StartScannerReq::GoValue() const {
  // The qualification is needed: inside this member function a plain GoValue would find the
  // member, which takes no argument, and hide the driver's overloads.
  return Value::Record("model.StartScannerReq", {{"ScannerRunConfig", driver::GoValue(ScannerRunConfig)}});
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
