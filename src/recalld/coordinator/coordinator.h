// The per-file download coordinator: one task per file whose recall is under
// way. It first has the file's volume checked for room (the free-space
// check; until it is decided, everything else waits), then downloads every
// chunk of the file from the Quarn server, the chunks that waiting reads need
// first, hands each chunk to the kernel module as a chunk write, answers the
// waiting reads once the file's work is done (every chunk written, or every
// outstanding task back after a failure) and finally answers the file as a
// whole; the record then moves to the background list.
//
//   auto c = Coordinator::New(rt, fm, entry, firstRequestID);   // opens the record to reads
//   c->Start();
//   entry->OfferRequest(first);                   // reads arrive through the record
//   c->AddChunk(...); ...; c->CloseChunks();      // or c->FetchChunkList()
//
// Every task it starts reports to its one inbox (a reply nobody waits for
// never holds a worker), and a task the pools drop unrun reports too, so the
// coordinator always ends. Every read handed to it is answered: a read the
// file map refuses at once with code 1, a read that comes after a failure
// with the failure's code. A recall succeeds only when every chunk of the
// file was written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "recalld/core/runtime.h"
#include "recalld/filemap/filemap.h"
#include "storage/objstore/tasks.h"

namespace recalld {

class Coordinator {
 public:
  static std::shared_ptr<Coordinator> New(std::shared_ptr<const Runtime> rt, std::shared_ptr<FileMap> fm,
                                          std::shared_ptr<FileEntryT> entry, const UUID& firstReqID);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the coordinator's task (AsyncProcessFileDownload).
  void Start();
  // A chunk identity (or an error entry) of the file, in chunk order.
  void AddChunk(objstore::AddChunkInputT e);
  // Every chunk identity has been given.
  void CloseChunks();
  // Fetches the file's whole chunk list from the server in a task of its own
  // (ProcessGetFileChunkListFromVorn on the "MiscWorker" pool), hands on its
  // entries and then closes the chunk list.
  void FetchChunkList();

  bool Finished() const { return finished_.load(); }
  // Waits for the coordinator's task (and its chunk-list task).
  void Join();

  struct Impl;

 private:
  Coordinator() = default;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;
  std::jthread fetcher_;
};

// The running coordinators of the process; finished ones are joined and
// dropped as new ones come, and all are waited for at the end.
class Coordinators {
 public:
  Coordinators() = default;
  ~Coordinators() { WaitAll(); }
  Coordinators(const Coordinators&) = delete;
  Coordinators& operator=(const Coordinators&) = delete;

  void Add(std::shared_ptr<Coordinator> c);
  // Coordinators not yet finished.
  size_t Running();
  void WaitAll();

 private:
  void ReapLocked();
  std::mutex mu_;
  std::vector<std::shared_ptr<Coordinator>> list_;  // guarded by mu_
};

}  // namespace recalld
