// A volume's information file ("/_admin/Manage_TRELM/Volume/<volume>/
// VolumeInfo.xml") read into the volume summary and the initial queued
// status that a scan run posts before it walks the volume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "scanner/model/model.h"

namespace scanner::volinfo {

// The file as the file system writes it: any root element holding
// "volumeInfo" with "volumeID", "volumeName", "poolName", "files" (a decimal
// count) and the two sizes as texts whose first word is a byte count.
struct VolInfo {
  std::string VolumeID, VolumeName, PoolName;
  uint64_t Files = 0;
  std::string Size, FreeSize;  // "size", "notInUseSize"
};
struct VolumeSummaryXml {
  VolInfo Info;
};

// The information file of a volume (its system path; "" for a name that
// cannot name a volume's folder).
std::string VolumeInfoPath(std::string_view volume);

// Reads the file at the system path `path` (resolved in the sandbox root).
// A file that cannot be read or decoded is logged ("VolInfo XmlParse") and
// gives what was decoded before the failure; there is no error result.
VolumeSummaryXml XmlParse(const std::string& path);

// The summary: sizes cut to their first word and parsed (a failure logs
// "VolInfo copytojson" and leaves the sizes that follow it 0), used size =
// size - free size.
VolumeSummaryJson CopyToJson(const VolumeSummaryXml& x);

// The summary of the file at `path` for a run, and the volume's first status
// record: "queued", "Queued for scanning", start and end time now.
std::pair<VolumeSummaryJson, ScannerStatus> XmlParseToJson(const std::string& path, const std::string& agentName,
                                                           uint32_t scannerRunID, int64_t lastScannedTime);

}  // namespace scanner::volinfo
