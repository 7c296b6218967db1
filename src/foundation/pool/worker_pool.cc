#include "foundation/pool/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/qlog.h"

namespace pool {
namespace {

using Clock = std::chrono::steady_clock;
using task::TaskPtr;

// The pool whose worker or manager runs on this thread, if any.
thread_local const WorkerPool* tl_own_pool = nullptr;

constexpr std::string_view kManager = "PendingQManager:";

qlog::LogFields Log(std::string_view op) { return qlog::LogFields{qlog::kThreadPool, op, {}}; }

// Debug lines are built (and task log forms asked for) only when they pass.
bool DebugOn() { return qlog::detail::Passes(qlog::DebugLevel); }

std::string FormOf(const TaskPtr& t) { return t ? t->LogForm() : std::string("<nil>"); }

// The error line of a stop that drops `n` tasks not yet handed out.
void LogDataloss(size_t n, const std::string& pool_name) {
  Log(qlog::kOpStop)
      .Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", n, pool_name);
}

// Moves a ticker deadline past `now`; intervals below 1 ms count as 1 ms.
void Advance(Clock::time_point& deadline, Clock::duration interval, Clock::time_point now) {
  interval = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
  while (deadline <= now) deadline += interval;
}

}  // namespace

WorkerPool::WorkerPool(int numWorkers, Timings timings)
    : num_workers_(std::max(numWorkers, 0)), timings_(timings) {}

std::unique_ptr<WorkerPool> NewWorkerPool(int numWorkers, Timings timings) {
  return std::make_unique<WorkerPool>(numWorkers, timings);
}

WorkerPool::~WorkerPool() {
  if (tl_own_pool == this) {
    // It would have to join the very thread it runs on.
    std::fputs("pool::WorkerPool destroyed from one of its own threads\n", stderr);
    std::abort();
  }
  bool running;
  {
    std::lock_guard lk(mu_);
    running = started_;
  }
  if (running && !(state_.load() & kStateStopCompleted)) Stop();
}

void WorkerPool::Do(const std::string& name) {
  std::lock_guard seq(sequencer_);
  bool stopping = false, twice = false;
  {
    std::lock_guard lk(mu_);
    stopping = (state_.load() & (kStateStopStarted | kStateStopCompleted)) != 0;
    twice = started_;
    if (!stopping && !twice) {
      started_ = true;
      name_ = name;
      // Counted before any thread starts, so a concurrent Abort waits for all.
      wg_.Add(num_workers_ + 1);
    }
  }
  if (stopping) Log(qlog::kOpInit).Panicf(kCantStartText);
  if (twice) Log(qlog::kOpInit).Panicf("WorkerPool %s already started", name_);

  threads_.reserve(num_workers_ + 1);
  for (int i = 1; i <= num_workers_; ++i) StartThread([this, i] { WorkerLoop(i); });
  Log(qlog::kOpInit).Debugf("Started all (%v) workers..\n", num_workers_);
  StartThread([this] { ManagerLoop(); });
  Log(qlog::kOpInit).Infof("Started PendingQManager.. %s", name_);
}

void WorkerPool::StartThread(std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& e) {
    // A pool short of its threads would leave its stop waiting for ever.
    Log(qlog::kOpInit).Fatalf("WorkerPool %s: cannot start a thread: %v", name_, std::string(e.what()));
  }
}

