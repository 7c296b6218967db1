// "--recover-primary": every folder of the primary volume that the database
// records gets its directory signature back when it has none, its times
// kept.
#include <semaphore>
#include <thread>

#include "engine/metadata/metadata.h"
#include "engine/stub/stub.h"
#include "foundation/conc/wait_group.h"
#include "foundation/pool/task.h"
#include "foundation/stdlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"
#include "storage/fileattribs.h"
#include "util/datastore/datastore.h"
#include "util/drivers/common.h"
#include "util/drivers/drivers.h"
#include "util/engine/engine.h"
#include "util/engine/stubfs.h"

namespace quarnutil {
namespace {

// Sets the signature of the folder `rel` below `mount` when it has none.
errs::error primaryDirSet(const std::string& mount, const std::string& rel, const std::string& id) {
  const std::string path = rel.empty() ? mount : mount + "/" + rel;
  stdlog::Println("Checking for directory", path);
  OpenedFolder dir = OpenFolder(mount, rel);
  // A folder that the database records but the volume lacks is logged and passed over as no
  // failure, since there is nothing to put a signature on.
  if (dir.presence == Presence::kAbsent) {
    stdlog::Println("Error: Directory path missing in primary ", path);
    return nullptr;
  }
  if (dir.presence == Presence::kError) {
    stdlog::Println("Error", dir.err);
    return dir.err;
  }
  // The times are read before the attribute is written and put back after it. When they cannot be
  // read the function returns here, with the folder still unchanged.
  shared::FileTimeStampsT times;
  if (errs::error err = shared::GetFileTimeStampsFd(dir.fd.get(), &times)) {
    stdlog::Println("Error getting time stamps for file ", path, err);
    return err;
  }
  errs::error result;
  auto [have, rerr] = getCbvsigAttribute(dir.fd.get());
  // ENODATA means that the folder has no such attribute, which is the case to repair, so it goes
  // on to the test for an empty value.
  if (rerr && platform::ErrnoOf(rerr) != ENODATA) {
    // What cannot be read is not overwritten.
    stdlog::Println("Error reading .cbvsig of directory", path, rerr);
    result = rerr;
  } else if (have.empty()) {
    const std::string sig = engine::EncodeDirCbvsig(engine::MetadataUploadResponse{id});
    if (errs::error err = SetAttr(dir.fd.get(), engine::kCbvsigAttr, sig)) {
      stdlog::Printf("setxattr for \".cbvsig\" failed for directory %s , error = %d\n", path, platform::ErrnoOf(err));
      result = err;
    } else {
      stdlog::Println("Recovered .cbvsig for directory", path);
      ++affectedCount();
    }
  }
  (void)shared::SetFileTimeStampsFd(dir.fd.get(), &times);
  return result;
}

// One folder of the scan.
class VerifyPrimary final : public task::Task {
 public:
  VerifyPrimary(const std::string& mount, std::string rel, std::string id, conc::WaitGroup& wg,
                std::counting_semaphore<>& slots)
      : mount_(mount), rel_(std::move(rel)), id_(std::move(id)), wg_(wg), slots_(slots) {}
  // Covers a task that is dropped without being run: its slot and its count are still given back,
  // otherwise the walk could block on a slot and the driver in Wait().
  ~VerifyPrimary() override { Finish(); }
  void Execute() override {
    (void)primaryDirSet(mount_, rel_, id_);
    Finish();
  }
  std::string LogForm() const override { return "VerifyPrimary " + mount_ + "/" + rel_; }

 private:
  void Finish() {
    if (done_) return;
    done_ = true;
    // Done() comes last because it may let the driver leave Wait() and destroy the scan that owns
    // both members. A destructor that runs later finds done_ set and touches neither.
    slots_.release();
    wg_.Done();
  }
  const std::string& mount_;
  std::string rel_, id_;
  conc::WaitGroup& wg_;
  std::counting_semaphore<>& slots_;
  bool done_ = false;
};

// The walk and the state it shares with its tasks. They hold references to mount, wg and slots, so
// the scan must stay in place until wg.Wait() has returned.
struct PrimaryScan {
  std::string mount;
  pool::WorkerPool* pool;
  conc::WaitGroup wg;
  std::counting_semaphore<> slots;
  double threshold;
  int64_t pauseMs;
  uint64_t missed = 0;  // the walking task's own

