/*
 * Recalls one file through a single loop thread that takes events from an inbox. Pool tasks, the
 * record's read hook and the chunk-list thread only push to that inbox, so the counters and flags
 * carry no lock and must be touched from the loop alone. A chunk identity becomes a download, its
 * answer a write, and a good write a mark in the record. When requests and answers balance, the
 * queued reads are answered and the file is reported. The loop can end only after the chunk list
 * is closed, so whoever starts a coordinator must also see to that.
 */
#include "recalld/coordinator/coordinator.h"

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "foundation/conc/channel.h"
#include "foundation/conc/inbox.h"
#include "foundation/pool/forward.h"
#include "foundation/qlog.h"
#include "recalld/device/replies.h"
#include "recalld/space/space.h"

namespace recalld {
namespace {

using objstore::AddChunkInputT;
using objstore::ErrorT;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "AsyncProcessFileDownload";

struct EvRequest {
  RequestEntryT req;
};
struct EvChunk {
  AddChunkInputT e;
};
struct EvChunksClosed {};
struct EvDownload {
  uint64_t index = 0;
  UUID chunkID;
  std::optional<objstore::DownloadChunkOutputT> out;  // none: the task was not run
};
struct EvAlready {
  std::optional<ChunkAlreadyDownloadedResponseOutputT> out;
};
struct EvWrite {
  uint64_t index = 0;
  UUID chunkID;
  std::optional<objstore::WriteChunkOutputT> out;
};
struct EvReadAnswer {
  std::optional<ReadResponseOutputT> out;
};
struct EvLookup {
  std::optional<GetFileNameOutputT> out;
};
using Event = std::variant<EvRequest, EvChunk, EvChunksClosed, EvDownload, EvAlready, EvWrite, EvReadAnswer, EvLookup>;
using EventInbox = conc::Inbox<Event>;

}  // namespace

struct Coordinator::Impl final : ChunkTaskSink {
  Impl(std::shared_ptr<const Runtime> r, std::shared_ptr<FileMap> f, std::shared_ptr<FileEntryT> e, const UUID& req)
      : rt(std::move(r)), fm(std::move(f)), entry(std::move(e)), fileID(entry->fileID), firstReq(req) {}

  std::shared_ptr<const Runtime> rt;
  std::shared_ptr<FileMap> fm;
  std::shared_ptr<FileEntryT> entry;
  // Read from the member entry, which is set by then because it is declared earlier; moving this
  // line above entry would read it before its construction.
  const UUID fileID;
  const UUID firstReq;
  // Shared, because tasks and hooks hold it too. The lookup is not counted as work, so its answer
  // may be pushed after the loop has ended.
  std::shared_ptr<EventInbox> inbox = std::make_shared<EventInbox>();

  // The counters of the log lines.
  uint64_t addChunkRequestCnt = 0;
  uint64_t downloadChunkRequestCnt = 0;
  uint64_t downloadChunkProcessedCnt = 0;
  uint64_t writeChunkRequestedCnt = 0;
  uint64_t writeChunkProcessedCnt = 0;
  bool addChunkChanClosed = false;
  uint64_t readAnswersSent = 0;
  uint64_t readAnswersReceived = 0;

  // Set once and never cleared. From then on no new chunk is downloaded or written, but the
  // outstanding tasks are still counted in.
  bool failure = false;
  bool noSpace = false;
  bool exit = false;

  // The free-space check: until it is decided, every other event waits.
  bool spaceChecking = true;
  int wakes = 0;
  std::vector<Event> deferred;

  void Run();

  // ---- tasks ----
  template <class Out, class Make>
  void Queue(pool::WorkerPool* p, task::TaskPtr inner, conc::OneShotReceiver<Out> rcv, Make make) {
    pool::Submit(p, pool::ForwardTo(std::move(inner), std::move(rcv), inbox, std::move(make)));
  }
  void QueueDownload(pool::WorkerPool* p, uint64_t index, const UUID& chunkID);
  void StartLookup();
  void AnswerRead(const RequestEntryT& r, int32_t code);
  void AnswerQueuedReads();

  // ChunkTaskSink.
  void PriorityDownload(uint64_t index, const UUID& chunkID) override {
    QueueDownload(rt->pools.PriorityFileRecall, index, chunkID);
  }
  void AlreadyDownloaded(uint64_t index, const UUID& chunkID) override;

