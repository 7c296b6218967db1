/*
 * Gets a driver ready to run: it checks the options and fills in defaults, finds the mount paths
 * of the volumes and opens the datastore. CommonStart chains the two mount lookups and the
 * database start, and each of these can also be called alone. The checks and start steps log their
 * own failure and return false, so a caller only has to stop.
 */
#include "util/drivers/common.h"

#include "engine/stub/paths.h"
#include "foundation/stdlog.h"
#include "storage/vfs/vfs.h"
#include "util/config/cipher.h"
#include "util/datastore/datastore.h"
#include "util/drivers/drivers.h"

namespace quarnutil {

gofmt::Value GoValue(const OptionsConfig& o) {
  return gofmt::Value::Record("util.Options", {{"RestoreLostFiles", gofmt::Value::String(o.RestoreLostFiles)},
                                               {"LoadAvg", gofmt::Value::Float(o.LoadAvg)},
                                               {"Sleep", gofmt::Value::Int(o.Sleep)},
                                               {"Workers", gofmt::Value::Int(o.Workers)}});
}

namespace driverdetail {

bool CheckWorkers(const Config& config) {
  const int64_t w = config.Options.Workers;
  if (w >= 0 && w <= kMaxWorkers) return true;
  stdlog::Printf("The option \"Worker\" is %d: it must be 0 (for %d workers) or a number of workers up to %d", w,
                 kDefaultWorkers, kMaxWorkers);
  return false;
}

// A 0 for workers or load average means the default, while a Sleep of 0 stays 0. Run CheckWorkers
// first, since nothing here limits the number that is cast to int.
RunOptions Defaults(const Config& config) {
  RunOptions r;
  r.workers = static_cast<int>(config.Options.Workers == 0 ? kDefaultWorkers : config.Options.Workers);
  r.loadAvg = config.Options.LoadAvg == 0 ? kDefaultLoadAvg : config.Options.LoadAvg;
  r.pauseMs = config.Options.Sleep;
  r.restoreLostFiles = config.Options.RestoreLostFiles == "yes";
  return r;
}

bool PrimaryMount(const Config& config, std::string* mount) {
  auto [m, err] = vfs::GetMountPathFromVolumeName(config.VolumeName);
  if (err) {
    stdlog::Printf("Failed to fetch the Mount Path for the Volume: %v", config.VolumeName);
    return false;
  }
  *mount = m;
  return true;
}

bool CbvMount(const Config& config, std::string* mount) {
  auto [secondary, serr] = vfs::GetSecondaryName(config.VolumeName, false);
  if (serr) {
    stdlog::Printf("Failed to fetch the Secondary volume Mount Path for the Volume: %v", config.VolumeName);
    return false;
  }
  // The second lookup uses the secondary's name, not the configured one. mount is written only
  // when both succeed.
  auto [m, merr] = vfs::GetMountPathFromVolumeName(secondary);
  if (merr) {
    stdlog::Printf("Failed to fetch the Mount Path for the Volume: %v", config.VolumeName);
    return false;
  }
  *mount = m;
  return true;
}

bool OpenDatabase(Config& config) {
  auto [clear, derr] = decrypt(config.Database.Password);
  if (derr) {
    stdlog::PrintValues("Failed to decrypt Database password. ", derr);
    return false;
  }
  // The clear password replaces the stored one in config, so a second call with the same config
  // would try to decrypt clear text.
  config.Database.Password = clear;
  if (errs::error err = Instance().Init(config)) {
    stdlog::Printf("Failed to initialize Datastore: %v", err);
    return false;
  }
  return true;
}

// The database comes last: when a mount is missing it has not been opened, and the caller has
// nothing to shut down.
bool CommonStart(Config& config, Volumes* v) {
  return PrimaryMount(config, &v->primaryMount) && CbvMount(config, &v->cbvMount) && OpenDatabase(config);
}

// Both paths are cleaned first, so that different spellings of one path compare equal. The mount
// itself gives true with an empty rel; a path outside it gives false and leaves rel unchanged.
bool RelativeTo(const std::string& mount, const std::string& path, std::string* rel) {
  const std::string m = engine::stubpath::Clean(mount);
  const std::string p = engine::stubpath::Clean(path);
  if (p == m) {
    rel->clear();
    return true;
  }
  auto below = engine::stubpath::Below(m, p);
  if (!below) return false;
  *rel = *below;
  return true;
}

}  // namespace driverdetail
}  // namespace quarnutil
