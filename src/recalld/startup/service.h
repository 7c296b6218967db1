// The serving part of quarnrecall: the four worker pools, the RPC service
// "Handler" with its one method GetPendingTaskCount, and the request
// listener, the loop that hands every request of the kernel module to the
// request processing.
//
//   recalld::Service svc(rt, flags);                // makes the pools (not started) into rt->pools
//   svc.Start(done, {.rpcAddr = ":65001", .catchSignals = true});   // serves until SIGINT/SIGTERM
//
// Start: starts the pools in the order "Recall", "PriorityFileRecall",
// "ChunkWrite", "MiscWorker", registers and serves the RPC service, starts
// the signal task (SIGINT and SIGTERM alike), the janitor and the device
// reader, and processes requests one at a time in its own thread until a stop
// signal or Stop(); then stops the pools in the order "Recall",
// "ChunkWrite", "PriorityFileRecall", "MiscWorker" (each lets its running
// tasks finish and drops the tasks still waiting) and closes the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "foundation/acfg/configwatch.h"
#include "foundation/error.h"
#include "foundation/pool/worker_pool.h"
#include "recalld/core/runtime.h"
#include "recalld/device/reader.h"
#include "recalld/filemap/filemap.h"
#include "recalld/request/processor.h"
#include "recalld/startup/flags.h"
#include "wire/gob/types.h"
#include "wire/rpc/server.h"

namespace recalld {

// ---- Records of the RPC service (field names are wire names) ----

struct GetPendingTaskReq {};
GOB_RECORD(GetPendingTaskReq, "GetPendingTaskReq")

struct GetPendingTaskResp {
  int64_t RecallPending = 0;          // pending tasks of "Recall"
  int64_t RecallPriorityPending = 0;  // of "PriorityFileRecall"
  int64_t OtherPending = 0;           // of "ChunkWrite" and "MiscWorker" together
};
GOB_RECORD(GetPendingTaskResp, "GetPendingTaskResp", gob::F("RecallPending", &GetPendingTaskResp::RecallPending),
           gob::F("RecallPriorityPending", &GetPendingTaskResp::RecallPriorityPending),
           gob::F("OtherPending", &GetPendingTaskResp::OtherPending))

// Fills `resp` from the pools' pending counts (tasks accepted and not yet
// handed to a worker); always succeeds.
errs::error GetPendingTaskCount(const Pools& pools, GetPendingTaskResp* resp);

// Registers "Handler.GetPendingTaskCount" on `srv`.
errs::error RegisterHandler(rpc::Server& srv, const Pools& pools);

struct ServiceOptions {
  std::string rpcAddr = ":65001";  // where the RPC service listens ("127.0.0.1:0" in tests)
  bool catchSignals = true;        // SIGINT and SIGTERM stop the listener
};

class Service {
 public:
  // Makes the four pools with the flags' numbers of workers (not started)
  // and sets rt->pools to them.
  Service(std::shared_ptr<Runtime> rt, const RecallFlags& flags);
  // Stops what still runs (pools, janitor, reader, timers) and waits for the
  // coordinators.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until stopped (see above); returns no error once it has served. A
  // second call returns "Recall processing already started" and does nothing.
  errs::error Start(std::shared_ptr<acfg::DoneQueue> done, const ServiceOptions& opts = {});
  // Ends the request listener, as a stop signal does.
  void Stop() { listenerStop_.request_stop(); }

  // The process's RPC server (the diagnostics listener serves its pages too).
  rpc::Server& RPC() { return rpc_; }
  // The RPC service's port once it listens (0 before, or when it could not).
  uint16_t RPCPort() const { return rpcPort_.load(); }
  // The request listener runs.
  bool Serving() const { return serving_.load(); }
  const Pools& pools() const { return rt_->pools; }

 private:
  void setUpRPCServer(const std::string& addr);
  void RequestListner(std::shared_ptr<acfg::DoneQueue> done, bool catchSignals);
  void SigHandler();

  std::shared_ptr<Runtime> rt_;
  const RecallFlags flags_;
  std::unique_ptr<pool::WorkerPool> recall_, priority_, write_, misc_;
  rpc::Server rpc_;
  std::atomic<uint16_t> rpcPort_{0};
  std::atomic<bool> serving_{false};
  std::atomic<bool> started_{false};

  std::stop_source listenerStop_;
  std::jthread signalTask_;
  std::shared_ptr<FileMap> fm_;
  std::unique_ptr<Janitor> janitor_;
  std::unique_ptr<RequestProcessor> proc_;
  std::unique_ptr<RequestReader> reader_;
};

}  // namespace recalld