  // ---- events ----
  void Dispatch(Event& ev) {
    std::visit([this](auto& e) { Handle(e); }, ev);
  }
  void Handle(EvRequest& ev);
  void Handle(EvChunk& ev);
  void Handle(EvChunksClosed&);
  void Handle(EvDownload& ev);
  void Handle(EvAlready& ev);
  void Handle(EvWrite& ev);
  void Handle(EvReadAnswer& ev);
  void Handle(EvLookup& ev);
  void DecideSpace(const std::string& volume);

  // A step failed. A code other than 0 is recorded as the file's status; a
  // failure without one records code 1 unless a code is recorded already.
  void Fail(int32_t code, const std::string& text);
  // The close is tested too because the counts can meet early: with three chunks requested and
  // three written while the server still lists more, they balance although the file is unfinished.
  bool WorkDone() const {
    return addChunkChanClosed && downloadChunkProcessedCnt >= downloadChunkRequestCnt &&
           writeChunkProcessedCnt >= writeChunkRequestedCnt;
  }
  void CheckWork();
  void Finish();
  void LogCounters(std::string_view label, qlog::Level level = qlog::DebugLevel, const std::string& extra = "");
};

// ---------------------------------------------------------------- the loop

void Coordinator::Impl::Run() {
  qlog::Debugf("%s: start\n", kName);
  const Timings& t = rt->timings;
  StartLookup();
  auto nextTick = Clock::now() + t.coordinatorTick;
  auto nextWake = Clock::now() + t.spaceWake;
  while (!exit) {
    const auto deadline = spaceChecking ? std::min(nextTick, nextWake) : nextTick;
    if (std::optional<Event> ev = inbox->PopUntil(deadline)) {
      if (spaceChecking && !std::holds_alternative<EvLookup>(*ev)) {
        deferred.push_back(std::move(*ev));
      } else {
        Dispatch(*ev);
      }
    }
    // Read after the event was handled, so the wake test also gets its turn when a steady stream
    // of events keeps PopUntil from timing out.
    const auto now = Clock::now();
    if (spaceChecking && now >= nextWake) {
      ++wakes;
      qlog::Infof("timeOutCnt: %d\n", wakes);
      // With the default timings a wake comes every 10 seconds, and the 11th, after about 110
      // seconds, ends the wait.
      if (wakes >= t.spaceMaxWakes) {
        DecideSpace("");  // no answer in time: the recall goes on
      } else {
        nextWake = now + t.spaceWake;
      }
    }
    if (now >= nextTick) nextTick = now + t.coordinatorTick;
    if (!spaceChecking) CheckWork();
  }
  Finish();
}

// Runs after each event and timeout once the space check is decided. The order of its steps
// matters: missing chunks must be recorded as a failure before the reads are answered, because the
// reads take their code from the record.
void Coordinator::Impl::CheckWork() {
  if (!WorkDone()) return;
  if (!failure && entry->ChunksCompleted() < entry->chunkTotCnt) {
    // Every identity came and every task is back, yet chunks are missing:
    // the reads must not be served from a file with holes.
    Fail(0, gofmt::Sprintf("only %d of %d chunks written", entry->ChunksCompleted(), entry->chunkTotCnt));
  }
  AnswerQueuedReads();
  // Answers queued just above are not back yet, so the loop leaves on a later pass in that case.
  // CloseRequestsIfIdle is tried last because its success ends the loop; false keeps the loop
  // running.
  if (readAnswersReceived == readAnswersSent && entry->reqList.Len() == 0 && entry->CloseRequestsIfIdle()) {
    exit = true;
  }
}

void Coordinator::Impl::Finish() {
  const ErrorT recorded = entry->Err();
  ErrorT status = recorded;
  // After a failure the file answer carries one of just two codes, while the reads get the
  // recorded one. A failed download is therefore reported here as kErrLocal, whatever its own
  // code.
  if (failure) status = ErrorT(noSpace ? objstore::kErrChunkWrite : objstore::kErrLocal, "");
  FileDownloadProcessedInputT in{fileID, firstReq, entry->modTime, entry->modId, status};
  auto [rep, rcv] = conc::MakeOneShot<FileDownloadProcessedOutputT>();
  pool::Submit(rt->pools.MiscWorker,
               std::make_shared<FileDownloadProcessedTaskT>(rt->device, std::move(in), std::move(rep)));
  std::optional<FileDownloadProcessedOutputT> out = rcv.Wait();
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - entry->startTime);
  if (!out || out->Err) {
    const errs::error err = out ? out->Err : errs::New("file download response was not written");
    entry->SetErr(ErrorT(objstore::kErrLocal, err.Error()));
    qlog::Errorf("Error while reporting file download completed for fileID: %s, status: %s, timeTook: %s\n", fileID,
                 err, took);
  } else {
    qlog::Debugf("File Download completed for fileID: %s, timeTook: %s\n", fileID, took);
  }
  // Comes last: the record stays in the map until the file has been reported, and afterwards lives
  // on in the background for backgroundLife, 10 seconds by default.
  fm->FileManagerDeleteEntry(fileID);
  fm->FileManagerAddBackgroundEntry(entry, rt->timings.backgroundLife);
}