errs::error WorkerPool::AddTask(TaskPtr t) {
  if (!t) {
    Log(qlog::kOpEnqueue).Error("WorkerPool: no task given");
    return errs::New("WorkerPool: no task given");
  }
  const bool debug = DebugOn();
  std::string form, name;
  if (debug) form = t->LogForm();  // while the task is still only the caller's
  bool refused = false, immediate = false;
  int64_t incoming_before = 0;
  int pending = 0;
  {
    std::lock_guard lk(mu_);
    if (state_.load(std::memory_order_relaxed) & (kStateStopStarted | kStateStopCompleted)) {
      refused = true;
    } else {
      immediate = q_.Len() == 0;  // nothing held: this task is offered at once
      q_.EnqueueTUnsafe(std::move(t));
      incoming_before = incoming_++;
      pending = q_.Len() - 1;
      pending_count_.store(pending, std::memory_order_relaxed);
      if (debug) name = name_;
    }
  }
  if (!refused) worker_cv_.notify_one();
  if (refused) {
    // `t` still holds the task: it is dropped unrun when this call returns.
    Log(qlog::kOpEnqueue).Error(kShuttingDownText);
    return errs::New(std::string(kShuttingDownText));
  }
  if (debug) {
    Log(qlog::kOpEnqueue).Debugf("Got task %+v on pool %s:\n", form, name);
    Log(qlog::kOpEnqueue).Debugf("%s Incoming task: %+v on pool %s\n", kManager, form, name);
    if (immediate) {
      Log(qlog::kOpEnqueue)
          .Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kManager, pending,
                  incoming_before, name);
    } else {
      Log(qlog::kOpEnqueue)
          .Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kManager, pending,
                  incoming_before, name);
    }
  }
  return {};
}

std::vector<TaskPtr> WorkerPool::TakeAllLocked() {
  std::vector<TaskPtr> out;
  out.reserve(q_.Len());
  while (auto t = q_.DequeueTUnsafe()) out.push_back(std::move(*t));
  pending_count_.store(0, std::memory_order_relaxed);
  return out;
}

void WorkerPool::WorkerLoop(int index) {
  tl_own_pool = this;
  const std::string wname = gofmt::Sprintf("%s#%v", name_, index);
  const std::string prefix = wname + ":";
  Log(qlog::kOpInit).Debugf("Running: %s\n", wname);
  int64_t processed = 0, reported = 0;
  Clock::time_point tick = Clock::now();
  Advance(tick, timings_.worker_keepalive, tick);

  std::unique_lock lk(mu_);
  for (;;) {
    const bool ready = worker_cv_.wait_until(lk, tick, [&] {
      return killed_ || task_q_closed_ || (accepting_ && q_.Len() > 0);
    });
    if (killed_) {  // seen only between tasks
      lk.unlock();
      Log(qlog::kOpStop).Infof("%s Total jobs processed %v\n", prefix, processed);
      Log(qlog::kOpStop).Infof("%s kill channel! Bailing out...\n", prefix);
      break;
    }
    if (task_q_closed_) {
      lk.unlock();
      Log(qlog::kOpStop).Errorf("%s taskQ closed. Out!\n", prefix);
      Log(qlog::kOpStop).Errorf("%s Total jobs processed %v\n", prefix, processed);
      break;
    }
    if (ready) {
      TaskPtr t = std::move(*q_.DequeueTUnsafe());
      const int64_t outgoing = ++outgoing_;
      const int pending = q_.Len();  // before the next one is held
      pending_count_.store(std::max(pending - 1, 0), std::memory_order_relaxed);
      const bool debug = DebugOn();
      // The task behind this one waits only while mu_ is held: once it is
      // released another worker may run that task, and a finished task may be
      // gone. So its form is read here, the one task form asked for under mu_
      // (task forms only format their own fields).
      std::string next;
      if (debug && pending > 0) next = FormOf(*q_.NextItem().first);
      lk.unlock();

      if (debug) {
        Log(qlog::kOpDequeue)
            .Debugf("%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
                    kManager, FormOf(t), outgoing, pending, name_);
        if (pending > 0) {
          Log(qlog::kOpDequeue)
              .Debugf("%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s", kManager,
                      next, pending - 1, name_);
        }
        Log(qlog::kOpExecute)
            .Debugf("%s Received task:%v *task=%v\n", prefix, static_cast<const void*>(t.get()), FormOf(t));
      }
      const Clock::time_point start = debug ? Clock::now() : Clock::time_point();
      t->Execute();
      if (debug && DebugOn()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        Log(qlog::kOpExecute).Debugf("%s Elapsed time:%v\n", prefix, gofmt::DurationString(elapsed));
      }
      ++processed;
      t.reset();  // the pool's handle goes once Execute has returned
      lk.lock();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now >= tick) {
      Advance(tick, timings_.worker_keepalive, now);
      if (processed != reported) {
        reported = processed;
        lk.unlock();
        Log(qlog::kOpKeepAlive).Debugf("%s Total jobs processed: %v\n", prefix, processed);
        lk.lock();
      }
    }
  }
  tl_own_pool = nullptr;
  wg_.Done();  // the last touch of the pool
}

