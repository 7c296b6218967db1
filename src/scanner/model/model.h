// The scanner's shared records: the per-file record and the stream that
// carries it from the walker to the collector, the control markers that end
// that stream, the stop codes between the scanner's tasks, a volume's run
// record, the volume status and summary records, the volume state cache,
// and the collector calls the walker makes.
//
// Record queue: each volume scanned gets a queue of kRecordQueueSize
// FileErr items, made by the run driver, filled by the walker and drained by
// the collector. An item with an empty Err is a file record; one whose Err
// is a marker carries no file and ends the stream:
//   "Last File scanned", "Volume is offline", "Error while consuming epoch":
//       flush the records in hand, then stop;
//   "No files to scan": stop without flushing.
// The walker sends at most one marker and nothing after it. The collector,
// when it stops reading (after a marker or a stop code), closes the queue,
// so a walker that is still sending never waits on a queue nobody drains.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/conc/channel.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "scanner/efl/efl.h"
#include "scanner/xilo/zyvid.h"

namespace scanner {

// ---- Volume kinds ----

enum class VolType : uint8_t {
  kUnknown = 0,
  kPrimary = 1,
  kMirlShadow = 2,
  kMirlSecondary = 3,
  kQuarnSecondary = 4,
};
// "Unknown", "Primary", "Mirl Shadow", "Mirl Secondary", "Quarn Secondary";
// "Unknown" for any other value.
std::string_view VolTypeText(VolType t);

}  // namespace scanner

namespace gojson {
// A volume kind is written as its text and left out as empty when 0.
template <>
struct Codec<scanner::VolType> {
  static std::string GoType() { return "model.VolType"; }
  static void Encode(Encoder& e, scanner::VolType v) { e.String(scanner::VolTypeText(v)); }
  static bool IsEmpty(scanner::VolType v) { return v == scanner::VolType::kUnknown; }
};
}  // namespace gojson

namespace scanner {

// ---- Control markers ----

inline constexpr std::string_view kLastFileScanned = "Last File scanned";
inline constexpr std::string_view kVolumeIsOffline = "Volume is offline";
inline constexpr std::string_view kErrorWhileConsumingEpoch = "Error while consuming epoch";
inline constexpr std::string_view kNoFilesToScan = "No files to scan";

// A fixed text used as an error; two are equal when their texts are.
class ConstError : public errs::ErrorRecord {
 public:
  explicit ConstError(std::string_view text) : text_(text) {}
  std::string Error() const override { return std::string(text_); }

 private:
  std::string_view text_;
};
errs::error Marker(std::string_view text);
// `err` is the marker `text`.
bool IsMarker(const errs::error& err, std::string_view text);
// `err` is one of the three markers that flush the records in hand.
bool IsFlushMarker(const errs::error& err);

// ---- Stop codes between the scanner's tasks ----

enum StopCode : int {
  kStopRequest = 0,         // a stop request
  kStopKill = 1,            // the orderly stop of the process
  kStopCollectorQuiet = 4,  // the collector ends without posting
  kStopUnavailable = 5,     // the collector found the server unavailable
};

// ---- The per-file record ----

// Its JSON form is the collector's: keys in field order, the ones marked
// omitempty left out when zero, false or empty.
struct FileJSON {
  std::array<int64_t, 3> EFLID{};  // "efl_id", always written
  std::string FileID;              // "fileid"
  std::string ParentID;            // "parentid"
  std::string OldParentID;         // "old_parentid"
  std::string VolumeID;            // "volid"
  scanner::VolType VolType = scanner::VolType::kUnknown;  // "voltype", as its text
  uint32_t RunID = 0;              // "runid"
  uint32_t LastFullRunID = 0;      // "lastfullrunid"
  uint32_t ScannerRunID = 0;       // "scannerrunid"
  std::string Name;                // "fileName", always written
  std::string OldName;             // "old_name"
  bool IsDir = false;              // "isDir", always written
  uint64_t DeviceID = 0;           // "dev"
  uint64_t Inode = 0;              // "inode", always written
  uint64_t NumLink = 0;            // "num_link"
  uint32_t Mode = 0;               // "filemode"
  xilo::ZYVID UID;                 // "uid", in its own JSON form
  std::string UserName;            // "user_name"
  uint32_t GID = 0;                // "gid"
  uint64_t RDeviceID = 0;          // "rdev"
  int64_t Size = 0;                // "size", always written
  int64_t BlockSize = 0;           // "blksize"
  int64_t Blocks = 0;              // "blocks"
  std::string Type;                // "fileType", always written
  int64_t AccessTime = 0;          // "accessTime", always written
  int64_t ModifiedTime = 0;        // "modifiedTime", always written
  int64_t CTime = 0;               // "ctime"
  std::string Action;              // "action"

