/*
 * Decides which volumes a scan run walks. GetVolumesToScan collects the local pools' volumes in a
 * map, lets GetClusterVolsToScan add or replace entries, builds the shadow maps and then asks
 * GetVolType about each name. Classification comes last because it needs the finished shadow map;
 * it reads the markers through GetPrimaryName, whose StatError tells a missing marker from an
 * unreadable one. The map is ordered, so the result follows the names of the primary volumes.
 */
#include "scanner/volumes/volumes.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "foundation/gostrings.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "storage/vfs/vfs.h"

namespace scanner::volumes {
namespace {

const qlog::LogFields kScanLog{qlog::kVeskScanner, qlog::kOpScanner, nullptr};
const qlog::LogFields kListLog{qlog::kUplAgent, qlog::kOpListVol, nullptr};

// A marker's first line is two volume names; more than this is no marker.
constexpr size_t kMaxMarkerLine = 4096;

// The status error of a marker file, with its errno so that "does not exist"
// can be told apart; reads as Go's *PathError.
class StatError : public errs::ErrorRecord {
 public:
  // The text is made at once and the number kept beside it, so IsNotExist can test the cause
  // without parsing the message.
  StatError(const std::string& path, int err) : text_(platform::PathError("stat", path, err).Error()), errno_(err) {}
  std::string Error() const override { return text_; }
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};

// Only a StatError can mean "does not exist". The plain errors for a marker that will not open or
// lacks its second name give false here.
bool IsNotExist(const errs::error& err) {
  const StatError* s = err.As<StatError>();
  return s != nullptr && s->Errno() == ENOENT;
}

}  // namespace

gofmt::Value VolumeToScan::GoValue() const {
  using gofmt::Value;
  return Value::Record("vfs.VolumeToScan", {{"Server", Value::String(Server)},
                                            {"CN", Value::String(CN)},
                                            {"FQDN", Value::String(FQDN)},
                                            {"VolumeName", Value::String(VolumeName)}});
}

std::pair<std::string, errs::error> GetPrimaryName(const std::string& markerPath) {
  struct stat st;
  // The status is asked before opening because a failed ifstream gives no errno of its own to
  // report.
  if (::stat(markerPath.c_str(), &st) != 0) {
    return {"", errs::error(std::make_shared<const StatError>(markerPath, errno))};
  }
  std::ifstream in(markerPath);
  if (!in) return {"", errs::New("Failed to open tier config file " + markerPath)};
  std::string head(kMaxMarkerLine, '\0');
  in.read(head.data(), static_cast<std::streamsize>(kMaxMarkerLine));
  head.resize(static_cast<size_t>(in.gcount()));
  // An empty marker is no error: GetVolType still takes the volume for a secondary, with an empty
  // primary name.
  if (head.empty()) return {"", nullptr};  // an empty file
  const std::string line = head.substr(0, head.find('\n'));
  // Both names must be there although only the first is returned: "vol1 vol2" gives "vol1", and
  // "vol1" alone is an error.
  const auto words = gostrings::Fields(line);
  if (words.size() < 2) return {"", errs::New("Secondary name is missing in " + markerPath)};
  return {std::string(words[0]), nullptr};
}

std::tuple<VolType, std::string, errs::error> GetVolType(std::string_view volume,
                                                          const std::map<std::string, std::string>& shadows) {
  auto [mount, merr] = vfs::GetMountPathFromVolumeName(volume);
  if (merr) return {VolType::kUnknown, "", merr};
  const std::pair<const char*, VolType> markers[] = {{kMirlSecondaryMarker, VolType::kMirlSecondary},
                                                     {kQuarnSecondaryMarker, VolType::kQuarnSecondary}};
  // The order of the array is the order of precedence. A missing marker leads to the next one; any
  // other failure ends the search as unknown, so that a secondary is not mistaken for a primary.
  for (const auto& [marker, kind] : markers) {
    auto [primary, err] = GetPrimaryName(mount + marker);
    if (!err) return {kind, primary, nullptr};
    if (!IsNotExist(err)) return {VolType::kUnknown, "", err};
  }
  // The shadow test comes after the markers, so a shadow that also carries a marker counts as a
  // secondary.
  if (auto it = shadows.find(mount); it != shadows.end()) return {VolType::kMirlShadow, it->second, nullptr};
  return {VolType::kPrimary, std::string(volume), nullptr};
}

VolumeMap GetClusterVolsToScan(VolumeMap volumes) {
  std::vector<vfs::ResourceData> resources;
  // A failure is logged there; the resources read before it still count.
  (void)vfs::GetResourcesToRegister(resources, false);
  for (const vfs::ResourceData& r : resources) {
    const std::string pool = vfs::GetPoolNameFromResourceName(r.Cn);
    kListLog.Infof("Pool name for resource %+v is %s", r, pool);
    // Resources that give no pool name are passed over.
    if (pool.empty()) continue;
    const std::vector<std::string> names = vfs::GetVolumeList(pool);
    kListLog.Infof("Volumes for pool %s is %v", pool, names);
    for (const std::string& name : names) volumes[name] = VolumeToScan{r.Name, r.Cn, r.Fdn, name};
  }
  kListLog.Infof("Volumes from cluster = %v", volumes);
  return volumes;
}

std::vector<VolumeToScan> GetVolumesToScan(bool filterMirlShadow) {
  kScanLog.Debugf("Filter mirl shadow is %v", filterMirlShadow);
  const std::string server = vfs::GetServerName();
  kListLog.Debugf("The server is %s", server);

  std::vector<std::string> local;
  vfs::GetAllVolumesForLocalPools(local);
  kListLog.Debugf("The Volumes for local pool are %v", local);
  VolumeMap volumes;
  // Local entries go in first, so a cluster resource that lists the same volume takes its place in
  // the next step.
  for (const std::string& name : local) volumes[name] = VolumeToScan{server, "", "", name};
  volumes = GetClusterVolsToScan(std::move(volumes));
  kListLog.Debugf("The Volumes are %v", volumes);

  // Primary -> its shadow volume's name (its mount path when that is not in
  // the mount table), and shadow mount path -> primary.
  std::vector<std::string> names;
  names.reserve(volumes.size());
  for (const auto& [name, v] : volumes) names.push_back(name);
  std::map<std::string, std::string> shadowOf;
  vfs::InitMirlShadowMap(names, shadowOf);
  std::map<std::string, std::string> primaryOfMount;
  for (auto& [primary, shadow] : shadowOf) {
    auto [shadowName, err] = vfs::GetBareVolumeFromMountPath(shadow);
    if (err) continue;
    // The mount path is saved as a key before the next line overwrites it with the volume name;
    // `shadow` refers to the value inside shadowOf. A shadow that has no name keeps its path there
    // and gets no entry in primaryOfMount.
    primaryOfMount[shadow] = primary;
    shadow = shadowName;
  }
  kListLog.Debugf("The Mirl Shadow Map is %v", shadowOf);

  std::vector<VolumeToScan> result;
  for (const auto& [name, v] : volumes) {
    auto [kind, primary, err] = GetVolType(name, primaryOfMount);
    kScanLog.Debugf("The volume to find is %v and its type is %s", name, VolTypeText(kind));
    // Secondaries, shadows and volumes of unknown kind all drop out here; a shadow can come back
    // only through its primary below.
    if (kind != VolType::kPrimary) continue;
    result.push_back(v);
    if (filterMirlShadow) continue;
    auto sh = shadowOf.find(name);
    if (sh == shadowOf.end() || sh->second.empty()) continue;
    // The shadow is added only when it is itself among the collected volumes, since its server and
    // resource names come from that entry.
    if (auto sv = volumes.find(sh->second); sv != volumes.end()) result.push_back(sv->second);
  }
  kScanLog.Debugf("Will be scanning %v", result);
  return result;
}

}  // namespace scanner::volumes
