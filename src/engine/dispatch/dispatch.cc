#include "engine/dispatch/dispatch.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/steps.h"
#include "engine/core/upload_pool.h"
#include "foundation/conc/scope_guard.h"
#include "foundation/qlog.h"

namespace engine {
namespace {

// Message of the run entry a dropped file item records; the runners report
// such a run as "stopped".
constexpr std::string_view kStoppedMessage = "stopped";

// Result status of a chunk that no step handled ("not built").
constexpr int32_t kChunkNotUploaded = 2;

// One running dispatcher. Everything but the threads is fixed once the
// threads start.
struct Dispatcher {
  ShutdownChan* shutdown = nullptr;
  conc::WaitGroup* ackWg = nullptr;

  // Fires once the shutdown channel is closed: every worker but the chunk
  // workers stops, the dispatch loops stop handing out items.
  std::stop_source quit;
  // Fires once `quit` has fired and every other worker has stopped.
  std::stop_source chunkQuit;
  // Ends the dispatch loops (CloseIdleQueues, or a test's reset).
  std::stop_source end;
  // Workers of every pool but the chunk pool that have not stopped yet.
  std::atomic<int64_t> liveOthers{0};

  IdleQueueRef jobIdle, fileIdle, mirlJobIdle, mirlFileIdle, chunkIdle, ttlIdle;
  FileQueueRef fileQ;

