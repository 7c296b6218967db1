// The file map: one record per file whose recall is under way (FileEntryT),
// keyed by the file's 16-byte identity, and the background list of recalls
// that ended lately, from which late reads are answered and whose records
// the janitor deletes on the server.
//
// Ownership: a FileEntryT belongs to the map from FileManagerAddNewFileEntry
// to FileManagerDeleteEntry, then to the background list until the janitor
// drops it; the file's coordinator holds it all its life.
//
// Locks (never two at once, never held across a wait):
//   the map lock (reader-writer)   the map itself
//   each record's chunk lock       its chunk flags
//   each record's request lock     its read hand-over and inProgressReqCnt
//   each record's status lock      its final status (err)
//   the background lock            the background list
// A record's reqList is touched only by its coordinator and has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "foundation/pool/queue.h"
#include "recalld/core/runtime.h"
#include "storage/objstore/errors.h"

namespace recalld {

using objstore::UUID;

struct UUIDHash {
  size_t operator()(const UUID& u) const noexcept;
};

// The state of one chunk; flags only go from false to true, except
// isChunkFilledPriority, which the coordinator clears when its priority
// download has come back.
struct VornChunkEntryT {
  UUID chunkID;
  bool ischunkIDFilled = false;
  bool isChunkFilledPriority = false;  // a priority download is queued
  bool isDownloadCompleted = false;    // written to the device
  bool isDownloadRequested = false;    // the ordinary download is queued
  bool isDownloadInProgress = false;   // some download is queued: no second one
  bool isPriority = false;             // a read waits for it
};

// One read request waiting for its file.
struct RequestEntryT {
  UUID reqID;
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
};
gofmt::Value GoValue(const RequestEntryT& r);

// Where FileManagerAddRequest hands the tasks a read needs; the coordinator
// makes them (so their replies reach it). Called without any lock held.
class ChunkTaskSink {
 public:
  virtual ~ChunkTaskSink() = default;
  // A priority download of chunk `index`, whose identity is known.
  virtual void PriorityDownload(uint64_t index, const UUID& chunkID) = 0;
  // An already-downloaded reply for chunk `index`, which is written.
  virtual void AlreadyDownloaded(uint64_t index, const UUID& chunkID) = 0;
};

class FileEntryT {
 public:
  FileEntryT(const UUID& fileID, uint64_t fileSize, uint64_t chunkSize, uint64_t modTime, const ModId& modId);

  const std::chrono::steady_clock::time_point startTime;
  const UUID fileID;
  const uint64_t fileSize;
  const ModId modId;
  const uint64_t modTime;
  const uint64_t chunkSize;    // never 0
  const uint64_t chunkTotCnt;  // (fileSize + chunkSize - 1) / chunkSize

  // Reads waiting for this file, oldest first: the coordinator's alone.
  queueTunsafe::Queue<RequestEntryT> reqList;

  // The file's final status: code 0 until a failure is recorded.
  objstore::ErrorT Err() const;
  void SetErr(objstore::ErrorT err);

  // A copy of chunk `index` (which must be below chunkTotCnt).
  VornChunkEntryT Chunk(uint64_t index) const;
  // Clears isChunkFilledPriority once its priority download came back.
  void ClearChunkPriority(uint64_t index);
  // Chunks with an identity, and chunks written.
  uint64_t ChunksWithID() const;
  uint64_t ChunksCompleted() const;

  // Queues the priority downloads and already-downloaded replies the read
  // needs (through `sink`, each counted in `taskCounter`) and appends the
  // read to reqList. A read whose range does not lie within the file's
  // chunks (or whose end overflows) is refused: nothing is started and the
  // read is not queued. A read of length 0 needs no chunk; it is valid when
  // it starts at or before the end of the file.
  errs::error FileManagerAddRequest(const RequestEntryT& req, ChunkTaskSink& sink, uint64_t& taskCounter);

  // ---- the read hand-over (the request lock) ----
  // The coordinator takes reads through `accept` until it closes the door.
  void OpenRequests(std::function<void(RequestEntryT)> accept);
  // Hands a read to the coordinator and counts it in inProgressReqCnt; false
  // when the coordinator takes no more reads.
  bool OfferRequest(const RequestEntryT& req);
  // One handed read was answered.
  void RequestAnswered();
  // Closes the door when no handed read is unanswered; true when closed.
  bool CloseRequestsIfIdle();
  int64_t InProgressRequests() const;

 private:
  friend class FileMap;
  mutable std::mutex chunkMu_;
  std::vector<VornChunkEntryT> chunks_;  // guarded by chunkMu_