  PrimaryScan(std::string m, pool::WorkerPool* p, std::ptrdiff_t inflight, double t, int64_t pause)
      : mount(std::move(m)), pool(p), slots(inflight), threshold(t), pauseMs(pause) {}

  // Queues the folder's task, then walks its child folders depth first.
  int processPrimary(const std::string& id, const std::string& rel) {
    ProcessThrottle().monitorLoadAvg(threshold);
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // Waits while `inflight` tasks are queued or running. The slot and the count are taken before
    // AddTask because a worker may finish the task before AddTask returns.
    slots.acquire();
    wg.Add(1);
    if (errs::error err = pool->AddTask(std::make_shared<VerifyPrimary>(mount, rel, id, wg, slots))) {
      stdlog::PrintValues(err);
    }
    const std::string path = rel.empty() ? mount : mount + "/" + rel;
    // Fetched for the whole folder before paging, as rows with one name may fall on different
    // pages.
    auto [shared, serr] = Instance().SharedNameRows(id);
    if (serr) {
      stdlog::PrintValues(serr);
      ++missed;
      return 1;
    }
    NewestRows newest(path, shared);
    int result = 0;
    for (int64_t offset = 0;; offset += kPageRows) {
      auto [more, rows, err] = Instance().GetAllChildFoldersByParentId(id, offset);
      if (err) {
        stdlog::PrintValues(err);
        ++missed;
        return 1;
      }
      if (!more) break;
      for (const MetadataInfo& row : rows) {
        // A name that is no single path component could lead out of the folder. Counting the row
        // in missed makes the driver return 1.
        if (!platform::IsPathComponent(row.Name)) {
          stdlog::Printf("Row %s of folder %s is named %q, which cannot name a folder; left out with its folders",
                         row.FileID, path, row.Name);
          ++missed;
          continue;
        }
        // Of several folder rows with the same name only the newest is walked, so one folder is
        // not given two ids.
        if (!newest.Take(row.FileID, row.Name, 0)) continue;
        // With `rel` "a" and a row named "b" the child is "a/b"; from the root it is "b". The
        // driver judges the scan by missed, not by this result.
        result = processPrimary(row.FileID, rel.empty() ? row.Name : rel + "/" + row.Name);
      }
    }
    return result;
  }
};

}  // namespace

// A return before the database is open needs no teardown; each one after that calls ShutDown()
// first.
int VerifyPrimaryVol(Config& config) {
  if (!driverdetail::CheckWorkers(config)) return 1;
  std::string mount;
  if (!driverdetail::PrimaryMount(config, &mount)) return 1;
  if (!driverdetail::OpenDatabase(config)) return 1;
  auto [root, err] = Instance().GetVolumeIdByName(config.VolumeName);
  if (err) {
    stdlog::PrintValues(err);
    Instance().ShutDown();
    return 1;
  }
  if (Instance().FixVolName(root, config.VolumeName)) {
    Instance().ShutDown();
    return 1;
  }
  const driverdetail::RunOptions r = driverdetail::Defaults(config);
  OptionsConfig shown = config.Options;
  shown.Workers = r.workers;
  shown.LoadAvg = r.loadAvg;
  stdlog::Printf("Parameters set for this run %+v ", shown);

  auto pool = pool::NewWorkerPool(r.workers);
  pool->Do("Verify-Primary");
  PrimaryScan scan(mount, pool.get(), static_cast<std::ptrdiff_t>(r.workers) * 4, r.loadAvg, r.pauseMs);
  scan.processPrimary(root, "");
  scan.wg.Wait();
  pool->Stop();
  Instance().ShutDown();
  if (scan.missed > 0) {
    stdlog::Printf("The scan is incomplete: %d folder(s) could not be read whole or named", scan.missed);
    return 1;
  }
  return 0;
}

}  // namespace quarnutil