  std::vector<std::jthread> workers;
  std::vector<std::jthread> loops;
  std::jthread watcher;  // waits for the shutdown channel's close
  bool closed = false;   // CloseIdleQueues ran; guarded by g_mu
};

std::mutex g_mu;
Dispatcher* g_dispatcher = nullptr;  // GUARDED_BY(g_mu)

// Runs a step; a failure escaping it is logged and never stops the worker.
template <class F>
void RunStep(int id, std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qlog::Errorf("worker%d: %s ended with a fault: %s", id, what, e.what());
  } catch (...) {
    qlog::Errorf("worker%d: %s ended with an unknown fault", id, what);
  }
}

void NoStep(int id, std::string_view what) {
  qlog::Errorf("worker%d: no %s step installed; item dropped", id, what);
}

// Routes one item to its step (see steps.h for what each step is).
void Route(int id, WorkItem& item) {
  const Steps steps = CurrentSteps();
  if (auto* j = std::get_if<JobRequest>(&item)) {
    qlog::Debugf("worker%d: Received job request %v", id, *j);
    const bool migrate = IsMigrateKind(j->AuxillaryInfo.PolicyType);
    const auto& step = migrate ? steps.MigrateJob : steps.RecallJob;
    const std::string_view what = migrate ? "migrate run" : "recall run";
    if (!step) return NoStep(id, what);
    RunStep(id, what, [&] { step(*j); });
  } else if (auto* w = std::get_if<WorkRequest>(&item)) {
    // The run waits for exactly one Done per queued file, whatever happens here.
    conc::ScopeGuard done([&] {
      if (w->Wg) w->Wg->Done();
    });
    qlog::Debugf("worker%d: Received work request, path = %v\n", id, w->Path);
    if (IsSkippedPath(w->Path)) {
      qlog::Infof("Skipping work since path is not valid %s: \n", w->Path);
      return;
    }
    const bool upload = w->AuxillaryInfo.PolicyType == policyMigrate;
    const auto& step = upload ? steps.UploadFile : steps.RecallFile;
    const std::string_view what = upload ? "upload" : "recall";
    if (!step) return NoStep(id, what);
    RunStep(id, what, [&] { step(id, *w); });
    qlog::Debugf("worker%d: Ready!\n", id);
  } else if (auto* t = std::get_if<TTLRequest>(&item)) {
    if (!steps.TTLCheck) return NoStep(id, "file-status check");
    RunStep(id, "file-status check", [&] { steps.TTLCheck(*t); });
  } else if (auto* m = std::get_if<MirlFileRequest>(&item)) {
    if (!steps.MirlStub) {
      // The step marks the producer's wait group done; without it, we do.
      if (m->Wg) m->Wg->Done();
      return NoStep(id, "Mirl stub removal");
    }
    RunStep(id, "Mirl stub removal", [&] { steps.MirlStub(*m); });
  } else if (auto* c = std::get_if<ChunkRequest>(&item)) {
    if (!steps.UploadChunk) {
      // What the chunk step promises its file: one result, the buffer back,
      // the wait group done, so the file never waits for a result that never comes.
      if (c->Chunks) c->Chunks->Send(ChunkInfo{"", 0, kChunkNotUploaded});
      if (c->BufferPtr) PutUploadBuffer(std::move(c->BufferPtr));
      if (c->Wg) c->Wg->Done();
      return NoStep(id, "chunk upload");
    }
    RunStep(id, "chunk upload", [&] { steps.UploadChunk(*c); });
  }
}

void WorkerLoop(Worker w) {
  for (;;) {
    // The idle queue holds one slot per worker of the pool, so this never waits.
    w.WorkerQueue->Send(w.Work);
    std::optional<WorkItem> item = w.Work->Receive(w.Quit);
    if (!item) {
      qlog::Debugf("worker%d stopping\n", w.ID);
      if (w.OnStop) w.OnStop();
      w.AckWg->Done();
      return;
    }
    Route(w.ID, *item);
  }
}

// What a dispatch loop does with an item it will not hand to a worker.
struct DropCount {
  std::string_view kind;
  int64_t n = 0;
  void Log() const {
    if (n > 0) qlog::Infof("Dropped %d queued %s items since the agent is stopping", n, kind);
  }
};

// The loop of one work queue: takes items, hands each to a free worker of the
// pool (`toWork` makes the worker's item) until the shutdown; from then on, and
// for whatever is left when `end` fires, `drop` accounts for each item.
template <class Item, class ToWork, class OnTake, class Drop>
void DispatchLoop(Dispatcher& d, conc::Channel<Item>& source, const IdleQueueRef& idle,
                  std::string_view kind, ToWork toWork, OnTake onTake, Drop drop) {
  const std::stop_token quit = d.quit.get_token();
  const std::stop_token end = d.end.get_token();
  DropCount dropped{kind};
  auto account = [&](Item& it) {
    drop(it);
    ++dropped.n;
  };
  while (std::optional<Item> it = source.Receive(end)) {
    if (!quit.stop_requested()) {
      onTake(*it);
      // Waits for a free worker; ends without one once the shutdown came, or
      // the idle queue has been closed and is empty.
      if (std::optional<WorkChannelRef> ch = (*idle).Receive(quit)) {
        // The worker may take the quit instead of the item: then it is dropped.
        if ((*ch)->Send(WorkItem(toWork(*it)), quit)) continue;
      }
    }
    account(*it);
  }
  while (std::optional<Item> it = source.TryReceive()) account(*it);
  dropped.Log();
}

// At shutdown every run in progress is asked to stop, so that its walk ends
// at the next gate instead of walking the rest of its volume.
void StopRunsInProgress() {
  int64_t n = 0;
  {
    std::lock_guard lk(RunningJobsMu());
    for (auto& [id, job] : RunningJobs()) {
      if (job.status == "running") {
        job.status = "stopped";
        ++n;
      }
    }
  }
  if (n > 0) qlog::Infof("Agent is stopping: asked %d runs in progress to stop", n);
}

// The size of one pool: a flag below 1 would leave the pool without workers,
// so that every producer of its items waits for ever; such a size is refused.
int64_t PoolSize(int64_t& flag, int64_t fallback, std::string_view name) {
  if (flag >= 1) return flag;
  qlog::Errorf("Pool size %d of flag -%s refused since a pool needs at least one worker; using %d",
               flag, name, fallback);
  flag = fallback;
  return fallback;
}

void StartLoops(Dispatcher& d) {
  Dispatcher* dp = &d;
  d.loops.emplace_back([dp] {
    DispatchLoop(
        *dp, JobQueue(), dp->jobIdle, "job",
        [dp](const WorkRequest& w) {
          return JobRequest{w.TierId, w.RunId, w.Instance, w.Path, w.Pol, dp->fileQ, w.AuxillaryInfo};
        },
        [](const WorkRequest& w) { qlog::Infof("Received job with jobId %d, job details %v", w.TierId, w); },
        [](const WorkRequest& w) {
          qlog::Infof("Dropping job with jobId %d, runId %d since the agent is stopping", w.TierId, w.RunId);
        });
  });
  d.loops.emplace_back([dp] {
    // A dropped file still counts as handled for its run, which is marked
    // failed "stopped" (once per run).
    std::set<StatusRef> marked;
    DispatchLoop(
        *dp, *dp->fileQ, dp->fileIdle, "file",
        [](const FileRequest& f) {
          return WorkRequest{f.VolName, f.TierId, f.RunId,     0,           f.Path,     {},
                             f.Wg,      f.RunStatus, f.AuxillaryInfo, f.Primary, f.Secondary};
        },
        [](const FileRequest&) {},
        [&marked](const FileRequest& f) {
          if (f.RunStatus && marked.insert(f.RunStatus).second) MarkStatusAsFailed(*f.RunStatus, kStoppedMessage);
          if (f.Wg) f.Wg->Done();
        });
  });
  d.loops.emplace_back([dp] {
    DispatchLoop(
        *dp, MirlFileQueue(), dp->mirlFileIdle, "Mirl file",
        [](const MirlFileRequest& m) { return m; }, [](const MirlFileRequest&) {},
        [](const MirlFileRequest& m) {
          if (m.Wg) m.Wg->Done();
        });
  });
  d.loops.emplace_back([dp] {
    DispatchLoop(
        *dp, TTLWorkerQ(), dp->ttlIdle, "file-status check", [](const TTLRequest& t) { return t; },
        [](const TTLRequest& t) { qlog::Debugf("Recieved through channel TTLWorkerQ %+v", t); },
        [](const TTLRequest&) {});
  });
}

// Stops the threads of `d` and waits for them: loops first (they may be
// handing an item to a worker), then the workers, then the watcher.
void JoinAll(Dispatcher& d) {
  d.end.request_stop();
  for (auto& t : d.loops) t.join();
  d.loops.clear();
  for (auto& t : d.workers) t.join();
  d.workers.clear();
  d.watcher.request_stop();
  if (d.watcher.joinable()) d.watcher.join();
}

template <class T>
void Empty(conc::Channel<T>& q) {
  while (q.TryReceive()) {
  }
}

}  // namespace

