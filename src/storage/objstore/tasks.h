// The object-store tasks: requests to the Quarn server's object store that
// bring file data back, each a task for a worker pool.
//
//   auto [reply, result] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
//   pool->AddTask(objstore::NewDownloadChunkTask(input, std::move(reply)));
//   auto out = result.Wait();      // out->Err.Success(), out->Data, out->ChksumBuf
//
// Every task replies exactly once, on any path. Reply slots hold one item, so
// a worker never waits for its caller: a reply nobody takes any more is
// dropped, its buffer back in the pool and its body freed. A reply waiting
// in its slot keeps its chunk buffer, so the buffers in use grow with the
// downloads queued and not yet taken: callers bound what they queue.
//
// Retry rule, shared by all four tasks: one retry counter per task, shared by
// every host it tries. A transport failure is sent again to the same host
// after 100 ms while the counter is at most 3, else the host is given up
// (0x10000000). 503 and 504 are sent again after the task's pause while the
// counter is at most its limit, then count as a failed status. A failed
// status gives 0x10000001 for 400 and 429 where the task tells them apart,
// else 0x10000000. The tasks on the server address table move on to the
// next entry after a host is given up, with the counter unchanged.
//
// Each request is limited in time by the client's request time limit
// (https::ClientOptions::request_timeout): a server that stops answering
// counts as a transport failure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/conc/channel.h"
#include "foundation/conc/oneshot.h"
#include "foundation/gofmt.h"
#include "foundation/pool/task.h"
#include "foundation/pool/worker_pool.h"
#include "storage/objstore/chunkpool.h"
#include "storage/objstore/errors.h"
#include "wire/https/client.h"

namespace objstore {

// What the tasks read from the process, and how they wait. The defaults are
// the process-wide addresses of the agent configuration and real sleeps;
// tests inject their own. A hook left unset takes the default.
struct Env {
  std::function<std::array<std::string, 2>()> address_table;  // the server address table
  std::function<std::string()> object_server;                 // the object-server address
  std::function<void(std::chrono::milliseconds)> pause;       // the retry pauses
  std::chrono::milliseconds list_wake{10000};                 // chunk-list waiter's wake interval
  int list_max_wakes = 10;                                     // it gives up on the wake after these
  size_t list_body_cap = 64u << 20;                            // largest chunk-list reply read
};
// The process defaults (acfg addresses, std::this_thread::sleep_for).
std::shared_ptr<const Env> DefaultEnv();
// `env` with every hook it leaves unset taken from DefaultEnv() (null: the defaults).
std::shared_ptr<const Env> WithDefaults(std::shared_ptr<const Env> env);

// The lower-case hexadecimal SHA-256 of `data` (the form a downloaded chunk's
// checksum comes in); empty when it cannot be computed.
std::string Sha256Hex(std::span<const std::byte> data);
std::string Sha256Hex(std::string_view data);

// --- records on the wire ---

struct FileChunkInfoT {  // one element of the chunk-list reply
  std::string ChunkID;   // "chunkid"
  int64_t OffsetNo = 0;  // "offset", 1-based
};
struct ChkSum {          // the "Vorn-Arg" header of a chunk download's reply
  std::string CheckSum;  // "checksum"
};
struct VornChunk {
  std::string Chunkid;  // "chunkid"
  bool operator==(const VornChunk&) const = default;
};
// Prints as its identity, so a list prints as "[id1 id2]".
inline gofmt::Value GoValue(const VornChunk& c) { return gofmt::Value::String(c.Chunkid); }
struct VornDeleteChunk {
  uint64_t RunID = 0;               // "runid"
  std::vector<VornChunk> ChunkIDs;  // "chunkids"
};
struct VornDeleteFileReqT {
  std::string FileID;        // "fileid"
  uint64_t RunID = 0;        // "runid"
  bool UndoTx = false;       // "undotx", always false
  bool AdminRecall = false;  // "adminrecall"
};

// --- inputs and outputs ---

struct DownloadChunkInputT {
  uint64_t ChunkOffsetInd = 0;  // 0-based index of the chunk in the file
  UUID FileID;                  // for the caller
  UUID RequestID;               // for the caller; zero when none
  UUID ChunkID;
  std::shared_ptr<objstore::ChunkPool> ChunkPool;
  std::shared_ptr<https::Client> Client;
  std::string AuthToken;  // access token as issued; never logged
};

struct DownloadChunkOutputT {
  uint64_t ChunkOffsetInd = 0;  // zero on failure
  UUID ChunkID;                 // zero on failure
  ErrorT Err;
  ReadCloser Data;     // over the bytes in ChksumBuf
  ChunkBuf ChksumBuf;  // the pooled buffer; empty on failure; back to the pool when dropped
};

struct GetAsFileGuidInputT {
  UUID FileID;
  std::shared_ptr<https::Client> Client;
  std::string AuthToken;
};

struct GetFileChunkListOutputT {
  ErrorT Err;
  ReadCloser Data;  // the reply body, unread
};

struct DeleteFileMetaDataInputT {
  std::string AuthToken;
  std::shared_ptr<https::Client> Client;
  UUID FileID;
  uint64_t RunID = 0;
  bool AdminRecall = false;
};

struct DeleteFileMetaDataOutputT {
  ErrorT Err;  // code 0 with no text on success
  UUID FileID;
};

struct DeleteChunksInputT {
  std::string AuthToken;
  std::shared_ptr<https::Client> Client;
  std::vector<VornChunk> Chunks;
  uint64_t RunID = 0;
};

struct DeleteChunksOutputT {
  ErrorT Err;  // code 0 with no text on success
};

// One entry of a chunk list as ProcessGetFileChunkListFromVorn delivers it.
struct AddChunkInputT {
  UUID ChunkID;
  uint64_t OffsetInd = 0;  // 0-based chunk index
  ErrorT InErr;            // code 0 for a chunk, else an error entry
};

// The reply of the chunk-write tasks of the recall step and the recall daemon.
struct WriteChunkOutputT {
  UUID FileID;
  UUID ReqID;
  uint64_t ChunkOffsetInd = 0;
  UUID ChunkID;
  ErrorT Err;
};

template <class T>
using ReplySlot = conc::OneShotSender<T>;

// --- the tasks ---

class DownloadChunkTaskT final : public task::Task {
 public:
  DownloadChunkTaskT(DownloadChunkInputT arg, ReplySlot<DownloadChunkOutputT> rep,
                     std::shared_ptr<const Env> env);
  void Execute() override;
  std::string LogForm() const override;

