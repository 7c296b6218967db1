// The dispatcher: the agent's work queues, its six pools of workers and the
// loops that hand queued items to free workers.
//
//   InstallSteps(steps);                        // what the workers run
//   StartDispatcher(ShutdownChannel(), WorkersWaitGroup());
//   JobQueue().Send(jobItem);                   // a job worker runs the run
//   ...
//   ShutdownChannel().Close();                  // workers stop between items
//   WorkersWaitGroup().Wait();
//   CloseIdleQueues();                          // loops end, threads joined
//
// Every worker routes its items by type through CurrentSteps() (steps.h).
//
// Shutdown: once the shutdown channel is closed, no new item is handed to a
// worker. Every run in progress is turned "stopped" in runningJobs, so its walk
// ends at its next gate. Items still queued, or taken and not handed over, are
// dropped and accounted: a per-file item marks its run failed with "stopped"
// and is marked done in the run's wait group (so the job worker waiting for
// the run ends), a Mirl-file item is marked done in its producer's wait group,
// and each loop logs how many items it dropped. Items a worker holds are
// finished. Chunk workers stop only after every other worker has stopped, so
// a file worker finishing its upload still finds chunk workers.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "engine/core/items.h"
#include "engine/core/state.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"

namespace engine {

// Job items from the RPC handlers (10,000 slots); made at first use.
conc::Channel<WorkRequest>& JobQueue();
// Mirl stubs to remove (500 slots); made at first use.
conc::Channel<MirlFileRequest>& MirlFileQueue();
// Queued file-status checks (500 slots); made at first use.
conc::Channel<TTLRequest>& TTLWorkerQ();
// The file queue shared by all runs (10,000 slots), made by StartDispatcher;
// empty before.
FileQueueRef FileQueue();

// Builds the six pools (job, file, Mirl job, Mirl file, chunk, TTL; sizes from
// Flags(), a size below 1 is refused in favour of the flag's default), the
// file queue and the workers, adds one to `workersWaitGroup` per worker and
// starts the four dispatch loops. Returns once everything runs. Both
// arguments must outlive the dispatcher.
void StartDispatcher(ShutdownChan& shutdownChan, conc::WaitGroup& workersWaitGroup);

// The chunk pool's idle queue: the upload step takes a free chunk worker's
// channel here and hands it a ChunkRequest. Empty before StartDispatcher.
IdleQueueRef ChunkIdleWorkers();

// Shutdown, after every worker has stopped: closes the idle queues of the job,
// file, chunk, Mirl-file and Mirl-job pools (the TTL pool's stays open), ends
// the dispatch loops (what is still queued is dropped and counted) and joins
// every thread of the dispatcher.
void CloseIdleQueues();

// Tests only: stops everything at once (workers and loops end without
// waiting for the shutdown channel), joins every thread and empties the three
// process-wide queues, so that StartDispatcher can run again. Steps running
// at the time are waited for.
void ResetDispatcherForTest();

// One worker of a pool.
struct Worker {
  int ID = 0;                      // 1 to the pool's size, numbered within its pool
  WorkChannelRef Work;             // the worker's own hand-over channel
  IdleQueueRef WorkerQueue;        // its pool's idle queue
  ShutdownChan* QuitChan = nullptr;  // shutdownChan; the loop watches it through Quit
  std::stop_token Quit;            // fires once QuitChan is closed (chunk workers: later, see above)
  conc::WaitGroup* AckWg = nullptr;  // workersWaitGroup: Done once when the loop ends
  std::function<void()> OnStop;    // called after AckWg is done (may be empty)

  // Runs the worker loop on a new thread, which the caller owns and joins.
  std::jthread Start();
};

// The kinds of path the file workers never touch ("._YOLVAR", "FYRNINFO",
// "~FYRNJUNCTIONINFO" anywhere in the path).
bool IsSkippedPath(const std::string& path);

}  // namespace engine
