/*
 * Keeps the state of files under recall: their chunks, their requests and their last error, plus a
 * background list of entries with an expiry time. FileMap looks up an entry under mapMu_ and then
 * changes its chunks under that entry's chunkMu_, while the entry's error and its request count
 * have mutexes of their own. Entries are held by shared pointers, so one that was found stays
 * valid after it leaves the map. Janitor goes through the expired background entries, submits
 * delete tasks outside the lock and receives their results through an inbox.
 */
#include "recalld/filemap/filemap.h"

#include <cstring>

#include "foundation/conc/inbox.h"
#include "foundation/pool/forward.h"
#include "foundation/qlog.h"
#include "storage/objstore/tasks.h"

namespace recalld {
namespace {

using objstore::ErrorT;

errs::error NotInMap(std::string_view op, const UUID& fileID) {
  return errs::New(gofmt::Sprintf("%s: fileID: %s doesn't exist in file-map", op, fileID));
}
// `max` is the chunk count, so the highest valid index is one less: with a maximum of 4, index 4
// is refused.
errs::error BadIndex(uint64_t index, const UUID& fileID, const UUID& chunkID, uint64_t max) {
  return errs::New(
      gofmt::Sprintf("Invalid offset: %d for fileID: %s, chunkID: %s, maximum: %d", index, fileID, chunkID, max));
}

}  // namespace

size_t UUIDHash::operator()(const UUID& u) const noexcept {
  uint64_t a, b;
  // memcpy reads the halves without any demand on the alignment of the identity's bytes.
  std::memcpy(&a, u.b.data(), 8);
  std::memcpy(&b, u.b.data() + 8, 8);
  // A plain xor would give 0 for every identity whose halves are equal; multiplying one half first
  // avoids that.
  return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

gofmt::Value GoValue(const RequestEntryT& r) {
  return gofmt::Value::Record("recall.RequestEntryT", {{"reqID", objstore::GoValue(r.reqID)},
                                                       {"dataOffset", gofmt::Value::Uint(r.dataOffset, "uint64")},
                                                       {"dataSize", gofmt::Value::Uint(r.dataSize, "uint64")}});
}

// ---------------------------------------------------------------- FileEntryT

FileEntryT::FileEntryT(const UUID& id, uint64_t size, uint64_t csize, uint64_t mtime, const ModId& mid)
    : startTime(std::chrono::steady_clock::now()),
      fileID(id),
      fileSize(size),
      modId(mid),
      modTime(mtime),
      chunkSize(csize),
      chunkTotCnt(objstore::ChunkCount(size, csize)),
      chunks_(static_cast<size_t>(chunkTotCnt)) {}

ErrorT FileEntryT::Err() const {
  // The error is returned as a copy, so the caller can read it without the lock while SetErr
  // replaces it.
  std::lock_guard lk(errMu_);
  return err_;
}

void FileEntryT::SetErr(ErrorT err) {
  std::lock_guard lk(errMu_);
  err_ = std::move(err);
}

VornChunkEntryT FileEntryT::Chunk(uint64_t index) const {
  std::lock_guard lk(chunkMu_);
  // A snapshot: later changes to the chunk do not show in it. An index past the end throws
  // std::out_of_range.
  return chunks_.at(index);
}

void FileEntryT::ClearChunkPriority(uint64_t index) {
  std::lock_guard lk(chunkMu_);
  // While this flag is set, FileManagerAddRequest skips the chunk; clearing it lets a later
  // request act on it again. An index out of range is ignored.
  if (index < chunks_.size()) chunks_[index].isChunkFilledPriority = false;
}

uint64_t FileEntryT::ChunksWithID() const {
  std::lock_guard lk(chunkMu_);
  uint64_t n = 0;
  // The flag adds 0 or 1.
  for (const auto& c : chunks_) n += c.ischunkIDFilled;
  return n;
}

uint64_t FileEntryT::ChunksCompleted() const {
  std::lock_guard lk(chunkMu_);
  uint64_t n = 0;
  for (const auto& c : chunks_) n += c.isDownloadCompleted;
  return n;
}

errs::error FileEntryT::FileManagerAddRequest(const RequestEntryT& req, ChunkTaskSink& sink, uint64_t& taskCounter) {
  const uint64_t offset = req.dataOffset, size = req.dataSize;
  auto refuse = [&] {
    return errs::New(gofmt::Sprintf("Requested file offset %d or size %d is invalid for file: %s File size %d", offset,
                                    size, fileID, fileSize));
  };
  // The chunks holding bytes offset .. offset + size - 1, computed without
  // overflow and bounded by the file's chunks.
  uint64_t first = 0, last = 0;
  bool none = size == 0;
  // A request for no bytes touches no chunk and may start exactly at the file's end; it is still
  // put on reqList.
  if (none) {
    if (offset > fileSize) return refuse();
  } else {
    // Refuses a range whose last byte would not fit in 64 bits: offset UINT64_MAX with size 2
    // gives 1 > 0.
    if (size - 1 > UINT64_MAX - offset) return refuse();
    first = offset / chunkSize;
    // With chunks of 100 bytes, offset 150 and size 100 the last byte is 249, so chunks 1 and 2
    // are needed.
    last = (offset + size - 1) / chunkSize;
    // The bound is the last chunk, not the last byte, so a range may run past the file's end
    // within that chunk.
    if (last >= chunkTotCnt) return refuse();
  }
  // What was decided for a chunk under the lock, with its identity copied, so the hand-over below
  // need not touch chunks_.
  struct Step {
    bool already;
    uint64_t index;
    UUID id;
  };
  std::vector<Step> steps;
  if (!none) {
    std::lock_guard lk(chunkMu_);
    for (uint64_t i = first; i <= last; ++i) {
      VornChunkEntryT& c = chunks_[i];
      // Tested before completion: a chunk queued for priority gets no second task, not even an
      // already-downloaded reply, until ClearChunkPriority is called.
      if (c.isChunkFilledPriority) {
        qlog::Debugf("Chunk %v already added in priority task,,hence not adding priority task", i);
        continue;
      }
      if (c.isDownloadCompleted) {
        qlog::Debugf("Chunk %v already downloaded, sending response to kernel mod", i);
        steps.push_back({true, i, c.chunkID});
        // Goes up once per step, so it grows by the number of tasks handed to the sink; it is not
        // reset here.
        ++taskCounter;
        continue;
      }
      if (c.ischunkIDFilled) {
        qlog::Debugf("%s: Added new priority download for file: %s chunk: %p, chunkInd: %d, chunkID; %s",
                     "FileManagerAddRequest", fileID, static_cast<const void*>(&c), i, c.chunkID);
        c.isChunkFilledPriority = true;
        // Makes FileManagerCheckAndUpdateDlInProgress return false for this chunk, so a caller
        // that asks there does not start it as well.
        c.isDownloadInProgress = true;
        steps.push_back({false, i, c.chunkID});
        ++taskCounter;
      }
      // Also reached without an identity: no task is made then, and the flag is reported later by
      // FileManagerUpdateChunkDownloadRequested.
      c.isPriority = true;  // an identity that comes later is downloaded first
    }
  }
  // The tasks are handed on without the lock: nothing waits under it.
  for (const Step& s : steps) {
    if (s.already) {
      sink.AlreadyDownloaded(s.index, s.id);
    } else {
      sink.PriorityDownload(s.index, s.id);
    }
  }
  // Reached only by a valid request; a refused one returns earlier, with no chunk flag changed and
  // nothing queued.
  reqList.EnqueueTUnsafe(req);
  return nullptr;
}

void FileEntryT::OpenRequests(std::function<void(RequestEntryT)> accept) {
  std::lock_guard lk(reqMu_);
  addRequest_ = std::move(accept);
}

bool FileEntryT::OfferRequest(const RequestEntryT& req) {
  std::lock_guard lk(reqMu_);
  // Empty before OpenRequests and after a successful close; the caller has to deal with a request
  // that was not taken.
  if (!addRequest_) return false;
  // Count and push share one lock, so CloseRequestsIfIdle cannot close the entry between them.
  ++inProgressReqCnt_;
  addRequest_(req);  // an inbox push: never waits
  return true;
}

void FileEntryT::RequestAnswered() {
  std::lock_guard lk(reqMu_);
  // Call it once for each request that OfferRequest took: one call too few keeps the entry from
  // closing, one too many lets it close early.
  --inProgressReqCnt_;
}

bool FileEntryT::CloseRequestsIfIdle() {
  std::lock_guard lk(reqMu_);
  // The test and the closing are one step under the lock, so a racing request is either counted
  // before and prevents the close, or refused after it.
  if (inProgressReqCnt_ > 0) return false;
  addRequest_ = nullptr;
  return true;
}

int64_t FileEntryT::InProgressRequests() const {
  std::lock_guard lk(reqMu_);
  return inProgressReqCnt_;
}

// ---------------------------------------------------------------- FileMap

std::pair<std::shared_ptr<FileEntryT>, errs::error> FileMap::FileManagerAddNewFileEntry(
    const UUID& fileID, uint64_t fileSize, uint64_t chunkSize, uint64_t modTime, const ModId& modId) {
  // Built before the lock is taken, so that allocating the chunk table does not hold up other
  // users of the map.
  auto entry = std::make_shared<FileEntryT>(fileID, fileSize, chunkSize, modTime, modId);
  std::unique_lock lk(mapMu_);
  // emplace leaves an existing entry as it is; the new one is then dropped and the caller gets
  // null with the error.
  auto [it, added] = files_.emplace(fileID, entry);
  if (!added) return {nullptr, errs::New(gofmt::Sprintf("fileID: %s already added to filemap", fileID))};
  return {entry, nullptr};
}

std::shared_ptr<FileEntryT> FileMap::Find(const UUID& fileID) const {
  // A shared lock lets lookups run side by side; only adding and deleting take the map
  // exclusively.
  std::shared_lock lk(mapMu_);
  auto it = files_.find(fileID);
  return it == files_.end() ? nullptr : it->second;
}

std::pair<std::shared_ptr<FileEntryT>, ErrorT> FileMap::FileManagerGetExistingFileEntry(const UUID& fileID) const {
  if (auto e = Find(fileID)) return {e, ErrorT()};
  return {nullptr, ErrorT(objstore::kErrInvalidFileID, gofmt::Sprintf("fileID: %s not available in filemap", fileID))};
}

std::shared_ptr<FileEntryT> FileMap::FileManagerDeleteEntry(const UUID& fileID) {
  std::unique_lock lk(mapMu_);
  auto it = files_.find(fileID);
  if (it == files_.end()) return nullptr;
  // Taken out before erase, which invalidates `it`. Holders of the entry keep it, and if the
  // returned pointer is the last, the entry is destroyed outside the lock.
  auto e = std::move(it->second);
  files_.erase(it);
  return e;
}

std::pair<VornChunkEntryT, errs::error> FileMap::FileManagerAddChunk(const UUID& fileID, uint64_t index,
                                                                     const UUID& chunkID) {
  auto e = Find(fileID);
  if (!e) return {{}, NotInMap("FileManagerAddChunk", fileID)};
  if (index >= e->chunkTotCnt) return {{}, BadIndex(index, fileID, chunkID, e->chunkTotCnt)};
  std::lock_guard lk(e->chunkMu_);
  VornChunkEntryT& c = e->chunks_[index];
  // Adding the same identity again is harmless and returns the chunk's present flags; a different
  // one is refused and the first stays.
  if (c.ischunkIDFilled) {
    if (c.chunkID != chunkID) {
      return {{},
              errs::New(gofmt::Sprintf("Invalid chunkID: %s at index: %d for fileID: %s, expected: %s", chunkID, index,
                                       fileID, c.chunkID))};
    }
    return {c, nullptr};
  }
  c.chunkID = chunkID;
  c.ischunkIDFilled = true;
  return {c, nullptr};
}

std::pair<bool, errs::error> FileMap::FileManagerUpdateChunkDownloadRequested(const UUID& fileID, const UUID& chunkID,
                                                                              uint64_t index) {
  auto e = Find(fileID);
  if (!e) return {false, NotInMap("FileManagerUpdateChunkDownloadRequested", fileID)};
  if (index >= e->chunkTotCnt) return {false, BadIndex(index, fileID, chunkID, e->chunkTotCnt)};
  std::lock_guard lk(e->chunkMu_);
  VornChunkEntryT& c = e->chunks_[index];
  c.isDownloadRequested = true;
  // Read under the same lock that FileManagerAddRequest takes to set it, so the caller learns of a
  // request that has already marked this chunk.
  return {c.isPriority, nullptr};
}

errs::error FileMap::FileManagerUpdateChunkDownloadCompleted(const UUID& fileID, const UUID& chunkID, uint64_t index) {
  auto e = Find(fileID);
  if (!e) return NotInMap("FileManagerUpdateChunkDownloadCompleted", fileID);
  if (index >= e->chunkTotCnt) return BadIndex(index, fileID, chunkID, e->chunkTotCnt);
  std::lock_guard lk(e->chunkMu_);
  // From now on a request for this chunk is answered as already downloaded, once its priority flag
  // is clear. chunkID is used only in the error text and is not compared with the stored identity.
  e->chunks_[index].isDownloadCompleted = true;
  return nullptr;
}

errs::error FileMap::FileManagerUpdateError(const UUID& fileID, const UUID& reqID, int32_t code,
                                            const std::string& text) {
  qlog::Debugf("%s: errCode: %d, errString: %s", "FileManagerUpdateError", code, text);
  auto e = Find(fileID);
  if (!e) return errs::New(gofmt::Sprintf("Invalid fileID: %s for request: %s", fileID, reqID));
  // Replaces an earlier error, so the last one counts. Tick reads its code to decide whether to
  // delete the server's record.
  e->SetErr(ErrorT(code, text));
  return nullptr;
}

bool FileMap::FileManagerCheckAndUpdateDlInProgress(const UUID& fileID, const UUID& chunkID, uint64_t index) {
  constexpr const char* kOp = "FileManagerUpdateChunkDownloadRequested";
  auto e = Find(fileID);
  if (!e) {
    qlog::Errorf("%s: file: %s not found in filemap", kOp, fileID);
    return false;
  }
  if (index >= e->chunkTotCnt) {
    qlog::Errorf("%s: Requested file offset %d is invalid for file: %s max chunk: %d", kOp, index, fileID,
                 e->chunkTotCnt);
    return false;
  }
  std::lock_guard lk(e->chunkMu_);
  VornChunkEntryT& c = e->chunks_[index];
  // Test and set under one lock: of several callers racing for a chunk, one gets true. False can
  // also mean an unknown file or a bad index, which are logged above.
  if (c.isDownloadInProgress) return false;
  c.isDownloadInProgress = true;
  return true;
}

void FileMap::FileManagerAddBackgroundEntry(std::shared_ptr<FileEntryT> entry, std::chrono::milliseconds life) {
  const auto now = std::chrono::steady_clock::now();
  const ErrorT err = entry->Err();
  qlog::Debugf("Adding Background Entry: curTime: %v, expirationTime: %v, fileID: %s, err: %s", now.time_since_epoch(),
               (now + life).time_since_epoch(), entry->fileID, err.ErrStr);
  std::lock_guard lk(bgMu_);
  // A file may be in the list more than once, so each entry gets its own number, by which Result
  // finds it again.
  background_.push_back(FileBgEntryT{std::move(entry), now + life, 0, false, nextBgId_++});
}

std::tuple<int32_t, std::string, bool> FileMap::FileManagerCheckForFileInBackgroundMap(const UUID& fileID) const {
  std::lock_guard lk(bgMu_);
  // The latest entry: a file recalled again after a failure answers with the
  // outcome of its last recall.
  for (auto it = background_.rbegin(); it != background_.rend(); ++it) {
    if (it->fileEntry->fileID == fileID) {
      // Takes errMu_ while bgMu_ is held, as Tick does; taking the two in the opposite order
      // elsewhere could deadlock.
      const ErrorT err = it->fileEntry->Err();
      return {err.ErrCode, err.ErrStr, true};
    }
  }
  // The final false tells an absent file from one that is present with code 0.
  return {0, "", false};
}

size_t FileMap::BackgroundEntries() const {
  std::lock_guard lk(bgMu_);
  return background_.size();
}

size_t FileMap::Files() const {
  std::shared_lock lk(mapMu_);
  return files_.size();
}

// ---------------------------------------------------------------- Janitor

struct Janitor::DeleteResult {
  // Names the background entry, not the file, since one file can have several entries.
  uint64_t bgId = 0;
  UUID fileID;
  ErrorT err;
};

struct Janitor::Inbox : conc::Inbox<DeleteResult> {};

// The inbox is shared with the delete callbacks, so one that runs after the janitor is gone still
// has a valid place to push to.
Janitor::Janitor(std::shared_ptr<FileMap> fm, std::shared_ptr<const Runtime> rt)
    : fm_(std::move(fm)), rt_(std::move(rt)), inbox_(std::make_shared<Inbox>()) {}

Janitor::~Janitor() { Stop(); }

void Janitor::Start() {
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void Janitor::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Janitor::Loop(std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + rt_->timings.janitorTick;
  while (!st.stop_requested()) {
    // Wake at the tick or at a delete's result, and at least every 50 ms to see a stop.
    const auto wake = std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (auto r = inbox_->PopUntil(wake)) {
      Result(*r);
      continue;
    }
    if (std::chrono::steady_clock::now() >= next) {
      Tick();
      // Counted from the end of the tick, so a slow one pushes the next back instead of letting
      // ticks pile up.
      next = std::chrono::steady_clock::now() + rt_->timings.janitorTick;
    }
  }
}

int Janitor::TakeResults(int want, std::chrono::milliseconds wait) {
  int n = 0;
  // One deadline for the whole batch: wanting 3 results with a wait of 100 ms waits about 100 ms
  // in total, not 300. Fewer may come back, also because Loop takes results from the same inbox.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (n < want) {
    auto r = inbox_->PopUntil(until);
    if (!r) break;
    Result(*r);
    ++n;
  }
  return n;
}

void Janitor::Tick() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<task::TaskPtr> deletes;
  {
    std::lock_guard lk(fm_->bgMu_);
    auto& list = fm_->background_;
    for (auto it = list.begin(); it != list.end();) {
      // An entry whose delete is still running is passed over, so it never has two at once. An
      // entry expiring exactly now waits for a later tick.
      if (now <= it->expirationTime || it->deleteRequested) {
        ++it;
        continue;
      }
      const ErrorT err = it->fileEntry->Err();
      // A recall that ended in an error only leaves the list at its expiry; no delete is sent to
      // the server for it.
      if (err.ErrCode != 0) {
        qlog::Debugf("Not deleting file, fileID: %s, err: %s", it->fileEntry->fileID, err.ErrStr);
        it = list.erase(it);
        continue;
      }
      qlog::Debugf("Deleting file fileID: %s, err: %s", it->fileEntry->fileID, err.ErrStr);
      auto [rep, rcv] = conc::MakeOneShot<objstore::DeleteFileMetaDataOutputT>();
      objstore::DeleteFileMetaDataInputT in{rt_->Token(), rt_->client, it->fileEntry->fileID, 0, false};
      auto inner = objstore::NewDeleteFileMetaDataTask(std::move(in), std::move(rep), rt_->objEnv);
      deletes.push_back(pool::Forward<objstore::DeleteFileMetaDataOutputT>(
          inner, std::move(rcv),
          [inbox = inbox_, id = it->id,
           file = it->fileEntry->fileID](std::optional<objstore::DeleteFileMetaDataOutputT> o) {
            // No output means the task did not run; it is turned into an error so that Result
            // counts it as a failed try.
            DeleteResult r{id, file, o ? o->Err : ErrorT(objstore::kErrLocal, "delete task was not run")};
            inbox->Push(std::move(r));
          }));
      // Set before the task is submitted, so a result that comes back at once finds the flag set
      // and can clear it.
      it->deleteRequested = true;
      ++it;
    }
  }
  // Queued without the lock: a refused task reports at once through its result.
  for (auto& t : deletes) pool::Submit(rt_->pools.MiscWorker, std::move(t));
}

void Janitor::Result(const DeleteResult& r) {
  std::lock_guard lk(fm_->bgMu_);
  auto& list = fm_->background_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id != r.bgId) continue;
    if (r.err.Success()) {
      list.erase(it);
    } else {
      // The expiry has already passed, so clearing the flag is enough for the next tick to try
      // again.
      it->deleteRequested = false;
      // With a limit of 3, the first two failures leave the entry in place and the third brings
      // retryCnt to 3 and drops it.
      if (++it->retryCnt >= rt_->timings.janitorMaxDeletes) {
        qlog::Errorf("Giving up deleting the record of fileID: %s on the server after %d tries, err: %s", r.fileID,
                     it->retryCnt, r.err);
        list.erase(it);
      }
    }
    // Numbers are not reused, so there is no other match to look for, and after an erase `it` must
    // not be advanced.
    return;
  }
}

}  // namespace recalld
