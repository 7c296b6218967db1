// The emulator's model of the file server: pools, volumes with their
// attributes and event-file-list epochs, and the cluster's resources with
// their scripts. Tests load it as JSON through the control file and read it
// back; the management files answer from it.
//
// JSON form (every key optional):
//   {"pools":   [{"name", "state", "attributes": ["shared", ...]}],
//    "volumes": [{"name", "pool", "state", "mountPoint", "device", "volumeID",
//                 "supported": [...], "enabled": [...], "shredding",
//                 "files", "size", "freeSize",
//                 "nextEpoch", "active": [...], "used": [...], "interval",
//                 "pings": {epoch: count},
//                 "events": {epoch: [{"name", "newName", "action", "directory"}]}}],
//    "cluster": null | {"resources": [{"name", "dn", "pool", "type", "ip",
//                 "state", "location", "incarnation", "revision", "upSince",
//                 "loadScript", "unloadScript", "monitorScript"}]},
//    "mounting": null | {"mtab", "mediaRoot", "backingRoot", "trelmvol"}}
// A script given as null (or left out) is absent from the replies, which is
// not the same as an empty script. With "mounting", a volume that a request
// adds is mounted as the file system would mount it (see volume_admin.h). Without "cluster" the server has no
// cluster and the cluster management files do not exist.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelmfs {

struct FileEvent {
  std::string name, newName;
  int64_t action = 1;
  bool directory = false;
  std::string realName;  // the entry's path now; empty: the name
  int64_t id1 = 0, id2 = 0, id3 = 0;
};

struct Volume {
  std::string name, pool, state = "mounted", mountPoint, device, volumeID;
  std::vector<std::string> supported, enabled;
  uint64_t shredding = 0;
  uint64_t files = 0, size = 0, freeSize = 0;
  uint64_t nextEpoch = 1;
  std::vector<std::string> active, used;
  int64_t interval = 1209600;
  std::map<std::string, uint64_t> pings;
  std::map<std::string, std::vector<FileEvent>> events;
  std::string eventJournal;    // the volume's journal of file operations (event_journal.h)
  uint64_t journalOffset = 0;  // bytes of it already added to the epochs
};

struct Pool {
  std::string name, state = "ACTIVE";
  std::vector<std::string> attributes;
};

struct Resource {
  std::string name, dn, pool, type = "pool", ip, state = "Running", location, incarnation = "1",
      revision = "1", upSince;
  std::optional<std::string> loadScript, unloadScript, monitorScript;
};

struct Cluster {
  std::vector<Resource> resources;
};

// Where volumes added by requests are mounted: <mediaRoot>/<name> served by
// the volume emulator `trelmvol` from <backingRoot>/<name>, listed in `mtab`.
struct Mounting {
  std::string mtab, mediaRoot, backingRoot, trelmvol;
};

struct Model {
  std::vector<Pool> pools;
  std::vector<Volume> volumes;
  std::optional<Cluster> cluster;
  std::optional<Mounting> mounting;

  Volume* FindVolume(const std::string& name);
  Pool* FindPool(const std::string& name);
  Resource* FindResource(const std::string& name);
};

// Model <-> JSON. FromJson fails (false, err set) on a value of a wrong type.
bool FromJson(const nlohmann::json& j, Model& m, std::string& err);
nlohmann::json ToJson(const Model& m);

// The management files the model answers on.
enum class FileKind { kManage, kClusterConfig, kClusterManage, kFileEvents, kVolumeInfo };

// The 51-byte text written before requests on the files that take it.
inline constexpr std::string_view kVirtualIOPrefix = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// Answers one request written to a management file; may change the model.
std::string Answer(Model& m, FileKind kind, const std::string& volume, const std::string& request);

// The content of a volume's information file.
std::string VolumeInfoXml(const Volume& v);

}  // namespace trelmfs