conc::Channel<WorkRequest>& JobQueue() {
  static auto* q = new conc::Channel<WorkRequest>(10000);
  return *q;
}
conc::Channel<MirlFileRequest>& MirlFileQueue() {
  static auto* q = new conc::Channel<MirlFileRequest>(500);
  return *q;
}
conc::Channel<TTLRequest>& TTLWorkerQ() {
  static auto* q = new conc::Channel<TTLRequest>(500);
  return *q;
}

FileQueueRef FileQueue() {
  std::lock_guard lk(g_mu);
  return g_dispatcher ? g_dispatcher->fileQ : nullptr;
}

IdleQueueRef ChunkIdleWorkers() {
  std::lock_guard lk(g_mu);
  return g_dispatcher ? g_dispatcher->chunkIdle : nullptr;
}

std::jthread Worker::Start() {
  return std::jthread([w = *this] { WorkerLoop(w); });
}

void StartDispatcher(ShutdownChan& shutdownChan, conc::WaitGroup& workersWaitGroup) {
  std::lock_guard lk(g_mu);
  if (g_dispatcher) {
    qlog::Errorf("The dispatcher is already running; not started again");
    return;
  }
  auto d = std::make_unique<Dispatcher>();
  d->shutdown = &shutdownChan;
  d->ackWg = &workersWaitGroup;

  AgentFlags& f = Flags();
  struct PoolSpec {
    IdleQueueRef* idle;
    int64_t size;
    bool chunk;
  };
  // Made in this order, and their workers too.
  const PoolSpec pools[] = {
      {&d->jobIdle, PoolSize(f.njob, 10, "njob"), false},
      {&d->fileIdle, PoolSize(f.nfile, 50, "nfile"), false},
      {&d->mirlJobIdle, PoolSize(f.nmirljob, 5, "nmirljob"), false},
      {&d->mirlFileIdle, PoolSize(f.nmirlfile, 25, "nmirlfile"), false},
      {&d->chunkIdle, PoolSize(f.nchunk, 100, "nchunk"), true},
      {&d->ttlIdle, PoolSize(f.nttl, 2, "nttl"), false},
  };
  for (const PoolSpec& p : pools) *p.idle = std::make_shared<IdleQueue>(static_cast<size_t>(p.size));
  d->fileQ = std::make_shared<FileQueueT>(10000);

  for (const PoolSpec& p : pools) {
    if (!p.chunk) d->liveOthers += p.size;
  }
  Dispatcher* dp = d.get();
  for (const PoolSpec& p : pools) {
    for (int64_t i = 1; i <= p.size; ++i) {
      Worker w;
      w.ID = static_cast<int>(i);
      w.Work = std::make_shared<WorkChannel>();
      w.WorkerQueue = *p.idle;
      w.QuitChan = &shutdownChan;
      w.AckWg = &workersWaitGroup;
      if (p.chunk) {
        w.Quit = dp->chunkQuit.get_token();
      } else {
        w.Quit = dp->quit.get_token();
        w.OnStop = [dp] {
          if (--dp->liveOthers == 0) dp->chunkQuit.request_stop();
        };
      }
      workersWaitGroup.Add(1);
      d->workers.push_back(w.Start());
    }
  }
  qlog::Infof("Started %d job workers, %d file workers and %d chunk workers on processors %d\n", f.njob,
              f.nfile, f.nchunk, f.maxprocs);

  d->watcher = std::jthread([dp](std::stop_token halt) {
    while (dp->shutdown->Receive(halt)) {
      // The channel carries no values; only its close counts.
    }
    if (!halt.stop_requested()) StopRunsInProgress();
    dp->quit.request_stop();
  });
  StartLoops(*d);
  g_dispatcher = d.release();
}