void Coordinator::Impl::Fail(int32_t code, const std::string& text) {
  failure = true;
  // If code 7 is recorded and a write is then dropped unrun, Fail(0) leaves the 7 in place, so a
  // follow-on failure does not hide the first cause. A later nonzero code is still passed on.
  if (code != 0) {
    fm->FileManagerUpdateError(fileID, firstReq, code, text);
  } else if (entry->Err().ErrCode == 0) {
    fm->FileManagerUpdateError(fileID, firstReq, objstore::kErrLocal, text);
  }
}

void Coordinator::Impl::LogCounters(std::string_view label, qlog::Level level, const std::string& extra) {
  if (qlog::CurrentLevel() < level) return;
  qlog::Logf(level,
             std::string(label) +
                 ": addChunkRequestCnt: %d, downloadChunkRequestCnt: %d, downloadChunkProcessedCnt: %d, "
                 "writeChunkRequestedCnt: %d, writeChunkProcessedCnt: %d, addChunkChanClosed: %v%s\n",
             addChunkRequestCnt, downloadChunkRequestCnt, downloadChunkProcessedCnt, writeChunkRequestedCnt,
             writeChunkProcessedCnt, addChunkChanClosed, extra);
}

// ---------------------------------------------------------------- tasks

void Coordinator::Impl::QueueDownload(pool::WorkerPool* p, uint64_t index, const UUID& chunkID) {
  // Does not raise downloadChunkRequestCnt; the caller has to account for the task, or the loop
  // could end before its answer arrives. The token is asked for again with each task instead of
  // being kept.
  objstore::DownloadChunkInputT in;
  in.ChunkOffsetInd = index;
  in.FileID = fileID;
  in.RequestID = firstReq;
  in.ChunkID = chunkID;
  in.ChunkPool = rt->chunkBuffers;
  in.Client = rt->client;
  in.AuthToken = rt->Token();
  auto [rep, rcv] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
  auto task = objstore::NewDownloadChunkTask(std::move(in), std::move(rep), rt->objEnv);
  qlog::Debugf("%s: Adding new download chunk: %p, chunkInd: %d, chunkID; %s, task: %p\n", kName,
               static_cast<const void*>(this), index, chunkID, static_cast<const void*>(task.get()));
  Queue(p, std::move(task), std::move(rcv), [index, chunkID](std::optional<objstore::DownloadChunkOutputT> o) {
    return Event{EvDownload{index, chunkID, std::move(o)}};
  });
}

void Coordinator::Impl::AlreadyDownloaded(uint64_t index, const UUID& chunkID) {
  // Unlike the other tasks, this one first goes to the timer queue, for 100 + 3000 = 3100 ms by
  // default, so no worker is held during the delay. Its answer is counted among the processed
  // downloads.
  ChunkAlreadyDownloadedResponseInputT in{fileID, firstReq, index, entry->chunkSize, entry->fileSize, chunkID};
  auto [rep, rcv] = conc::MakeOneShot<ChunkAlreadyDownloadedResponseOutputT>();
  auto task = std::make_shared<ChunkAlreadyDownloadedResponseTaskT>(rt->device, in, std::move(rep));
  auto fwd = pool::ForwardTo(
      std::move(task), std::move(rcv), inbox,
      [](std::optional<ChunkAlreadyDownloadedResponseOutputT> o) { return Event{EvAlready{std::move(o)}}; });
  const Timings& t = rt->timings;
  QueueAfter(*rt->timers, t.alreadyDownloadedPause + t.alreadyDownloadedWait, rt->pools.PriorityFileRecall,
             std::move(fwd));
}

