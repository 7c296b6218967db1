/*
 * Turns the scanner's shared records into the forms other tasks and the log use, and guards the
 * two pieces of state those tasks share. Stream markers are ordinary errors recognised by their
 * text, so the sender and the reader of a record queue need no common object. A volume's status is
 * copied in and out under its mutex, while the volume state cache lets readers run side by side
 * and writers alone.
 */
#include "scanner/model/model.h"

namespace scanner {

std::string_view VolTypeText(VolType t) {
  switch (t) {
    case VolType::kPrimary: return "Primary";
    case VolType::kMirlShadow: return "Mirl Shadow";
    case VolType::kMirlSecondary: return "Mirl Secondary";
    case VolType::kQuarnSecondary: return "Quarn Secondary";
    default: return "Unknown";
  }
}

// The error keeps a view of `text`, not a copy, so the characters must outlive every holder of the
// error; the k... constants do.
errs::error Marker(std::string_view text) { return errs::error(std::make_shared<const ConstError>(text)); }

// An empty `err`, as on a file record, is tested first and matches no marker.
bool IsMarker(const errs::error& err, std::string_view text) { return err && err.Error() == text; }

bool IsFlushMarker(const errs::error& err) {
  return IsMarker(err, kLastFileScanned) || IsMarker(err, kVolumeIsOffline) || IsMarker(err, kErrorWhileConsumingEpoch);
}

// The text comes back even when encoding fails, so check the error before using it.
std::pair<std::string, errs::error> FileJSON::MarshalJSON() const {
  std::string out;
  errs::error err = gojson::Marshal(*this, out);
  return {std::move(out), std::move(err)};
}

// Keys here are the field names, and a zero RunID stays in, unlike in the JSON form.
gofmt::Value ScannerStatus::GoValue() const {
  using gofmt::Value;
  return Value::Record("VolInfoParser.ScannerStatus",
                       {{"AgentName", Value::String(AgentName)},
                        {"VolumeID", Value::String(VolumeID)},
                        {"VolumeName", Value::String(VolumeName)},
                        {"LastScannedTime", Value::Int(LastScannedTime, "int64")},
                        {"RunID", Value::Uint(RunID, "uint32")},
                        {"ScannerRunID", Value::Uint(ScannerRunID, "uint32")},
                        {"StartTime", Value::Int(StartTime, "int64")},
                        {"EndTime", Value::Int(EndTime, "int64")},
                        {"Status", Value::String(Status)},
                        {"Description", Value::String(Description)}});
}

gofmt::Value VolumeSummaryJson::GoValue() const {
  using gofmt::Value;
  return Value::Record("VolInfoParser.VolumeSummaryJson",
                       {{"ServerName", Value::String(ServerName)},
                        {"VolumeID", Value::String(VolumeID)},
                        {"FileID", Value::String(FileID)},
                        {"VolumeName", Value::String(VolumeName)},
                        {"PoolName", Value::String(PoolName)},
                        {"Files", Value::Uint(Files, "uint64")},
                        {"Size", Value::Uint(Size, "uint64")},
                        {"FreeSize", Value::Uint(FreeSize, "uint64")},
                        {"UsedSize", Value::Uint(UsedSize, "uint64")},
                        {"LastScannedTime", Value::Int(LastScannedTime, "int64")},
                        {"ScannerRunID", Value::Uint(ScannerRunID, "uint32")},
                        {"IsIncr", Value::Bool(IsIncr)}});
}

// Returns a copy, so a get, change and set sequence is not atomic: a status set in between is
// overwritten.
ScannerStatus PerVol::GetStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

void PerVol::SetStatus(ScannerStatus s) {
  std::lock_guard lk(mu_);
  status_ = std::move(s);
}

void VolEventCache::SetVolumeState(const std::string& volume, bool online) {
  std::unique_lock lk(mu_);
  states_[volume] = online ? 2 : 3;
}

// Uses find, since operator[] would insert an entry while only the shared lock is held.
bool VolEventCache::IsVolumeOffline(const std::string& volume) const {
  std::shared_lock lk(mu_);
  auto it = states_.find(volume);
  return it != states_.end() && it->second == 3;
}

void VolEventCache::ResetForTest() {
  std::unique_lock lk(mu_);
  states_.clear();
}

VolEventCache& VolumeStates() {
  static VolEventCache cache;
  return cache;
}

}  // namespace scanner
