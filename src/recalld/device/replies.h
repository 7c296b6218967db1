// The four reply tasks: each writes one record to the device, on a descriptor
// opened write-only for that record alone and closed after it, in one write
// call, and then sends exactly one output record on its reply slot (on every
// way out; a slot never blocks the worker).
//
//   WriteChunkTaskT                      FunID 1  "ChunkWrite" pool
//   ReadResponseTaskT                    FunID 2  "MiscWorker" pool
//   FileDownloadProcessedTaskT           FunID 3  "MiscWorker" pool
//   ChunkAlreadyDownloadedResponseTaskT  FunID 4  "PriorityFileRecall" pool
//
// A failed open, encoding or write is carried in the output; the record is
// then not written and nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/conc/oneshot.h"
#include "foundation/conc/timer_queue.h"
#include "foundation/error.h"
#include "foundation/pool/task.h"
#include "foundation/pool/worker_pool.h"
#include "recalld/core/runtime.h"
#include "storage/objstore/chunkpool.h"
#include "storage/objstore/errors.h"
#include "storage/objstore/tasks.h"

namespace recalld {

using objstore::UUID;

// The output of the read response, file download response and
// already-downloaded reply tasks: the identities and the failure, if any.
struct ReplyOutputT {
  UUID fileID;
  UUID reqID;
  errs::error Err;
};

// What every reply task holds: the device path, its input and its reply slot.
template <class In, class Out>
class ReplyTask : public task::Task {
 public:
  ReplyTask(std::string device, In arg, conc::OneShotSender<Out> rep)
      : device_(std::move(device)), arg(std::move(arg)), repChan(std::move(rep)) {}

 protected:
  std::string device_;
  In arg;
  conc::OneShotSender<Out> repChan;
};

// ---- chunk write (FunID 1) ----

struct WriteChunkInputT {
  UUID fileID;
  UUID reqID;
  uint64_t chunkOffsetInd = 0;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
  UUID chunkID;
  objstore::ReadCloser Data;     // the chunk's bytes
  objstore::ChunkBuf ChksumBuf;  // the pooled buffer holding them, or empty
};

// Writes the 68-byte header and the chunk's bytes. The chunk must hold
// exactly its length by the chunk length rule: fewer or more bytes are
// refused with 0x10000009 and nothing is written. The task owns Data and
// ChksumBuf from the moment it is made and gives the buffer back after
// replying.
class WriteChunkTaskT final : public ReplyTask<WriteChunkInputT, objstore::WriteChunkOutputT> {
 public:
  using ReplyTask::ReplyTask;
  void Execute() override;
  std::string LogForm() const override;
};

// ---- read response (FunID 2) ----

struct ReadResponseInputT {
  UUID fileID;
  UUID reqID;
  uint64_t readOffset = 0;
  uint64_t readSize = 0;
  int32_t errorCode = 0;
};
using ReadResponseOutputT = ReplyOutputT;

class ReadResponseTaskT final : public ReplyTask<ReadResponseInputT, ReadResponseOutputT> {
 public:
  using ReplyTask::ReplyTask;
  void Execute() override;
  std::string LogForm() const override;
};

// ---- file download response (FunID 3) ----

struct FileDownloadProcessedInputT {
  UUID fileID;
  UUID reqID;
  uint64_t modTime = 0;
  ModId modId{};
  objstore::ErrorT err;  // its code is the status sent; its text is only logged
};
using FileDownloadProcessedOutputT = ReplyOutputT;

class FileDownloadProcessedTaskT final : public ReplyTask<FileDownloadProcessedInputT, FileDownloadProcessedOutputT> {
 public:
  using ReplyTask::ReplyTask;
  void Execute() override;
  std::string LogForm() const override;
};

// ---- chunk already downloaded (FunID 4) ----

struct ChunkAlreadyDownloadedResponseInputT {
  UUID fileID;
  UUID reqID;
  uint64_t chunkOffsetInd = 0;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
  UUID chunkID;
};
using ChunkAlreadyDownloadedResponseOutputT = ReplyOutputT;

// Writes the record at once; the wait of a few seconds before it is the
// caller's (QueueAfter): it holds no worker.
class ChunkAlreadyDownloadedResponseTaskT final
    : public ReplyTask<ChunkAlreadyDownloadedResponseInputT, ChunkAlreadyDownloadedResponseOutputT> {
 public:
  using ReplyTask::ReplyTask;
  void Execute() override;
  std::string LogForm() const override;
};

// Hands `t` to `p` once `delay` has passed, through the timer queue, so the
// wait occupies neither a worker nor the caller. When the timer queue or the
// pool refuses it, the task is dropped unrun (its reply slot closes).
void QueueAfter(conc::TimerQueue& timers, std::chrono::milliseconds delay, pool::WorkerPool* p, task::TaskPtr t);

}  // namespace recalld