void Coordinator::Impl::StartLookup() {
  const Timings& t = rt->timings;
  // The lookup's deadline matches the loop's own patience: 10 s times 11 wakes gives 110 s, after
  // which its answer would be ignored.
  LookupLimits limits{t.lookupMaxAttempts, t.lookupRetryPause,
                      Clock::now() + t.spaceWake * static_cast<int64_t>(t.spaceMaxWakes)};
  auto [rep, rcv] = conc::MakeOneShot<GetFileNameOutputT>();
  auto task = std::make_shared<GetFileNameTaskT>(objstore::GetAsFileGuidInputT{fileID, rt->client, rt->Token()},
                                                 std::move(rep), rt->objEnv, limits);
  Queue(rt->pools.MiscWorker, std::move(task), std::move(rcv),
        [](std::optional<GetFileNameOutputT> o) { return Event{EvLookup{std::move(o)}}; });
}

void Coordinator::Impl::AnswerRead(const RequestEntryT& r, int32_t code) {
  qlog::Debugf("errorCode: %d\n", code);
  ReadResponseInputT in{fileID, r.reqID, r.dataOffset, r.dataSize, code};
  auto [rep, rcv] = conc::MakeOneShot<ReadResponseOutputT>();
  Queue(rt->pools.MiscWorker, std::make_shared<ReadResponseTaskT>(rt->device, in, std::move(rep)), std::move(rcv),
        [](std::optional<ReadResponseOutputT> o) { return Event{EvReadAnswer{std::move(o)}}; });
  entry->RequestAnswered();
  ++readAnswersSent;
}

void Coordinator::Impl::AnswerQueuedReads() {
  while (std::optional<RequestEntryT> r = entry->reqList.DequeueTUnsafe()) AnswerRead(*r, entry->Err().ErrCode);
}

// ---------------------------------------------------------------- events

void Coordinator::Impl::Handle(EvRequest& ev) {
  LogCounters("addRequestChan");
  if (failure) {
    // Nothing more is downloaded for a failed recall: the read is answered
    // with the failure's code as soon as the outstanding tasks are back.
    entry->reqList.EnqueueTUnsafe(ev.req);
    return;
  }
  // A refusal concerns this read alone: failure stays unset and the recall goes on. The sink
  // argument gives the file map a way to queue priority downloads and already-downloaded replies.
  if (errs::error err = entry->FileManagerAddRequest(ev.req, *this, downloadChunkRequestCnt)) {
    qlog::Errorf("Download request (%s) failed for fileID: %s, err: %s\n", ev.req.reqID, fileID, err);
    AnswerRead(ev.req, objstore::kErrLocal);  // a read outside the file is answered at once
  }
}

void Coordinator::Impl::Handle(EvChunk& ev) {
  LogCounters("addChunkChan");
  const AddChunkInputT& e = ev.e;
  if (e.InErr.ErrCode != 0) {
    Fail(e.InErr.ErrCode, e.InErr.ErrStr);  // the chunk list is not available
    return;
  }
  qlog::Debugf("%s: Add new chunk: %s, offset: %d\n", kName, e.ChunkID, e.OffsetInd);
  ++addChunkRequestCnt;
  if (failure) return;
  auto [chunk, err] = fm->FileManagerAddChunk(fileID, e.OffsetInd, e.ChunkID);
  if (err) {
    qlog::Debugf("Download request (%s) failed for fileID: %s, err: %s\n", firstReq, fileID, err);
    Fail(0, err.Error());
    return;
  }
  if (chunk.isDownloadRequested) return;  // a repeated identity
  auto [priority, rerr] = fm->FileManagerUpdateChunkDownloadRequested(fileID, e.ChunkID, e.OffsetInd);
  if (rerr) {
    Fail(0, rerr.Error());
    return;
  }
  // A waiting read may have started this chunk already. Returning before the count is raised
  // matters, since a counted request without a task would keep WorkDone false for good.
  if (!fm->FileManagerCheckAndUpdateDlInProgress(fileID, e.ChunkID, e.OffsetInd)) {
    qlog::Debugf("Ignoring - %s: fileid %v chkid %v download already initiated by other worker\n", kName, fileID,
                 e.ChunkID);
    return;
  }
  // Chunks a read waits for, and the file's first chunk, overtake the others.
  pool::WorkerPool* p = priority || downloadChunkRequestCnt == 0 ? rt->pools.PriorityFileRecall : rt->pools.Recall;
  ++downloadChunkRequestCnt;
  QueueDownload(p, e.OffsetInd, e.ChunkID);
}

