/*
 * Turns a volume's XML information file into the summary and the first status record of a scan
 * run. XmlParseToJson chains the steps: XmlParse decodes the file into texts and a file count,
 * CopyToJson turns the size texts into numbers, and the run's own values are added last. No step
 * returns an error; a failure is logged and the caller still gets both results. The functions
 * share no state between calls.
 */
#include "scanner/volinfo/volinfo.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "foundation/qlog.h"
#include "platform/paths.h"
#include "storage/manage/efl_epoch.h"
#include "storage/policyrules/gocompat.h"
#include "storage/xml/goxml.h"

namespace scanner::volinfo {
namespace {

constexpr size_t kMaxFileBytes = 1u << 20;

// The first blank-separated word.
std::string_view FirstWord(std::string_view s) { return s.substr(0, s.find(' ')); }

// `out` is written only on success, so a caller's default survives a bad number.
bool ParseCount(std::string_view s, uint64_t& out) {
  const auto r = policyrules::gocompat::ParseUint(s);
  if (r.status != policyrules::gocompat::ParseStatus::kOk) return false;
  out = r.value;
  return true;
}

}  // namespace

std::string VolumeInfoPath(std::string_view volume) {
  if (!manage::ValidVolumeName(volume)) return "";
  return std::string(platform::kManageVolumeDir) + "/" + std::string(volume) + "/VolumeInfo.xml";
}

VolumeSummaryXml XmlParse(const std::string& path) {
  VolumeSummaryXml x;
  std::ifstream in(platform::Path(path), std::ios::binary);
  std::string data;
  if (in) {
    // One byte more than the limit is asked for, so a file of exactly 1048576 bytes passes and a
    // longer one shows itself by filling the extra byte.
    data.resize(kMaxFileBytes + 1);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
  }
  // Reaching the end before the buffer is full also fails the stream, which is the normal case;
  // only a failure without end of file, such as a failed open, is an error.
  if (!in && !in.eof()) {
    qlog::Info("VolInfo XmlParse", "cannot read " + path);
    return x;
  }
  if (data.size() > kMaxFileBytes) {
    qlog::Info("VolInfo XmlParse", path + " is too long");
    return x;
  }
  std::string files;
  goxml::Struct s;
  s.Child("volumeInfo", [&x, &files](goxml::Struct& c) {
    c.Text("volumeID", &x.Info.VolumeID)
        .Text("volumeName", &x.Info.VolumeName)
        .Text("poolName", &x.Info.PoolName)
        .Text("files", &files)
        .Text("size", &x.Info.Size)
        .Text("notInUseSize", &x.Info.FreeSize);
  });
  if (errs::error err = goxml::Unmarshal(data, s, goxml::Mode::kStrict)) {
    qlog::Info("VolInfo XmlParse", err);
  }
  // The count is read as text so that blanks around it can be trimmed. An absent or blank element
  // leaves 0 without a log line.
  const std::string_view count = goxml::TrimSpace(files);
  if (!count.empty() && !ParseCount(count, x.Info.Files)) {
    qlog::Info("VolInfo XmlParse", "files is not a count: " + files);
  }
  return x;
}

VolumeSummaryJson CopyToJson(const VolumeSummaryXml& x) {
  VolumeSummaryJson j;
  j.VolumeID = x.Info.VolumeID;
  j.VolumeName = x.Info.VolumeName;
  j.PoolName = x.Info.PoolName;
  j.Files = x.Info.Files;
  uint64_t size = 0, free = 0;
  // Only the first word counts: "1000 bytes" gives 1000.
  if (!ParseCount(FirstWord(x.Info.Size), size)) {
    qlog::Info("VolInfo copytojson", x.Info.Size);
    return j;
  }
  j.Size = size;
  if (!ParseCount(FirstWord(x.Info.FreeSize), free)) {
    qlog::Info("VolInfo copytojson", x.Info.FreeSize);
    return j;
  }
  j.FreeSize = free;
  // Reached only when both sizes were parsed: 1000 in all and 400 free give 600 used.
  j.UsedSize = size - free;
  return j;
}

std::pair<VolumeSummaryJson, ScannerStatus> XmlParseToJson(const std::string& path, const std::string& agentName,
                                                           uint32_t scannerRunID, int64_t lastScannedTime) {
  // An unreadable file does not stop the run's records: the status is still "queued", with an
  // empty volume identity and name.
  VolumeSummaryJson summary = CopyToJson(XmlParse(path));
  summary.ServerName = agentName;
  summary.LastScannedTime = lastScannedTime;
  summary.ScannerRunID = scannerRunID;
  ScannerStatus status;
  status.AgentName = agentName;
  status.VolumeID = summary.VolumeID;
  status.VolumeName = summary.VolumeName;
  status.LastScannedTime = lastScannedTime;
  status.ScannerRunID = scannerRunID;
  status.StartTime = std::time(nullptr);
  status.EndTime = std::time(nullptr);
  status.Status = "queued";
  status.Description = "Queued for scanning";
  return {summary, status};
}

}  // namespace scanner::volinfo