  // The record's JSON form (Go's encoding of the same values).
  std::pair<std::string, errs::error> MarshalJSON() const;
  static constexpr auto GoJsonFields();
};

struct FileErr {
  FileJSON File;
  errs::error Err;
};

inline constexpr size_t kRecordQueueSize = 1000;
using RecordQueue = conc::Channel<FileErr>;

// ---- Volume status and summary (the collector's bodies) ----

struct ScannerStatus {
  std::string AgentName;        // "agentName"
  std::string VolumeID;         // "volumeID"
  std::string VolumeName;       // "volumeName"
  int64_t LastScannedTime = 0;  // "lastScannedTime"
  uint32_t RunID = 0;           // "runid", omitempty
  uint32_t ScannerRunID = 0;    // "scannerrunid", omitempty
  int64_t StartTime = 0;        // "startTime"
  int64_t EndTime = 0;          // "endTime"
  std::string Status;           // "status": queued, running, completed, stopped, failed, deleted
  std::string Description;      // "description"
  static constexpr auto GoJsonFields();
  gofmt::Value GoValue() const;
};

struct VolumeSummaryJson {
  std::string ServerName;       // "serverName"
  std::string VolumeID;         // "volumeID"
  std::string FileID;           // "FileID", always written
  std::string VolumeName;       // "volumeName"
  std::string PoolName;         // "poolName"
  uint64_t Files = 0;           // "files"
  uint64_t Size = 0;            // "size"
  uint64_t FreeSize = 0;        // "notInUseSize"
  uint64_t UsedSize = 0;        // "usedSize"
  int64_t LastScannedTime = 0;  // "lastScannedTime"
  uint32_t ScannerRunID = 0;    // "scannerrunid", omitempty
  bool IsIncr = false;          // "is_incremental", omitempty
  static constexpr auto GoJsonFields();
  gofmt::Value GoValue() const;
};

// ---- A volume's run record ----

struct PerVol {
  std::string Root;  // the volume's mount path
  scanner::VolType Type = scanner::VolType::kUnknown;
  std::string Primary;
  std::shared_ptr<RecordQueue> FileChannel;        // kRecordQueueSize slots
  std::shared_ptr<conc::Channel<int>> Signal;      // stop codes, unbuffered
  efl::EFL EFL;                                    // used by the run task only
  int64_t LastScannedTime = 0;                     // the run's start, Unix seconds
  int RunType = 0;                                 // 0 full walk, 1 epoch replay
  bool IsOld = false;                              // the collector speaks API version 1
  // Directories the walk could not list or enter; a volume with any is not
  // reported as cleanly completed.
  std::atomic<uint64_t> UnlistableDirs{0};

  // The volume's status record as last posted; status posts from several
  // tasks rewrite it, record builds read it.
  ScannerStatus GetStatus() const;
  void SetStatus(ScannerStatus s);

