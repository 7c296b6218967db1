// The five drivers of the engine's walk over the cloud-backed volume.
#include <algorithm>
#include <map>

#include "engine/stub/stub.h"
#include "foundation/stdlog.h"
#include "storage/db/filedb.h"
#include "util/datastore/datastore.h"
#include "util/drivers/common.h"
#include "util/drivers/drivers.h"
#include "util/engine/engine.h"

namespace quarnutil {
namespace {

using driverdetail::Volumes;

// One walk's mode and where it starts.
struct WalkPlan {
  const char* poolName;
  bool fix;
  bool descend;
};

// Builds the pool, hands `run` a walker over it, and tears down: the pool is
// stopped and the database closed once `run` has returned.
template <class Run>
int WithWalker(const Config& config, const Volumes& v, const WalkPlan& plan, bool quarncheck, Run run) {
  const driverdetail::RunOptions r = driverdetail::Defaults(config);
  auto pool = pool::NewWorkerPool(r.workers);
  pool->Do(plan.poolName);
  WalkOptions o;
  o.primaryMount = v.primaryMount;
  o.cbvMount = v.cbvMount;
  o.fixIfBroken = plan.fix;
  o.descend = plan.descend;
  o.restoreLostFiles = r.restoreLostFiles;
  o.quarnCheck = quarncheck;
  o.loadThreshold = r.loadAvg;
  o.pauseMs = r.pauseMs;
  o.pool = pool.get();
  // Four tasks per worker may be out at once: 80 for the default 20, 4000 for the largest count
  // CheckWorkers lets through.
  o.maxInFlight = static_cast<size_t>(r.workers) * 4;
  int result;
  {
    // The inner block ends the walker's life before the pool it points to is stopped. Finish()
    // turns the result of the last process() call into 1 when anything was missed earlier.
    Walker w(o);
    result = w.Finish(run(w));
  }
  pool->Stop();
  // Closes the database that CommonStart opened, so a driver that has reached WithWalker must not
  // close it again.
  Instance().ShutDown();
  return result;
}

// The volume drivers: the walk from the root folder found by `root_id`.
template <class RootId>
int VolumeDriver(Config& config, bool quarncheck, const WalkPlan& plan, RootId root_id) {
  if (!driverdetail::CheckWorkers(config)) return 1;
  Volumes v;
  if (!driverdetail::CommonStart(config, &v)) return 1;
  std::string id;
  // Called after CommonStart because it queries the database. WithWalker is not reached when it
  // fails, so the database is closed here.
  if (!root_id(config, &id)) {
    Instance().ShutDown();
    return 1;
  }
  stdlog::Printf("Volume ID is %v", id);
  return WithWalker(config, v, plan, quarncheck, [&](Walker& w) { return w.process("", id); });
}

// The directory drivers: the walk from the folder `dir` of the primary
// volume, whose id is in its signature.
int DirectoryDriver(Config& config, const std::string& dir, bool quarncheck, const WalkPlan& plan) {
  if (!driverdetail::CheckWorkers(config)) return 1;
  Volumes v;
  if (!driverdetail::CommonStart(config, &v)) return 1;
  std::string rel;
  // With the mount "/vol", the folder "/vol/a/b" gives "a/b". The walk then takes that same
  // relative path below the CBV mount, so the primary's folder selects its counterpart there.
  if (!driverdetail::RelativeTo(v.primaryMount, dir, &rel)) {
    stdlog::Printf("The directory %v is not the mount path of the volume %v (%v) nor below it", dir,
                   config.VolumeName, v.primaryMount);
    Instance().ShutDown();
    return 1;
  }
  auto [id, err] = engine::GetFileIdFromCbvsig(dir);
  // A signature read without an error can still hold no id; that is made an error here so the walk
  // does not start from an empty folder id.
  if (!err && id.empty()) err = errs::New("no folder id in the signature of " + dir);
  if (err) {
    if (plan.fix) {
      stdlog::PrintValues(err);
    } else {
      stdlog::Println("Error getting fileid for volume", config.VolumeName, err);
    }
    Instance().ShutDown();
    return 1;
  }
  stdlog::Printf("ID associated with the directory %v is %v", dir, id);
  return WithWalker(config, v, plan, quarncheck, [&](Walker& w) { return w.process(rel, id); });
}

constexpr WalkPlan kGenerate{"GenerateSecDir", true, true};
constexpr WalkPlan kVerify{"Verify-Dir", false, true};
// No descent, because the report lists each folder to repair on its own; walking down would also
// touch folders it does not name.
constexpr WalkPlan kRestore{"Restore-File", true, false};

}  // namespace

int GenerateQuarnSecondary(Config& config, bool quarncheck) {
  return VolumeDriver(config, quarncheck, kGenerate, [](const Config& c, std::string* id) {
    auto [got, err] = Instance().GetVolumeIdByName(c.VolumeName);
    if (err) {
      stdlog::PrintValues(err);
      return false;
    }
    *id = got;
    return true;
  });
}

int VerifyQuarnSecondary(Config& config, bool quarncheck) {
  return VolumeDriver(config, quarncheck, kVerify, [](const Config& c, std::string* id) {
    if (c.FDN.empty()) {
      stdlog::Print("FDN is empty,exiting..");
      return false;
    }
    auto [agent, aerr] = Instance().GetAgentID(c.FDN);
    if (aerr) {
      stdlog::Printf("Error while getting agent id %s", aerr);
      return false;
    }
    // A lookup can succeed with an empty id; without this test the next query would run for no
    // agent.
    if (agent.empty()) {
      stdlog::Print("Error while getting agent id , agentid is empty. exiting");
      return false;
    }
    stdlog::Printf("AgentID from db is %s", agent);
    auto [got, err] = Instance().GetVolumeIdByAgentID(agent, c.VolumeName);
    if (err) {
      stdlog::PrintValues(err);
      return false;
    }
    *id = got;
    return true;
  });
}

int GenerateQuarnSecondaryDirectory(Config& config, const std::string& dir, bool quarncheck) {
  return DirectoryDriver(config, dir, quarncheck, kGenerate);
}

int VerifyQuarnSecondaryDirectory(Config& config, const std::string& dir, bool quarncheck) {
  return DirectoryDriver(config, dir, quarncheck, kVerify);
}

// The report is loaded before the volumes and the database are touched, so one that fails to load
// or is empty needs no teardown. An empty report is a success: there is nothing to repair.
int RestoreFiles(Config& config, const std::string& report, bool quarncheck) {
  if (!driverdetail::CheckWorkers(config)) return 1;
  db::FileDb& store = db::FileDB();
  if (errs::error err = store.Load(report)) {
    stdlog::Printf("Failed to load metadata log file: %v", err);
    return 1;
  }
  const auto entries = store.GetVolumeMap();
  if (!entries || entries->empty()) {
    stdlog::Print("Metadata log is empty.");
    return 0;
  }
  Volumes v;
  if (!driverdetail::CommonStart(config, &v)) return 1;
  // Sorted, so that a run is repeatable.
  const std::map<std::string, std::string> sorted(entries->begin(), entries->end());
  return WithWalker(config, v, kRestore, quarncheck, [&](Walker& w) {
    int result = 0;
    bool refused = false;
    for (const auto& [id, path] : sorted) {
      stdlog::Printf("Volume ID is %v", id);
      stdlog::Printf("Volume Path is %v", path);
      std::string rel;
      // The report holds CBV paths, so they are taken relative to the CBV mount, not the primary
      // one as in DirectoryDriver.
      if (!driverdetail::RelativeTo(v.cbvMount, path, &rel)) {
        stdlog::Printf("The folder %v of the report is not on the volume mounted at %v; left out", path, v.cbvMount);
        // Kept apart from `result`, which the next folder overwrites: with a refused entry first
        // and a good one last the run still returns 1.
        refused = true;
        continue;
      }
      stdlog::Printf("DirPath Path is %v", rel);
      // Holds the last folder's result only; a folder missed earlier is in the walker's own count,
      // which Finish() reads.
      result = w.process(rel, id);
    }
    return refused ? 1 : result;
  });
}

// The table holds plain functions and no state; the configuration comes with each call.
Drivers AllDrivers() {
  Drivers d;
  d.GenerateQuarnSecondary = GenerateQuarnSecondary;
  d.VerifyQuarnSecondary = VerifyQuarnSecondary;
  d.GenerateQuarnSecondaryDirectory = GenerateQuarnSecondaryDirectory;
  d.VerifyQuarnSecondaryDirectory = VerifyQuarnSecondaryDirectory;
  d.RestoreFiles = RestoreFiles;
  d.VerifyPrimaryVol = VerifyPrimaryVol;
  d.FileWalkAttrib = FileWalkAttrib;
  return d;
}

}  // namespace quarnutil