  DownloadChunkInputT Arg;
  ReplySlot<DownloadChunkOutputT> RepChan;

 private:
  std::shared_ptr<const Env> env_;
};

class GetFileChunkListTaskT final : public task::Task {
 public:
  GetFileChunkListTaskT(GetAsFileGuidInputT arg, ReplySlot<GetFileChunkListOutputT> rep,
                        std::shared_ptr<const Env> env);
  void Execute() override;
  std::string LogForm() const override;

 private:
  GetAsFileGuidInputT arg;
  ReplySlot<GetFileChunkListOutputT> repChan;
  std::shared_ptr<const Env> env_;
};

class DeleteFileMetaDataTaskT final : public task::Task {
 public:
  DeleteFileMetaDataTaskT(DeleteFileMetaDataInputT arg, ReplySlot<DeleteFileMetaDataOutputT> rep,
                          std::shared_ptr<const Env> env);
  void Execute() override;
  std::string LogForm() const override;

 private:
  DeleteFileMetaDataInputT arg;
  ReplySlot<DeleteFileMetaDataOutputT> repChan;
  std::shared_ptr<const Env> env_;
};

class DeleteChunksTaskNowT final : public task::Task {
 public:
  DeleteChunksTaskNowT(DeleteChunksInputT arg, ReplySlot<DeleteChunksOutputT> rep,
                       std::shared_ptr<const Env> env);
  void Execute() override;
  std::string LogForm() const override;

 private:
  DeleteChunksInputT arg;
  ReplySlot<DeleteChunksOutputT> repChan;
  std::shared_ptr<const Env> env_;
};

// Constructors pairing an input with its reply slot; `env` null means DefaultEnv().
std::shared_ptr<DownloadChunkTaskT> NewDownloadChunkTask(DownloadChunkInputT arg,
                                                         ReplySlot<DownloadChunkOutputT> rep,
                                                         std::shared_ptr<const Env> env = nullptr);
std::shared_ptr<GetFileChunkListTaskT> NewGetFileChunkListTask(GetAsFileGuidInputT arg,
                                                               ReplySlot<GetFileChunkListOutputT> rep,
                                                               std::shared_ptr<const Env> env = nullptr);
std::shared_ptr<DeleteFileMetaDataTaskT> NewDeleteFileMetaDataTask(DeleteFileMetaDataInputT arg,
                                                                   ReplySlot<DeleteFileMetaDataOutputT> rep,
                                                                   std::shared_ptr<const Env> env = nullptr);
std::shared_ptr<DeleteChunksTaskNowT> NewDeleteChunksNowTask(DeleteChunksInputT arg,
                                                             ReplySlot<DeleteChunksOutputT> rep,
                                                             std::shared_ptr<const Env> env = nullptr);

// Fetches a file's chunk list through a GetFileChunkListTaskT queued on
// `pool` and delivers it on `addChunk` as entries in reply order, then closes
// `addChunk` on every path. Blocks until done; the caller runs it as a task
// or thread of its own. Error entries (a refused or failed request, an
// unreadable or undecodable body, a bad identity, a chunk number below 1)
// are delivered only when `reqID` is not zero. A request the pool refuses
// fails at once; otherwise the wait gives up after env.list_max_wakes wakes
// of env.list_wake ("Quarn failed to respond, timeout").
void ProcessGetFileChunkListFromVorn(pool::WorkerPool& pool, std::shared_ptr<https::Client> client,
                                     const std::string& token, UUID fileID, UUID reqID,
                                     std::shared_ptr<conc::Channel<AddChunkInputT>> addChunk,
                                     std::shared_ptr<const Env> env = nullptr);

}  // namespace objstore
