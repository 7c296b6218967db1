// The directory walker and the epoch replay: the stream of per-file records
// of one volume for one scan run.
//
// A full walk: `nworkers` worker threads and one dispatcher walk the
// volume's tree from its mount path breadth first (shallower directories
// first, then by their path components in byte order) and put one record
// per file and directory on the volume's record queue, the root's first.
// An epoch replay: the volume's active change epoch is stopped, a new one is
// started, and every event recorded in the stopped epoch becomes one record.
// Both end the stream with exactly one control marker (model.h) and send
// nothing after it.
//
// Walks act on entries without following links: a symbolic link is reported
// as itself, its attributes and times are its own, and the walk never
// descends through one. A queued directory is only listed while its path
// still leads to the directory that was seen in its parent. Event paths that
// climb out of the volume (".." components) or pass through a link are
// refused.
//
// A directory that cannot be listed, or whose own record cannot be built
// (so that nothing below it can be), is logged with its path and counted in
// the volume's UnlistableDirs; when the walk ends with any, the volume's
// status is posted "failed" with a description that gives their number
// (kUnlistableDescription), so its run is not reported as cleanly completed.
//
// The run driver uses it so: for a replay scannerInit, then RunType 1; for
// a full walk NewScanner, then RunType 0; then it adds 1 to its run wait
// group and calls Start; then it waits for Exit() or a stop request, and on
// a stop request hands the code to the stop queue (a send bounded by
// Exit(), since the walk may just have ended) and calls Stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/conc/bounded_queue.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "scanner/efl/efl.h"
#include "scanner/model/model.h"

namespace scanner::walker {

// The failed status of a volume whose walk left directories out.
inline constexpr const char* kUnlistableDescription = "Scan incomplete: %d directories could not be walked";

// A queued directory, with the device and inode it had when it was listed in
// its parent (0 for the root, which is checked at seeding).
struct Dir {
  std::string Path;
  int depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  gofmt::Value GoValue() const;
};

// True when path `a` sorts before `b`: fewer "/"-separated components first,
// then the first differing component in byte order, then the whole texts.
bool ComparePath(std::string_view a, std::string_view b);

// The directories still to be read: a min-heap in that order.
class WorkQueue {
 public:
  void Push(Dir d);
  std::optional<Dir> Pop();
  bool Empty() const;
  size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::vector<Dir> heap_;  // guarded by mu_
};

// Special paths are neither reported nor walked (shared::IsSplFile).
bool isSpecial(std::string_view path);
// A not-exist error, or ENOTDIR.
bool isNotExist(const errs::error& err);

class Scanner {
 public:
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // An empty walker for the volume. Status posts and epochs go through
  // `collector`, which must outlive the walker.
  static std::unique_ptr<Scanner> scannerInit(int nworkers, std::shared_ptr<PerVol> vol, CollectorClient* collector);
  // scannerInit with the volume's RunType 0, seeded for a full walk.
  static std::pair<std::unique_ptr<Scanner>, errs::error> NewScanner(int nworkers, std::shared_ptr<PerVol> vol,
                                                                     bool incremental, CollectorClient* collector);
  // Seeds a full walk: queues the root and sends its record; for an
  // incremental run (and a version-2 collector) starts the epoch the next
  // run will replay, with its keeper, and posts it.
  errs::error InitialiseScannerForRun(bool incremental);

  // Starts the full walk (returns at once) or runs the whole replay
  // (RunType 1). The caller has added 1 to `runWg`; Start takes it off.
  void Start(conc::WaitGroup* runWg, std::shared_ptr<conc::Channel<int>> stop);
  // Ends the walk: the dispatcher and the workers stop after the entry in
  // hand; returns when they have ended.
  void Stop();
  // Fires when the walk or the replay is over (or stopped).
  std::stop_token Exit() const { return exit_.get_token(); }
  bool IsRunning() const { return running_.load(); }

  // 0 full walk, 1 epoch replay (set by the run driver).
  int RunType = 0;

  // The work queue, for the walk and for tests.
  void AddDir(std::string path, int depth, dev_t dev = 0, ino_t ino = 0);
  std::optional<Dir> GetDir();

  // The replay (Start runs it for RunType 1). Takes 1 off `runWg`.
  errs::error ReconcileAndResetEpoch(conc::Channel<int>* stop, conc::WaitGroup* runWg);
  // The nearest ancestor of `path` (within the volume) that has an identity:
  // its identity and the rest of the path below it.
  std::tuple<std::string, std::string, errs::error> GetParentIDandName(const std::string& path) const;

 private:
  struct Worker {
    conc::Channel<Dir> Work;  // the dispatcher hands over one directory at a time
  };
  struct Consumed {
    bool all = false, nothingSent = false, failed = false;
    errs::error err;
  };

  Scanner(int nworkers, std::shared_ptr<PerVol> vol, CollectorClient* collector);

  void Dispatch(std::shared_ptr<conc::Channel<int>> stop);
  void RunWorker(Worker* w);
  void parseOnelevel(const Dir& dir);
  Consumed consumeEpoch(const std::vector<efl::FileEvent>& events, conc::Channel<int>* stop);
  // Ends the walk after the last directory: the pending failed status, the
  // end marker, the workers.
  void FinishWalk();
  // Puts a record on the queue; false once the stream has ended, the queue
  // is closed or `st` fires.
  bool SendRecord(FileErr r, const std::stop_token& st);
  // Puts the stream's one marker on the queue (later ones are dropped).
  void SendMarker(std::string_view marker, const std::stop_token& st);
  // Posts the volume's failed status once per walk.
  void FailVolumeOnce(const std::string& description);
  void Wake();

  const int nworkers_;
  std::shared_ptr<PerVol> vol_;
  CollectorClient* collector_;
  WorkQueue wq_;
  conc::BoundedQueue<Worker*> idle_;  // idle workers' queues ("WorkerQueue")
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::jthread> worker_threads_;
  std::jthread dispatcher_;
  conc::WaitGroup wg_;  // running workers
  std::stop_source pause_, quit_, exit_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};   // the stream's marker is sent (or on its way)
  std::atomic<int> inflight_{0};     // records being put on the queue
  std::atomic<bool> failed_{false};  // a failed status is posted
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  uint64_t wake_seq_ = 0;  // guarded by wake_mu_: bumped when work may have appeared
  std::mutex stop_mu_;     // serialises Stop
};

}  // namespace scanner::walker
