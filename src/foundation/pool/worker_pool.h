// pool::WorkerPool: a named pool of N worker threads fed through an unbounded
// pending queue, so a producer never waits for a free worker.
//
//   auto p = pool::NewWorkerPool(20);
//   p->Do("RecallChunkDownload");            // starts "RecallChunkDownload#1" ...
//   if (auto err = p->AddTask(t)) ...;       // refused once a stop has begun
//   p->Stop();                               // orderly: running tasks finish
//
// Tasks start in the order they were added, one per free worker, and may end
// in any order. The first task waiting is the one offered to the workers (the
// "held" task); GetPendingTaskCount counts the tasks behind it.
//
// Stop: no task is handed out any more; every task not yet handed out is
// dropped and counted in one "DATALOSS: ..." error line; running tasks finish;
// Stop returns when every worker and the manager have ended. Abort: the same,
// at once, without the DATALOSS line. A dropped task is destroyed unrun, which
// wakes any waiter on the reply slot it carried.
//
// Every line goes through qlog::LogFields with the module "THREADPOOL". Tasks
// show in lines only through their log form (task::Task::LogForm), never as
// their whole record, so no secret a task carries reaches the log.
//
// Threads: one manager ("PendingQManager") and N workers, all owned
// std::jthreads. The bookkeeping that the manager of a channel-based pool does
// for each task (take it in, queue it, offer it, count it) is done under the
// pool's lock by the AddTask caller and by the worker that takes the task; the
// manager thread watches for the stop, the abort and its keep-alive timer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/conc/wait_group.h"
#include "foundation/error.h"
#include "foundation/pool/queue.h"
#include "foundation/pool/task.h"

namespace pool {

// Intervals of the keep-alive lines; tests shorten them.
struct Timings {
  std::chrono::steady_clock::duration manager_keepalive = std::chrono::seconds(30);
  std::chrono::steady_clock::duration worker_keepalive = std::chrono::seconds(60);
};

// Bits of the pool's state.
inline constexpr int kStateCreated = 1;
inline constexpr int kStateStopStarted = 2;
inline constexpr int kStateStopCompleted = 4;

// The error text of AddTask once a stop has begun.
inline constexpr std::string_view kShuttingDownText =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";
// The fault text of Do on a stopping or stopped pool.
inline constexpr std::string_view kCantStartText = "WorkerPool in Shutdown progress/complete mode. Cant start now";

class WorkerPool {
 public:
  // A pool in state "created" with `numWorkers` workers; starts nothing.
  // 0 or fewer workers make a pool that runs nothing.
  explicit WorkerPool(int numWorkers, Timings timings = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // A pool still running is stopped with Stop first.
  ~WorkerPool();

  // Starts the workers "<name>#1".."<name>#N" and the manager. Called once by
  // the owner, normally before any AddTask; tasks added before it wait for it
  // and are not discarded. On a stopping or stopped pool (or a second time) it
  // is a programming error: a panic line and the qlog::Panic fault.
  void Do(const std::string& name);

  // Hands `t` to the pool and returns at once (never waits for a worker).
  // Once a stop has begun: an error line and the error kShuttingDownText; the
  // task is not run. Safe from any thread, from a task of this pool too, and
  // against a concurrent Stop or Abort: either the task is taken (and later
  // run, or dropped by the stop) or the error is returned.
  errs::error AddTask(task::TaskPtr t);

  // Orderly stop; returns when the manager and every worker have ended.
  // Concurrent stops run one after another; a later Stop only logs. Refused
  // with an error line when called from a task of this pool, which would
  // otherwise wait for itself.
  void Stop();

  // Immediate stop: workers end after the task in hand, queued tasks are
  // dropped without a DATALOSS line. Returns when everyone has ended. Refused
  // like Stop from a task of this pool.
  void Abort();

  // The tasks waiting behind the held one (not the held task, not running ones).
  int GetPendingTaskCount() const { return pending_count_.load(std::memory_order_relaxed); }

 private:
  void WorkerLoop(int index);
  void ManagerLoop();
  // Takes every queued task out (held and pending). mu_ held.
  std::vector<task::TaskPtr> TakeAllLocked();
  // Starts one owned thread; a thread that cannot start ends the process.
  void StartThread(std::function<void()> body);
  // Waits until the manager and every worker have ended; marks the stop done.
  void WaitEveryoneStopped();
  // The pool's own threads must not wait for themselves.
  bool CalledFromOwnWorker(std::string_view op) const;

  const int num_workers_;
  const Timings timings_;

  std::atomic<int> state_{kStateCreated};  // bits kState*; changed under mu_, read anywhere
  std::atomic<int> pending_count_{0};      // mirror of max(q_.Len() - 1, 0); written under mu_
  std::mutex sequencer_;                   // held by Stop for its whole run, and by Do
  conc::WaitGroup wg_;                     // counts the running manager and workers

  mutable std::mutex mu_;
  // guarded by mu_: set by Do before the threads start, read-only afterwards.
  std::string name_;
  bool started_ = false;                          // guarded by mu_
  queueTunsafe::Queue<task::TaskPtr> q_;          // guarded by mu_: held task at the head, then pending
  bool accepting_ = true;                         // guarded by mu_: false once Stop closed the input
  bool task_q_closed_ = false;                    // guarded by mu_: the manager ended the hand-off
  bool killed_ = false;                           // guarded by mu_: Abort; the manager and workers end
  int64_t incoming_ = 0;                          // guarded by mu_: tasks taken in
  int64_t outgoing_ = 0;                          // guarded by mu_: tasks handed to workers
  std::condition_variable worker_cv_;             // workers wait for a task, the close, kill, timer
  std::condition_variable manager_cv_;            // the manager waits for the close, kill, timer

  // Declared last, so destroyed (joined) first, while everything they use lives.
  std::vector<std::jthread> threads_;  // written by Do under sequencer_
};

// A new pool in state "created" (see the constructor).
std::unique_ptr<WorkerPool> NewWorkerPool(int numWorkers, Timings timings = {});

}  // namespace pool
