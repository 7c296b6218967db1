// Volume methods of the service: the volume listing and the tier test.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/rpcsvc/service.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Lists the volumes of a server, each with whether it has a tier, which is found by looking for
// marker files under the mount path. ListVolumeHandler gathers the mount table, the candidate
// names and a map from name to shadow; a candidate is listed only when both maps hold it and it is
// of the kind asked for. The list goes into the reply as JSON, and so do the error presets, since
// the handler returns nullptr on each path. This constant is the shadow value of a volume that has
// none.
constexpr const char* kNoShadow = "(null)";

struct volumeInfo {
  std::string Name;
  bool TierExists = false;
  std::string ShadowVolume;
  static constexpr auto GoJsonFields() {
    return gojson::Record<volumeInfo>("main.volumeInfo", gojson::Field("volname", &volumeInfo::Name),
                                      gojson::Field("tierExists", &volumeInfo::TierExists),
                                      gojson::Field("shadowvolume", &volumeInfo::ShadowVolume));
  }
};

// No volume: the list is written as null.
struct VolumeList {
  std::optional<std::vector<volumeInfo>> Volumes;
  static constexpr auto GoJsonFields() {
    return gojson::Record<VolumeList>("main.VolumeList", gojson::Field("volumes", &VolumeList::Volumes));
  }
};

// 0 when the path exists, else the errno of the lookup.
int StatErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

bool IsVolumeTiered(const std::string& mountPath, bool mirl) {
  const std::string dir = mountPath + "/._YOLVAR/";
  // For this marker a failed lookup such as EACCES does not count; it just moves on to the next
  // one.
  if (StatErrno(dir + (mirl ? ".vol.mirl" : ".vol.quarn")) == 0) return true;
  // Anything but "does not exist" counts: the marker may be there.
  if (StatErrno(dir + (mirl ? ".sec.mirl" : ".sec.quarn")) != ENOENT) return true;
  // Reached only after ENOENT above. With mirl false, an existing .sec.mirl still makes the volume
  // count as tiered.
  return StatErrno(dir + ".sec.mirl") == 0;
}

errs::error ListVolumeHandler(const Quarn2AgentListVolumeRequestT& req, RPCResp* reply) {
  if (req.AgentName.empty()) {
    *reply = PresetReply("ErrUplAgentServerNotSpecified", "Specify a server for volume listing", 400);
    return nullptr;
  }
  const std::string server = vfs::GetServerName();
  if (server.empty()) {
    *reply = PresetReply("ErrUplAgentFailedToGetHostName", "Failed to get host name due to internal error", 500);
    return nullptr;
  }

  std::map<std::string, std::string> mounted;
  // A failure is only logged: the listing goes on with what the map holds, and volumes absent from
  // it are skipped below.
  if (auto [err, text] = vfs::InitVolumeMap(mounted); err) qlog::Errorf("%s", text);
  qlog::Debugf("Volumes from mtab file %v", mounted);
  qlog::Debugf("For host and server %s %s", req.AgentName, server);

  std::vector<std::string> candidates;
  // A name other than this server's is looked up as a resource. Without a pool the candidates stay
  // empty and the reply is a success with a null list.
  if (req.AgentName != server) {
    const std::string pool = vfs::GetPoolNameFromResourceName(req.AgentName);
    qlog::Debugf("Pool name for %s is %s", req.AgentName, pool);
    if (!pool.empty()) candidates = vfs::GetVolumeList(pool);
  } else {
    vfs::GetAllVolumesForLocalPools(candidates);
  }

  std::map<std::string, std::string> shadows;
  vfs::InitMirlShadowMap(candidates, shadows);
  qlog::Debugf("Map has volumes %v with mirl map %v", candidates, shadows);

  VolumeList list;
  for (const auto& name : candidates) {
    auto sh = shadows.find(name);
    if (sh == shadows.end()) continue;
    auto mp = mounted.find(name);
    if (mp == mounted.end()) {
      // Mounted for the file system but not in the mount table: no path to look at.
      qlog::Debugf("Skipping volume %s: not in the mount table", name);
      continue;
    }
    const std::string& mountPath = mp->second;
    // The added slash keeps the match to whole components: with mount path /a/b, the media path
    // /a/b/c matches and /a/bc does not.
    if (req.ToCheckMedia && (req.MediaVolPath == mountPath || req.MediaVolPath.rfind(mountPath + "/", 0) == 0)) {
      qlog::Debugf("Skipping volume %s as it is a configuration path", name);
      continue;
    }
    const bool none = sh->second == kNoShadow;
    // MirlPair picks one kind: true keeps volumes with a shadow, false those without. For the
    // shadow "(null)" none is true, so a request with MirlPair true skips the volume.
    if (req.MirlPair == none) continue;
    if (!list.Volumes) list.Volumes.emplace();
    if (req.MirlPair)
      list.Volumes->push_back({name, IsVolumeTiered(mountPath, true), sh->second});
    else
      list.Volumes->push_back({name, IsVolumeTiered(mountPath, false), ""});
  }

  std::string json;
  if (errs::error err = gojson::Marshal(list, json)) {
    qlog::Errorf("Cannot encode the volume list: %v", err);
    *reply = PresetReply("ErrUplAgentJsonMarshalError", "json marshalling error", 500);
    return nullptr;
  }
  // The reply was not reset on entry, so the success fields are set explicitly.
  reply->Err = false;
  reply->HttpRespCode = 200;
  reply->JsonBytes.assign(json.begin(), json.end());
  return nullptr;
}

}  // namespace agent
