// The volumes a scan run covers: the volumes of this server's local pools and
// of the cluster pools it may serve, each classified by the tier marker files
// on the volume and by the Mirl shadow-volume map. Only primary volumes are
// scanned; with filterMirlShadow false a primary's mounted Mirl shadow volume
// is scanned right after it.
//
//   for (const VolumeToScan& v : scanner::volumes::GetVolumesToScan(true)) ...
//
// Kinds, from the markers under the volume's "._YOLVAR" folder:
//   ".sec.mirl"   Mirl Secondary (wins over ".sec.quarn")
//   ".sec.quarn"  Quarn Secondary
//   the mount path of a primary's Mirl shadow volume: Mirl Shadow
//   otherwise     Primary
// A volume that cannot be classified (not in the mount table, a marker that
// cannot be read or names no secondary) is left out of the run.
//
// Nothing is cached: every call reads the mount table, the pools, the cluster
// and the markers again. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "scanner/model/model.h"

namespace scanner::volumes {

inline constexpr const char* kMirlSecondaryMarker = "/._YOLVAR/.sec.mirl";
inline constexpr const char* kQuarnSecondaryMarker = "/._YOLVAR/.sec.quarn";

// One volume chosen for a run.
struct VolumeToScan {
  std::string Server;      // the server, or the cluster resource that owns the volume
  std::string CN;          // the cluster resource's common name; "" for a local volume
  std::string FQDN;        // the cluster resource's distinguished name; "" for a local volume
  std::string VolumeName;
  gofmt::Value GoValue() const;
  bool operator==(const VolumeToScan&) const = default;
};

// Volume name -> its entry.
using VolumeMap = std::map<std::string, VolumeToScan>;

// The volumes of one run: each primary, and with filterMirlShadow false its
// shadow volume right after it.
std::vector<VolumeToScan> GetVolumesToScan(bool filterMirlShadow);

// The kind of a volume and, for a secondary or shadow, its primary's name
// (for a primary its own name). `shadows` maps a shadow volume's mount path
// to its primary's name.
std::tuple<VolType, std::string, errs::error> GetVolType(std::string_view volume,
                                                          const std::map<std::string, std::string>& shadows);

// The primary volume named by a tier marker file ("<primary> <secondary>").
// A file that is missing or cannot be looked at gives the status error
// unchanged ("stat <path>: no such file or directory").
std::pair<std::string, errs::error> GetPrimaryName(const std::string& markerPath);

// Adds the volumes of the cluster pools this server may serve, as entries of
// their resource (replacing a local entry of the same name).
VolumeMap GetClusterVolsToScan(VolumeMap volumes);

}  // namespace scanner::volumes
