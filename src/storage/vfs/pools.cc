// Pools, their volumes and the pool-type cluster resources, read through the
// management files.
#include <sys/stat.h>

#include <cerrno>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/paths.h"
#include "storage/manage/manage.h"
#include "storage/vfs/vfs.h"
#include "storage/xml/goxml.h"

namespace vfs {
namespace {

const qlog::LogFields kLog{qlog::kUplAgent, qlog::kOpListVol, nullptr};

struct PoolInfoT {
  std::string PoolName, PoolState, Attributes;
};

struct ResourceInfoT {
  std::string Name, ResType, IPAddress, DistinguishedName, PoolName, State, Location, Incarnation, Revision,
      UpSince;
};

// Maps the child elements of one resourceInfo to the fields. The resource type is kept as raw
// inner markup, so the callers' search for "pool" finds the word whether it is an element name or
// text.
void BindResource(goxml::Struct& r, ResourceInfoT& e) {
  r.Text("name", &e.Name)
      .Child("resourceType", [&e](goxml::Struct& t) { t.InnerXML(&e.ResType); })
      .Text("ipAddress", &e.IPAddress)
      .Text("distinguishedName", &e.DistinguishedName)
      .Text("poolName", &e.PoolName)
      .Text("state", &e.State)
      .Text("location", &e.Location)
      .Text("incarnation", &e.Incarnation)
      .Text("revision", &e.Revision)
      .Text("upSince", &e.UpSince);
}

// Sends the resource listing to the cluster file `path` and reads the
// resources from the reply element `outer`.
errs::error ListResources(const char* path, std::string_view outer, std::vector<ResourceInfoT>* out) {
  // The same element name wraps the request and is expected around the reply. It is inserted
  // without escaping, so `outer` must be a plain element name.
  const std::string request =
      "<" + std::string(outer) + "><listClusterResources/></" + std::string(outer) + ">";
  std::string content;
  if (errs::error err = manage::DoHaldoRequest(path, qlog::kOpListVol, request, &content)) {
    kLog.Errorf("Error in get resource list, error processing haldo request: %s", err);
    return err;
  }
  goxml::Struct s{std::string(outer)};
  // The ">" path names nested elements, so each resourceInfo inside listClusterResources becomes
  // one entry of `out`.
  s.List<ResourceInfoT>("listClusterResources>resourceInfo", out, BindResource);
  if (errs::error err = goxml::Unmarshal(content, s, goxml::Mode::kLenient)) {
    kLog.Errorf("Error in get resource list, error decoding xml response: %s", err);
    return err;
  }
  return nullptr;
}

// A case-sensitive substring test: it also holds when `part` is only a piece of a longer word.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The GoValue methods give the record form in which the %v and %+v log lines of this code print
// these types. A field added to a type shows up in the logs only once it is listed here too.
gofmt::Value PoolEntry::GoValue() const {
  return gofmt::Value::Record("vfs.PoolEntry",
                              {{"Name", gofmt::Value::String(Name)}, {"Shared", gofmt::Value::Bool(Shared)}});
}
gofmt::Value ResourceEntry::GoValue() const {
  return gofmt::Value::Record("vfs.ResourceEntry", {{"Name", gofmt::Value::String(Name)},
                                                    {"DistinguishedName", gofmt::Value::String(DistinguishedName)},
                                                    {"PoolName", gofmt::Value::String(PoolName)}});
}
gofmt::Value ResourceToManageEntry::GoValue() const {
  return gofmt::Value::Record("vfs.ResourceToManageEntry", {{"Name", gofmt::Value::String(Name)},
                                                            {"State", gofmt::Value::String(State)},
                                                            {"Location", gofmt::Value::String(Location)},
                                                            {"Incarnation", gofmt::Value::String(Incarnation)},
                                                            {"UpSince", gofmt::Value::String(UpSince)}});
}
gofmt::Value ResourceData::GoValue() const {
  return gofmt::Value::Record("vfs.ResourceData", {{"Cn", gofmt::Value::String(Cn)},
                                                   {"Fdn", gofmt::Value::String(Fdn)},
                                                   {"Name", gofmt::Value::String(Name)}});
}

// Asks the management interface for all pools and reduces each reply entry to its name and whether
// it is shared. A failed request or an unreadable reply is logged here and returned with an empty
// list.
std::pair<std::vector<PoolEntry>, errs::error> GetPoolList() {
  std::string content;
  if (errs::error err =
          manage::DoTrelmRequest(qlog::kOpListVol, "<server><listPools/><noSnapshot/></server>", &content)) {
    kLog.Errorf("Failed to get pool list, err: %s", err);
    return {{}, err};
  }
  std::vector<PoolInfoT> infos;
  goxml::Struct s("server");
  s.List<PoolInfoT>("listPools>poolSimpleInfo", &infos, [](goxml::Struct& p, PoolInfoT& e) {
    p.Text("poolName", &e.PoolName).Text("poolState", &e.PoolState).Child("enabledAttributes", [&e](goxml::Struct& a) {
      a.InnerXML(&e.Attributes);
    });
  });
  if (errs::error err = goxml::Unmarshal(content, s, goxml::Mode::kLenient)) {
    kLog.Errorf("Error while decoding response for get pool list, err: %s, len: %d, data: %s", err, content.size(),
                content);
    return {{}, err};
  }
  std::vector<PoolEntry> pools;
  // The attributes are raw inner markup, so an element like <shared/> is enough to make a pool
  // shared. A pool without enabledAttributes has an empty text here and counts as local.
  for (const PoolInfoT& p : infos) pools.push_back({p.PoolName, Contains(p.Attributes, "shared")});
  kLog.Debugf("The Pool list is %v", pools);
  return {pools, nullptr};
}

// Returns the volume names of one pool. Failures are logged and give an empty list, so a caller
// cannot tell a failed request from a pool without volumes.
std::vector<std::string> GetVolumeList(std::string_view pool) {
  const std::string request =
      "<pool><getPoolInfo><poolName>" + goxml::EscapeText(pool) + "</poolName><volumes/></getPoolInfo></pool>";
  std::string content;
  if (errs::error err = manage::DoTrelmRequest(qlog::kOpListVol, request, &content)) {
    kLog.Errorf("Failed to get volume list, error = %s", err);
    return {};
  }
  struct VolumeNameT {
    std::string Name;
  };
  std::vector<VolumeNameT> names;
  goxml::Struct s("pool");
  s.List<VolumeNameT>("getPoolInfo>volumeInfo>volumeName", &names,
                      [](goxml::Struct& v, VolumeNameT& e) { v.CharData(&e.Name); });
  if (errs::error err = goxml::Unmarshal(content, s, goxml::Mode::kLenient)) {
    kLog.Errorf("Failed to get volume list, decoding error: %v", err);
    return {};
  }
  std::vector<std::string> volumes;
  for (const VolumeNameT& v : names) {
    // A nameless entry is logged with the whole reply and skipped; the other volumes are still
    // returned.
    if (v.Name.empty()) {
      kLog.Errorf("No volume name found, xml resp: %s", content);
      continue;
    }
    volumes.push_back(v.Name);
  }
  kLog.Debugf("The Volume list is %v", volumes);
  return volumes;
}

// Appends to `volumes` and keeps what is already there. It reports no error: if the pools cannot
// be listed nothing is added, and a pool whose volumes cannot be read adds nothing.
void GetAllVolumesForLocalPools(std::vector<std::string>& volumes) {
  auto [pools, err] = GetPoolList();
  if (err) return;
  for (const PoolEntry& p : pools) {
    if (p.Shared) continue;
    for (std::string& v : GetVolumeList(p.Name)) volumes.push_back(std::move(v));
  }
}

// Searches the pools in the order listed, with one volume request per pool, and stops at the first
// exact match. Since GetVolumeList hides its failures, a pool that could not be read counts as one
// without the volume, and the search goes on.
std::pair<PoolDetails, errs::error> GetPoolDetailsForVolume(std::string_view volume) {
  auto [pools, err] = GetPoolList();
  if (err) return {{}, err};
  for (const PoolEntry& p : pools) {
    for (const std::string& v : GetVolumeList(p.Name)) {
      if (v == volume) return {{p.Name, p.Shared}, nullptr};
    }
  }
  return {{}, errs::New("Invalid volume name")};
}

// Reads the cluster configuration and keeps the pool resources. This listing supplies
// distinguished names and pool names; state and location come from GetResourcesToManageList, and
// the two are joined by resource name.
std::pair<std::vector<ResourceEntry>, errs::error> GetResourceList() {
  std::vector<ResourceInfoT> infos;
  if (errs::error err = ListResources(platform::kClusterConfigCmd, "clusterConfig", &infos)) return {{}, err};
  std::vector<ResourceEntry> out;
  for (const ResourceInfoT& r : infos) {
    if (Contains(r.ResType, "pool")) out.push_back({r.Name, r.DistinguishedName, r.PoolName});
  }
  return {out, nullptr};
}

std::pair<std::vector<ResourceToManageEntry>, errs::error> GetResourcesToManageList(bool onlyRunning) {
  struct stat st;
  // Only a missing command file means that the server is not in a cluster, which is an empty list
  // and no error. Any other stat failure falls through to the request, which then reports its own
  // result.
  if (::stat(platform::Path(platform::kClusterManageCmd).c_str(), &st) != 0 && errno == ENOENT) {
    kLog.Debugf("%s not found, server doesn't appear to be a cluster environment", platform::kClusterManageCmd);
    return {{}, nullptr};
  }
  std::vector<ResourceInfoT> infos;
  if (errs::error err = ListResources(platform::kClusterManageCmd, "clusterManage", &infos)) return {{}, err};
  std::vector<ResourceToManageEntry> out;
  for (const ResourceInfoT& r : infos) {
    if (!Contains(r.ResType, "pool")) continue;
    if (onlyRunning && r.State != "Running") continue;
    out.push_back({r.Name, r.State, r.Location, r.Incarnation, r.UpSince});
  }
  return {out, nullptr};
}

// Compares `resource` with the common name taken from the distinguished name, not with the
// resource's own name. The result is empty both when nothing matches and when the list cannot be
// read.
std::string GetPoolNameFromResourceName(std::string_view resource) {
  auto [list, err] = GetResourceList();
  if (err) return "";
  for (const ResourceEntry& e : list) {
    kLog.Debugf("Resource is %s and the list has %+v", resource, e);
    const std::string cn = GetCnFromDn(e.DistinguishedName);
    kLog.Debugf("Comparing cn %s and resource %s", cn, resource);
    if (cn == resource) return e.PoolName;
  }
  return "";
}

// Returns the first resource whose pool name is exactly `pool`. A pool that no resource carries,
// such as a local one, ends in the error below.
std::pair<std::string, errs::error> GetResourceNameForSharedPool(std::string_view pool) {
  auto [list, err] = GetResourceList();
  if (err) return {"", err};
  for (const ResourceEntry& e : list) {
    if (e.PoolName == pool) return {e.Name, nullptr};
  }
  return {"", errs::New("Invalid pool name")};
}

// Here the match is on the resource's own name, unlike in GetUniqueNameFromVirtualServerName,
// which matches the common name. Each call fetches the whole resource list again.
std::pair<UniqueName, errs::error> GetUniqueNameFromResourceName(std::string_view name) {
  auto [list, err] = GetResourceList();
  if (err) {
    kLog.Errorf("Failed to get resource list, error = %s", err);
    return {{}, err};
  }
  for (const ResourceEntry& e : list) {
    if (e.Name == name) return {{GetCnFromDn(e.DistinguishedName), e.DistinguishedName}, nullptr};
  }
  return {{}, errs::New("Could not find resource in cluster")};
}

// Both failures return ErrInternalError with the same message; only a failed listing carries a
// cause, and the log line for an unknown name ends in "invalid name".
std::pair<UniqueName, errs::error> GetUniqueNameFromVirtualServerName(std::string_view name) {
  static constexpr std::string_view kMsg = "Error in getting unique name from virtual server name";
  auto [list, err] = GetResourceList();
  if (err) {
    kLog.Errorf("%s: %s", kMsg, name);
    return {{}, vornerr::New(vornerr::ErrInternalError, std::string(kMsg), err)};
  }
  for (const ResourceEntry& e : list) {
    std::string cn = GetCnFromDn(e.DistinguishedName);
    if (cn == name) return {{std::move(cn), e.DistinguishedName}, nullptr};
  }
  kLog.Errorf("%s: %s, invalid name", kMsg, name);
  return {{}, vornerr::New(vornerr::ErrInternalError, std::string(kMsg))};
}

// Appends the pool resources this node should register, and returns 0, or -1 on failure. Entries
// appended before a failure stay in `resources`, so the caller should not use the list after -1.
// Outside a cluster the list is empty and the result is 0.
int GetResourcesToRegister(std::vector<ResourceData>& resources, bool onlyRunning) {
  auto [list, err] = GetResourcesToManageList(onlyRunning);
  if (err) {
    kLog.Errorf("Failed to get resource list, error = %s", err);
    return -1;
  }
  // Read once, before the loop. If it comes back empty, a running resource is kept only when its
  // location is empty too.
  const std::string server = GetServerName();
  kLog.Infof("Resources to manage = %+v and server is %s", list, server);
  for (const ResourceToManageEntry& e : list) {
    // A resource running on another node is that node's to register.
    if (e.State == "Running" && e.Location != server) continue;
    // With server "node1", a resource running on "node2" has been skipped by now, one running on
    // "node1" gets here, and so does one that is not running, whatever its location, provided
    // `onlyRunning` is false. A resource missing from the cluster configuration fails the whole
    // call.
    auto [unique, uerr] = GetUniqueNameFromResourceName(e.Name);
    if (uerr) {
      kLog.Errorf("Failed to get resource list, error = %s", uerr);
      return -1;
    }
    resources.push_back({unique.Cn, unique.Dn, e.Name});
  }
  kLog.Infof("Resources to register = %+v", resources);
  return 0;
}

}  // namespace vfs