void Coordinator::Impl::Handle(EvChunksClosed&) {
  qlog::Debugf("addChunkChan: channel is closed!! Indicates that all chunk might have been processed");
  addChunkChanClosed = true;
  // Every chunk needs its identity; repeated entries do not make up for a
  // missing one.
  const uint64_t withID = entry->ChunksWithID();
  // With four chunks and identities for 0, 1, 1 and 3, four entries came but only three chunks
  // have an identity, so the recall fails. Passing code 0 keeps an error the list itself reported.
  if (withID < entry->chunkTotCnt) {
    const std::string why = gofmt::Sprintf("Not all chunks added, total: %d, added: %d", entry->chunkTotCnt, withID);
    qlog::Debugf("Download request (%s) failed for fileID: %s, err: %s\n", firstReq, fileID, why);
    Fail(0, why);
  }
}

void Coordinator::Impl::Handle(EvDownload& ev) {
  // Counted before any return, since a failed or dropped download must also balance its request,
  // or the loop would never end.
  ++downloadChunkProcessedCnt;
  const bool ok = ev.out && ev.out->Err.Success();
  LogCounters(ok ? "chunkDownloadedChan - success" : "chunkDownloadedChan - error",
              ok ? qlog::DebugLevel : qlog::ErrorLevel);
  if (!ev.out) {
    Fail(0, gofmt::Sprintf("download of chunk %s was not run", ev.chunkID));
    return;
  }
  objstore::DownloadChunkOutputT& out = *ev.out;
  if (!out.Err.Success()) {
    Fail(out.Err.ErrCode, out.Err.Error());
    return;
  }
  // The write below uses the requested index, so the data of another chunk would land at the wrong
  // place in the file.
  if (out.ChunkOffsetInd != ev.index || out.ChunkID != ev.chunkID) {
    Fail(0, gofmt::Sprintf("download of chunk %s (index %d) answered for chunk %s (index %d)", ev.chunkID, ev.index,
                           out.ChunkID, out.ChunkOffsetInd));
    return;
  }
  if (failure) {
    out.Data.Close();
    out.ChksumBuf.Release();  // nothing is written for a failed recall
    return;
  }
  WriteChunkInputT in;
  in.fileID = fileID;
  in.reqID = firstReq;
  in.chunkOffsetInd = ev.index;
  in.chunkSize = entry->chunkSize;
  in.fileSize = entry->fileSize;
  in.chunkID = ev.chunkID;
  in.Data = std::move(out.Data);
  in.ChksumBuf = std::move(out.ChksumBuf);
  // A later read may ask for this chunk again until it has been written.
  entry->ClearChunkPriority(ev.index);
  auto [rep, rcv] = conc::MakeOneShot<objstore::WriteChunkOutputT>();
  // The download was counted as processed above and its write is counted as requested here, within
  // one event, so WorkDone never sees a gap between the two.
  ++writeChunkRequestedCnt;
  Queue(rt->pools.ChunkWrite, std::make_shared<WriteChunkTaskT>(rt->device, std::move(in), std::move(rep)),
        std::move(rcv), [index = ev.index, id = ev.chunkID](std::optional<objstore::WriteChunkOutputT> o) {
          return Event{EvWrite{index, id, std::move(o)}};
        });
}

void Coordinator::Impl::Handle(EvAlready& ev) {
  // An error in this reply is only logged; it does not fail the recall.
  ++downloadChunkProcessedCnt;
  LogCounters("chunkAlreadyDownloadedTask", qlog::DebugLevel,
              gofmt::Sprintf(", chunkAlreadyDownloadedTask %v", ev.out ? ev.out->Err : errs::New("not run")));
}

void Coordinator::Impl::Handle(EvWrite& ev) {
  ++writeChunkProcessedCnt;
  LogCounters("writeChunkTask");
  if (!ev.out) {
    Fail(0, gofmt::Sprintf("write of chunk %s was not run", ev.chunkID));
    return;
  }
  if (!ev.out->Err.Success()) {
    Fail(ev.out->Err.ErrCode, ev.out->Err.Error());
    return;
  }
  // Only a successful write marks the chunk as completed, and CheckWork compares these marks with
  // the chunk total.
  if (errs::error err = fm->FileManagerUpdateChunkDownloadCompleted(fileID, ev.chunkID, ev.index)) Fail(0, err.Error());
}

void Coordinator::Impl::Handle(EvReadAnswer& ev) {
  // A failed or dropped answer counts as received too and is not sent again, so it cannot hold up
  // the end.
  ++readAnswersReceived;
  LogCounters("readresponseout");
  if (ev.out && ev.out->Err) qlog::Errorf("Read response for fileID: %s failed: %s", fileID, ev.out->Err);
}