 private:
  mutable std::mutex mu_;
  ScannerStatus status_;  // guarded by mu_
};

// ---- Volume state cache ----

// Volume name -> online (2) or offline (3), as the agent reports it; a volume
// never reported counts as online. Any thread.
class VolEventCache {
 public:
  void SetVolumeState(const std::string& volume, bool online);
  bool IsVolumeOffline(const std::string& volume) const;
  void ResetForTest();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int, std::less<>> states_;  // guarded by mu_
};
// The process's cache.
VolEventCache& VolumeStates();

// ---- The collector calls the walker makes ----

// Implemented by the collector's REST client; the walker posts epochs and
// failed volume statuses through it and ignores the results.
class CollectorClient {
 public:
  virtual ~CollectorClient() = default;
  virtual errs::error SetEpoch(const std::string& active, const std::string& inactive, const std::string& volumeID) = 0;
  virtual void SendVolumeFailedStatus(PerVol& vol, const std::string& description) = 0;
};

// ---- JSON declarations ----

constexpr auto FileJSON::GoJsonFields() {
  using gojson::Field;
  using gojson::kOmitEmpty;
  return gojson::Record<FileJSON>(
      "model.FileJSON", Field("efl_id", &FileJSON::EFLID), Field("fileid", &FileJSON::FileID, kOmitEmpty),
      Field("parentid", &FileJSON::ParentID, kOmitEmpty), Field("old_parentid", &FileJSON::OldParentID, kOmitEmpty),
      Field("volid", &FileJSON::VolumeID, kOmitEmpty), Field("voltype", &FileJSON::VolType, kOmitEmpty),
      Field("runid", &FileJSON::RunID, kOmitEmpty), Field("lastfullrunid", &FileJSON::LastFullRunID, kOmitEmpty),
      Field("scannerrunid", &FileJSON::ScannerRunID, kOmitEmpty), Field("fileName", &FileJSON::Name),
      Field("old_name", &FileJSON::OldName, kOmitEmpty), Field("isDir", &FileJSON::IsDir),
      Field("dev", &FileJSON::DeviceID, kOmitEmpty), Field("inode", &FileJSON::Inode),
      Field("num_link", &FileJSON::NumLink, kOmitEmpty), Field("filemode", &FileJSON::Mode, kOmitEmpty),
      Field("uid", &FileJSON::UID, kOmitEmpty), Field("user_name", &FileJSON::UserName, kOmitEmpty),
      Field("gid", &FileJSON::GID, kOmitEmpty), Field("rdev", &FileJSON::RDeviceID, kOmitEmpty),
      Field("size", &FileJSON::Size), Field("blksize", &FileJSON::BlockSize, kOmitEmpty),
      Field("blocks", &FileJSON::Blocks, kOmitEmpty), Field("fileType", &FileJSON::Type),
      Field("accessTime", &FileJSON::AccessTime), Field("modifiedTime", &FileJSON::ModifiedTime),
      Field("ctime", &FileJSON::CTime, kOmitEmpty), Field("action", &FileJSON::Action, kOmitEmpty));
}

constexpr auto ScannerStatus::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<ScannerStatus>(
      "VolInfoParser.ScannerStatus", Field("agentName", &ScannerStatus::AgentName),
      Field("volumeID", &ScannerStatus::VolumeID), Field("volumeName", &ScannerStatus::VolumeName),
      Field("lastScannedTime", &ScannerStatus::LastScannedTime),
      Field("runid", &ScannerStatus::RunID, gojson::kOmitEmpty),
      Field("scannerrunid", &ScannerStatus::ScannerRunID, gojson::kOmitEmpty),
      Field("startTime", &ScannerStatus::StartTime), Field("endTime", &ScannerStatus::EndTime),
      Field("status", &ScannerStatus::Status), Field("description", &ScannerStatus::Description));
}

constexpr auto VolumeSummaryJson::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<VolumeSummaryJson>(
      "VolInfoParser.VolumeSummaryJson", Field("serverName", &VolumeSummaryJson::ServerName),
      Field("volumeID", &VolumeSummaryJson::VolumeID), Field("FileID", &VolumeSummaryJson::FileID),
      Field("volumeName", &VolumeSummaryJson::VolumeName), Field("poolName", &VolumeSummaryJson::PoolName),
      Field("files", &VolumeSummaryJson::Files), Field("size", &VolumeSummaryJson::Size),
      Field("notInUseSize", &VolumeSummaryJson::FreeSize), Field("usedSize", &VolumeSummaryJson::UsedSize),
      Field("lastScannedTime", &VolumeSummaryJson::LastScannedTime),
      Field("scannerrunid", &VolumeSummaryJson::ScannerRunID, gojson::kOmitEmpty),
      Field("is_incremental", &VolumeSummaryJson::IsIncr, gojson::kOmitEmpty));
}

}  // namespace scanner