  mutable std::mutex reqMu_;
  std::function<void(RequestEntryT)> addRequest_;  // guarded by reqMu_: the AddRequestChan; empty once closed
  int64_t inProgressReqCnt_ = 0;                   // guarded by reqMu_

  mutable std::mutex errMu_;
  objstore::ErrorT err_;  // guarded by errMu_
};

class FileMap {
 public:
  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  // A new record; "fileID: %s already added to filemap" when the file has one.
  std::pair<std::shared_ptr<FileEntryT>, errs::error> FileManagerAddNewFileEntry(const UUID& fileID, uint64_t fileSize,
                                                                                 uint64_t chunkSize, uint64_t modTime,
                                                                                 const ModId& modId);
  // The file's record, or code 0x10000004 "fileID: %s not available in filemap".
  std::pair<std::shared_ptr<FileEntryT>, objstore::ErrorT> FileManagerGetExistingFileEntry(const UUID& fileID) const;
  // Removes and returns the record (null when absent).
  std::shared_ptr<FileEntryT> FileManagerDeleteEntry(const UUID& fileID);

  // Records chunk `index`'s identity; a copy of the chunk as it now stands.
  std::pair<VornChunkEntryT, errs::error> FileManagerAddChunk(const UUID& fileID, uint64_t index, const UUID& chunkID);
  // Sets isDownloadRequested; the chunk's isPriority.
  std::pair<bool, errs::error> FileManagerUpdateChunkDownloadRequested(const UUID& fileID, const UUID& chunkID,
                                                                       uint64_t index);
  errs::error FileManagerUpdateChunkDownloadCompleted(const UUID& fileID, const UUID& chunkID, uint64_t index);
  errs::error FileManagerUpdateError(const UUID& fileID, const UUID& reqID, int32_t code, const std::string& text);
  // Test-and-set of isDownloadInProgress: true when this call set it.
  bool FileManagerCheckAndUpdateDlInProgress(const UUID& fileID, const UUID& chunkID, uint64_t index);

  // ---- the background list ----
  // Appends an entry expiring `life` from now.
  void FileManagerAddBackgroundEntry(std::shared_ptr<FileEntryT> entry, std::chrono::milliseconds life);
  // The final status of the file's latest background entry: (code, text, found).
  std::tuple<int32_t, std::string, bool> FileManagerCheckForFileInBackgroundMap(const UUID& fileID) const;
  size_t BackgroundEntries() const;
  size_t Files() const;

 private:
  friend class Janitor;
  struct FileBgEntryT {
    std::shared_ptr<FileEntryT> fileEntry;
    std::chrono::steady_clock::time_point expirationTime;
    int retryCnt = 0;
    bool deleteRequested = false;
    uint64_t id = 0;  // tells entries of one file apart
  };

  // The record, or null; the map lock held for reading only during the lookup.
  std::shared_ptr<FileEntryT> Find(const UUID& fileID) const;

  mutable std::shared_mutex mapMu_;
  std::unordered_map<UUID, std::shared_ptr<FileEntryT>, UUIDHash> files_;  // guarded by mapMu_

  mutable std::mutex bgMu_;
  std::deque<FileBgEntryT> background_;  // guarded by bgMu_, in the order the recalls ended
  uint64_t nextBgId_ = 1;                // guarded by bgMu_
};

// The janitor: once a tick, every background entry that has expired is
// dealt with: a recall that failed is dropped (its server record stays); a
// recall that succeeded has its record deleted on the server (a task on the
// "MiscWorker" pool) and is dropped once that succeeded, or after
// janitorMaxDeletes failed deletes. A failed delete is sent again on a later
// tick; a delete in flight is not sent twice.
class Janitor {
 public:
  Janitor(std::shared_ptr<FileMap> fm, std::shared_ptr<const Runtime> rt);
  ~Janitor();
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // Starts the janitor's task: Tick once a tick, results as they come.
  void Start();
  void Stop();

  // One pass over the background list (what the task does once a tick).
  void Tick();
  // Takes delete results (what the task does between ticks) until `want`
  // were taken or `wait` passed; how many were taken.
  int TakeResults(int want, std::chrono::milliseconds wait);

 private:
  struct DeleteResult;
  void Loop(std::stop_token st);
  void Result(const DeleteResult& r);

  std::shared_ptr<FileMap> fm_;
  std::shared_ptr<const Runtime> rt_;
  struct Inbox;
  std::shared_ptr<Inbox> inbox_;
  std::jthread thread_;
};

}  // namespace recalld