void WorkerPool::ManagerLoop() {
  tl_own_pool = this;
  Log(qlog::kOpInit).Debugf("%s Running on pool %s :\n", kManager, name_);
  int64_t last_in = 0, last_out = 0;
  Clock::time_point tick = Clock::now();
  Advance(tick, timings_.manager_keepalive, tick);

  std::unique_lock lk(mu_);
  for (;;) {
    const bool woken = manager_cv_.wait_until(lk, tick, [&] { return killed_ || !accepting_; });
    if (killed_) {
      const int64_t in = incoming_, out = outgoing_;
      std::vector<TaskPtr> dropped = TakeAllLocked();  // dropped without a DATALOSS line
      lk.unlock();
      Log(qlog::kOpStop).Infof("%s Received kill request! Out!! on pool %s\n", kManager, name_);
      Log(qlog::kOpStop).Infof("%s Total jobs Incoming: %v on pool %s\n", kManager, in, name_);
      Log(qlog::kOpStop).Infof("%s Total jobs Outgoing: %v on pool %s\n", kManager, out, name_);
      break;  // `dropped` is destroyed outside the lock
    }
    if (woken) {  // the input was closed by Stop
      const int64_t in = incoming_, out = outgoing_;
      // Everything not yet handed out: the pending tasks and the held one.
      std::vector<TaskPtr> dropped = TakeAllLocked();
      task_q_closed_ = true;
      worker_cv_.notify_all();
      lk.unlock();
      Log(qlog::kOpStop)
          .Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kManager, in, out,
                 name_);
      if (!dropped.empty()) LogDataloss(dropped.size(), name_);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= tick) {
      Advance(tick, timings_.manager_keepalive, now);
      if (incoming_ != last_in || outgoing_ != last_out) {
        last_in = incoming_;
        last_out = outgoing_;
        const int pending = std::max(q_.Len() - 1, 0);
        lk.unlock();
        Log(qlog::kOpKeepAlive)
            .Debugf("%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d on pool %s",
                    kManager, last_in, last_out, pending, name_);
        lk.lock();
      }
    }
  }
  tl_own_pool = nullptr;
  wg_.Done();
}

bool WorkerPool::CalledFromOwnWorker(std::string_view op) const {
  if (tl_own_pool != this) return false;
  Log(qlog::kOpStop)
      .Errorf("%s of pool %s refused: called from a task running on that pool, it would wait for itself", op,
              name_);
  return true;
}

void WorkerPool::Stop() {
  Log(qlog::kOpStop).Info("Received stop request");
  if (CalledFromOwnWorker("Stop")) return;
  std::lock_guard seq(sequencer_);
  if (state_.load() & kStateStopCompleted) return;
  std::vector<TaskPtr> orphans;
  std::string name;
  {
    std::lock_guard lk(mu_);
    state_.fetch_or(kStateStopStarted);
    accepting_ = false;  // workers take nothing more; the manager drops the rest
    manager_cv_.notify_all();
    // Without Do there is no manager: tasks added before it are dropped here.
    if (!started_) orphans = TakeAllLocked();
    name = name_;
  }
  if (!orphans.empty()) LogDataloss(orphans.size(), name);
  orphans.clear();
  WaitEveryoneStopped();
}

void WorkerPool::WaitEveryoneStopped() {
  wg_.Wait();
  state_.fetch_or(kStateStopCompleted);
  Log(qlog::kOpStop).Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  if (CalledFromOwnWorker("Abort")) return;
  std::vector<TaskPtr> orphans;
  {
    std::lock_guard lk(mu_);
    // A pool already aborted or stopped is left as it is.
    if (!killed_ && !(state_.load() & kStateStopCompleted)) {
      state_.fetch_or(kStateStopStarted);
      killed_ = true;
      manager_cv_.notify_all();
      worker_cv_.notify_all();
      if (!started_) orphans = TakeAllLocked();
    }
  }
  orphans.clear();
  Log(qlog::kOpStop).Info("Abort!");
  WaitEveryoneStopped();
}

}  // namespace pool
