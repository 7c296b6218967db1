// What the recall daemon's request processing, file map, coordinators and
// reply tasks read from the process: the four worker pools, the two buffer
// pools, the device path, the HTTPS client and access token, the offline
// flag, the recall throttle, the timer queue and the waits. The program
// fills one Runtime at start (NewRuntime gives the defaults, the start-up
// sets the pools, client, token and throttle); tests build their own.
//
// A Runtime is not changed once the first request is processed; the values
// it points at (pools, client, token holder) are safe for concurrent use.
#pragma once

#include <sys/select.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/conc/timer_queue.h"
#include "foundation/error.h"
#include "foundation/pool/worker_pool.h"
#include "storage/objstore/chunkpool.h"
#include "storage/objstore/tasks.h"
#include "wire/https/client.h"

namespace recalld {

// The pools' names as the program starts them.
inline constexpr const char* kPoolRecall = "Recall";
inline constexpr const char* kPoolPriority = "PriorityFileRecall";
inline constexpr const char* kPoolChunkWrite = "ChunkWrite";
inline constexpr const char* kPoolMisc = "MiscWorker";

// The worker pools, by what runs on them. Not owned.
struct Pools {
  pool::WorkerPool* Recall = nullptr;              // ordinary chunk downloads (and the rate-limit report)
  pool::WorkerPool* PriorityFileRecall = nullptr;  // downloads that reads wait for, already-downloaded replies
  pool::WorkerPool* ChunkWrite = nullptr;          // chunk writes to the device
  pool::WorkerPool* MiscWorker = nullptr;  // chunk lists, file-path lookups, read and file answers, server deletes
};

inline constexpr size_t kRequestBufSize = 5120;  // one device request at most

// The 72-byte modifier identity a stub's signature carries.
using ModId = std::array<uint8_t, 72>;

// The waits of the daemon; tests shorten them.
struct Timings {
  std::chrono::milliseconds coordinatorTick{1000};        // a coordinator looks at its work at least this often
  std::chrono::milliseconds alreadyDownloadedPause{100};  // before an already-downloaded reply is queued
  std::chrono::milliseconds alreadyDownloadedWait{3000};  // and before it is written
  std::chrono::milliseconds janitorTick{1000};
  std::chrono::milliseconds backgroundLife{10000};  // how long an ended recall answers late reads
  int janitorMaxDeletes = 5;                        // server deletes tried per file
  std::chrono::milliseconds spaceWake{10000};       // the free-space check's wait is counted in these
  int spaceMaxWakes = 11;                           // after the 11th the recall goes on without the answer
  std::chrono::milliseconds lookupRetryPause{100};  // between file-path lookup attempts
  int lookupMaxAttempts = 20;                       // file-path lookup attempts at most
  std::chrono::milliseconds selectRetryPause{1000};  // after a failed select on the device
};

// The access token as the token client keeps it; read anew for every task.
using TokenSource = std::function<std::string()>;
// The recall throttle: true lets a file's first request start a recall.
using ThrottleHook = std::function<bool()>;
// The device reader's select on one descriptor for reading (select(2)'s
// result, errno set on failure).
using DeviceSelect = std::function<int(int nfds, fd_set* readSet, struct timeval* timeout)>;
// A volume's mount path (the mount table's lookup).
using MountPathLookup = std::function<std::pair<std::string, errs::error>(std::string_view volume)>;

struct Runtime {
  Pools pools;
  std::string device;                                   // the device file's path
  std::shared_ptr<objstore::ChunkPool> chunkBuffers;    // 4,194,373-byte buffers for every chunk download
  std::shared_ptr<objstore::ChunkPool> requestBuffers;  // 5,120-byte buffers for device requests
  std::shared_ptr<https::Client> client;
  TokenSource token;
  std::function<bool()> offline;  // requests are refused while it is true
  ThrottleHook throttleAllow;     // unset: every first request passes
  MountPathLookup mountPath;
  std::shared_ptr<const objstore::Env> objEnv;  // addresses and retry pauses of the server calls
  std::shared_ptr<conc::TimerQueue> timers;     // delayed replies
  Timings timings;
  DeviceSelect select;  // unset: select(2); tests make it fail
  // Ends the process after a fatal device error (status 255, or 1 when the
  // device is gone); tests catch it.
  std::function<void(int status)> exit;

  std::string Token() const { return token ? token() : std::string(); }
  bool Offline() const { return offline && offline(); }
  bool ThrottleAllow() const { return !throttleAllow || throttleAllow(); }
};

// A Runtime with the process's defaults: the device "/dev/quarn" through the
// sandbox root, new buffer pools, the agent configuration's addresses and
// offline flag, the mount table, real sleeps, a new timer queue and an exit
// that flushes the log and ends the process. Pools, client, token and
// throttle are left for the start-up to set.
std::shared_ptr<Runtime> NewRuntime();

// Ends the process with `status` after flushing standard output.
[[noreturn]] void ExitProcess(int status);

}  // namespace recalld
