// Storage lookups every program asks about the server: mount points of Trelm
// volumes (the mount table), the secondary volume paired with a primary (the
// tier marker on the primary), Mirl shadow volumes (the Wirro console),
// pools and their volumes (the file system's management file), pool-type
// cluster resources (the cluster service's management files) and this
// server's name (the directory service's configuration file).
//
// Nothing is cached: every call reads its source again. The package keeps no
// state; maps and lists passed in belong to the caller. Fixed paths resolve
// through platform::Path(), so a sandbox root applies.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace vfs {

struct PoolEntry {
  std::string Name;
  bool Shared = false;
  gofmt::Value GoValue() const;
};

struct ResourceEntry {
  std::string Name, DistinguishedName, PoolName;
  gofmt::Value GoValue() const;
};

struct ResourceToManageEntry {
  std::string Name, State, Location, Incarnation, UpSince;
  gofmt::Value GoValue() const;
};

// JSON keys "cn", "fdn", "name".
struct ResourceData {
  std::string Cn, Fdn, Name;
  gofmt::Value GoValue() const;
  static constexpr auto GoJsonFields() {
    return gojson::Record<ResourceData>("vfs.ResourceData", gojson::Field("cn", &ResourceData::Cn),
                                        gojson::Field("fdn", &ResourceData::Fdn),
                                        gojson::Field("name", &ResourceData::Name));
  }
};

// ---- Mount table and tier markers ----

// Mount point of a volume, given its name or a path ending in it ("VOL1",
// "/media/trelm/VOL1", "VOL1/"); the name is matched without regard to case
// against "trelmvol" lines.
std::pair<std::string, errs::error> GetMountPathFromVolumeName(std::string_view volume);
// Volume (first field) of the mount-table line whose mount point matches
// exactly; the file-system type is not checked.
std::pair<std::string, errs::error> GetBareVolumeFromMountPath(std::string_view mountPath);
// Fills `volumes` (name -> mount point) from every "trelmvol" line. When the
// table cannot be opened the map is unchanged and the error and its message
// are returned; otherwise no error and an empty message.
std::pair<errs::error, std::string> InitVolumeMap(std::map<std::string, std::string>& volumes);
// The secondary volume named by the primary's tier marker
// ("._YOLVAR/.vol.mirl" when isMirl, else "._YOLVAR/.vol.quarn").
std::pair<std::string, errs::error> GetSecondaryName(std::string_view primary, bool isMirl);

// ---- Mirl shadow volumes ----

// Time the Wirro console may take per volume before it is killed, so a hung
// console cannot hang a listing (default 30 s).
void SetConsoleTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds ConsoleTimeout();

// Runs "wirrocon volume <volume>" (looked up in PATH) with "dummy reader" on
// its standard input and gives its standard output. The error is Go's text
// of the failure ("exit status 1", "signal: killed" after the time limit or
// the output limit, when the console's process group is killed, or the
// reason it could not start); the child is always reaped.
std::pair<std::string, errs::error> RunVolumeConsole(const std::string& volume);
// `s` with every line feed that a tab follows turned into one blank.
std::string JoinContinuationLines(std::string_view s);

// For each mounted volume, asks "wirrocon volume <name>" and sets
// shadows[volume] to the shadow mount point it prints ("(null)" for none).
// A volume the console marks as a Quarn shadow pair, or whose lookup fails,
// is left out.
void InitMirlShadowMap(const std::vector<std::string>& volumes, std::map<std::string, std::string>& shadows);

// ---- Pools ----

std::pair<std::vector<PoolEntry>, errs::error> GetPoolList();
// Volumes of a pool; empty on any failure.
std::vector<std::string> GetVolumeList(std::string_view pool);
// Appends the volumes of every pool that is not shared; unchanged when the
// pool list fails.
void GetAllVolumesForLocalPools(std::vector<std::string>& volumes);
struct PoolDetails {
  std::string Pool;
  bool Shared = false;
};
std::pair<PoolDetails, errs::error> GetPoolDetailsForVolume(std::string_view volume);

// ---- Cluster resources ----

std::pair<std::vector<ResourceEntry>, errs::error> GetResourceList();
// Pool resources with their state; empty without error when the server is
// not part of a cluster.
std::pair<std::vector<ResourceToManageEntry>, errs::error> GetResourcesToManageList(bool onlyRunning);
// Pool of the resource whose common name is `resource`; "" when not found.
std::string GetPoolNameFromResourceName(std::string_view resource);
std::pair<std::string, errs::error> GetResourceNameForSharedPool(std::string_view pool);
struct UniqueName {
  std::string Cn, Dn;
};
std::pair<UniqueName, errs::error> GetUniqueNameFromResourceName(std::string_view name);
// Errors are vornerr ErrInternalError records.
std::pair<UniqueName, errs::error> GetUniqueNameFromVirtualServerName(std::string_view name);
// Appends the pool resources to register (those on this node and those not
// running anywhere). 0 on success, -1 on failure (entries appended so far stay).
int GetResourcesToRegister(std::vector<ResourceData>& resources, bool onlyRunning);
// "cn=RES1,o=org" -> "RES1"; "" when the first part has no "=".
std::string GetCnFromDn(std::string_view dn);
// This server's name from tlvd.conf ("" when unknown).
std::string GetServerName();

}  // namespace vfs
