// The verify and repair engine of quarnutil. It walks a tier's folders as
// the metadata database records them, folder after folder in the caller's
// task, and holds every file row of a folder against its stub on the
// cloud-backed volume (CBV) in tasks on a worker pool:
//   - verify mode records the folders of broken (and, with
//     restoreLostFiles, missing) stubs in the report (db::FileDB(): folder id
//     -> the folder's CBV path and "/") and counts each stub;
//   - repair mode re-creates broken (and missing) stubs from their rows, or
//     with quarnCheck only re-sets the signature and adds the attributes a
//     stub lacks.
//
//   quarnutil::WalkOptions o;   // mounts, mode, pool, ...
//   quarnutil::Walker w(o);
//   int result = w.Finish(w.process("", rootFolderId));
//
// Safety of the repairs: a stub is made complete (length, attributes,
// migrated bit, times) under a temporary name in its folder and moved into
// place with a rename that never replaces; a broken stub is removed first
// only while it is still the file that was examined, and never when it is a
// folder. Names from the database become paths only through stubfs.h.
//
// Memory: at most `maxInFlight` file tasks are handed to the pool at once;
// the walk waits for a slot, so a folder of a million rows holds at most a
// page of rows and that many tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "foundation/pool/worker_pool.h"
#include "util/datastore/datastore.h"
#include "util/engine/affected.h"
#include "util/engine/throttle.h"

namespace quarnutil {

struct WalkOptions {
  std::string primaryMount;  // the primary volume (log lines only)
  std::string cbvMount;      // the cloud-backed volume the stubs are on
  bool fixIfBroken = false;  // repair mode
  bool descend = true;       // walk subfolders too
  bool restoreLostFiles = false;
  bool quarnCheck = false;   // only the signature
  double loadThreshold = 30;
  int64_t pauseMs = 0;       // before each file task
  pool::WorkerPool* pool = nullptr;  // started; runs the file tasks
  size_t maxInFlight = 1;            // file tasks handed out at once
  sqlDb* db = nullptr;               // Instance() when not set
  LoadThrottle* throttle = nullptr;  // ProcessThrottle() when not set
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause; a thread sleep when not set
};

// Picks, among rows of one folder that share their exact name and kind, the
// newest (greatest time, then greatest id), as FindFileid does.
class NewestRows {
 public:
  // `shared`: the folder's rows that share a name (sqlDb::SharedNameRows).
  NewestRows(std::string folder, const std::vector<NamedRow>& shared);
  // Whether the walk takes this row: a name held once, or the newest row of
  // its name (the first time it is met). A row left out is logged.
  bool Take(const std::string& fileId, const std::string& name, int64_t isFile);

 private:
  struct Group {
    std::string newest;
    size_t rows = 0;
    bool taken = false;
  };
  std::string folder_;
  std::map<std::pair<std::string, bool>, Group> groups_;  // only names held more than once
};

class Walker {
 public:
  explicit Walker(WalkOptions options);
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Walks the folder `folderId` at `rel` below the CBV mount ("" for the
  // mount itself; its elements must be names) and, when descending, its
  // subfolders depth first in the database's order. Returns 1 when the
  // folder itself could not be examined or read, else 0; each folder's file
  // tasks have finished when it returns.
  int process(const std::string& rel, const std::string& folderId);

  // Folders the walk could not examine or read whole, and rows left out
  // because their names cannot be paths.
  uint64_t MissedFolders() const { return missed_; }
  uint64_t LeftOutRows() const { return left_out_; }

  // The walk's result from the last process() result: 1 when anything was
  // missed (logged with the numbers), else `result`.
  int Finish(int result) const;

 private:
  WalkOptions o_;
  std::counting_semaphore<> slots_;
  uint64_t missed_ = 0;    // written by the walking task only
  uint64_t left_out_ = 0;  // written by the walking task only
};

}  // namespace quarnutil