void Coordinator::Impl::Handle(EvLookup& ev) {
  if (!spaceChecking) return;  // decided already: a late answer changes nothing
  DecideSpace(ev.out && ev.out->Err.Success() ? ev.out->Volume : std::string());
}

void Coordinator::Impl::DecideSpace(const std::string& volume) {
  spaceChecking = false;
  // An empty volume stands for a failed lookup, a dropped one or a timeout. The failure is set
  // before the held events are dispatched, so held chunks are not downloaded and held reads are
  // queued to get the failure's code.
  if (NoSpace(fileID, entry->fileSize, volume, *rt)) {
    noSpace = true;
    Fail(objstore::kErrChunkWrite, "No space in primary");
  }
  std::vector<Event> held = std::move(deferred);
  deferred.clear();
  for (Event& ev : held) Dispatch(ev);
}

// ---------------------------------------------------------------- Coordinator

std::shared_ptr<Coordinator> Coordinator::New(std::shared_ptr<const Runtime> rt, std::shared_ptr<FileMap> fm,
                                              std::shared_ptr<FileEntryT> entry, const UUID& firstReqID) {
  std::shared_ptr<Coordinator> c(new Coordinator());
  c->impl_ = std::make_unique<Impl>(std::move(rt), std::move(fm), std::move(entry), firstReqID);
  // The hook captures the inbox and not the coordinator, so the record can outlive the coordinator
  // without pointing at it. Reads that come before Start wait in the inbox.
  c->impl_->entry->OpenRequests([inbox = c->impl_->inbox](RequestEntryT r) { inbox->Push(Event{EvRequest{r}}); });
  return c;
}

// Blocks until the loop ends, so a started coordinator whose chunk list is never closed would hang
// here.
Coordinator::~Coordinator() { Join(); }

void Coordinator::Start() {
  thread_ = std::jthread([this] {
    impl_->Run();
    finished_ = true;
  });
}

void Coordinator::AddChunk(AddChunkInputT e) { impl_->inbox->Push(Event{EvChunk{std::move(e)}}); }

void Coordinator::CloseChunks() { impl_->inbox->Push(Event{EvChunksClosed{}}); }

void Coordinator::FetchChunkList() {
  fetcher_ = std::jthread([rt = impl_->rt, inbox = impl_->inbox, fileID = impl_->fileID, req = impl_->firstReq] {
    // Unbounded, so the fetch never waits on it; the reply's size bounds it.
    auto ch = std::make_shared<conc::Channel<AddChunkInputT>>(std::numeric_limits<size_t>::max());
    if (rt->pools.MiscWorker == nullptr) {
      inbox->Push(Event{EvChunk{AddChunkInputT{UUID{}, 0, ErrorT(objstore::kErrLocal, "no MiscWorker pool")}}});
    } else {
      objstore::ProcessGetFileChunkListFromVorn(*rt->pools.MiscWorker, rt->client, rt->Token(), fileID, req, ch,
                                                rt->objEnv);
    }
    while (std::optional<AddChunkInputT> e = ch->TryReceive()) inbox->Push(Event{EvChunk{std::move(*e)}});
    // Pushed on both paths and after all entries; the loop cannot end without it, even when a
    // missing pool has already failed the recall.
    inbox->Push(Event{EvChunksClosed{}});
  });
}

void Coordinator::Join() {
  if (thread_.joinable()) thread_.join();
  if (fetcher_.joinable()) fetcher_.join();
}

// ---------------------------------------------------------------- Coordinators

void Coordinators::ReapLocked() {
  // The caller holds mu_. Finished covers the loop only, but with FetchChunkList the loop needs
  // the close that the fetcher pushes last, so joining the fetcher is short as well.
  for (auto it = list_.begin(); it != list_.end();) {
    if ((*it)->Finished()) {
      (*it)->Join();
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

void Coordinators::Add(std::shared_ptr<Coordinator> c) {
  std::lock_guard lk(mu_);
  ReapLocked();
  list_.push_back(std::move(c));
}

size_t Coordinators::Running() {
  std::lock_guard lk(mu_);
  ReapLocked();
  return list_.size();
}

void Coordinators::WaitAll() {
  std::vector<std::shared_ptr<Coordinator>> all;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that the lock is not held during the joins. A coordinator added after this
    // point is not waited for by this call, and Running no longer counts those taken.
    all.swap(list_);
  }
  for (auto& c : all) c->Join();
}

}  // namespace recalld