void CloseIdleQueues() {
  Dispatcher* d;
  {
    std::lock_guard lk(g_mu);
    d = g_dispatcher;
    if (!d || d->closed) return;
    d->closed = true;
  }
  // The TTL pool's idle queue stays open; its loop ends with the others.
  for (const IdleQueueRef& q : {d->jobIdle, d->fileIdle, d->chunkIdle, d->mirlFileIdle, d->mirlJobIdle}) q->Close();
  // Called after every worker stopped; should one still run, it stops after
  // its item in hand rather than keep this call waiting for ever.
  d->quit.request_stop();
  d->chunkQuit.request_stop();
  JoinAll(*d);
}

void ResetDispatcherForTest() {
  std::unique_ptr<Dispatcher> d;
  {
    std::lock_guard lk(g_mu);
    d.reset(g_dispatcher);
    g_dispatcher = nullptr;
  }
  if (d) {
    d->quit.request_stop();
    d->chunkQuit.request_stop();
    JoinAll(*d);
  }
  Empty(JobQueue());
  Empty(MirlFileQueue());
  Empty(TTLWorkerQ());
}

bool IsSkippedPath(const std::string& path) {
  for (std::string_view s : {"._YOLVAR", "FYRNINFO", "~FYRNJUNCTIONINFO"}) {
    if (path.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace engine
