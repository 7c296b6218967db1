#include "engine/recall/recall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/core/state.h"
#include "engine/recallpools/recallpools.h"
#include "engine/stub/paths.h"
#include "foundation/conc/inbox.h"
#include "foundation/pool/forward.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "platform/xattr_read.h"
#include "storage/fileattribs.h"

namespace engine {
namespace {

using objstore::AddChunkInputT;
using objstore::ErrorT;
using objstore::UUID;

constexpr const char* kCbvsig = ".cbvsig";
constexpr size_t kSigHeader = 132;
constexpr size_t kUUIDSize = 16;
constexpr size_t kChunkQueueCap = 100;
// How long the coordinator waits before it tries again for a chunk buffer.
constexpr std::chrono::milliseconds kBufferRetry{10};

// ---------------------------------------------------------------- settings

std::mutex envMu;
RecallEnv recallEnv;  // GUARDED_BY(envMu)

RecallEnv CurrentEnv() {
  std::lock_guard lk(envMu);
  return recallEnv;
}

// ---------------------------------------------------------------- buffer bound

// Chunks between download request and write reply, across every recall.
class BufferTickets {
 public:
  bool TryAcquire() {
    const int bound = RecallBufferBound();
    std::lock_guard lk(mu_);
    if (inUse_ >= bound) return false;
    ++inUse_;
    if (inUse_ > peak_) peak_ = inUse_;
    return true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    --inUse_;
  }
  int InUse() {
    std::lock_guard lk(mu_);
    return inUse_;
  }
  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  int inUse_ = 0;  // GUARDED_BY(mu_)
  int peak_ = 0;   // GUARDED_BY(mu_)
};
BufferTickets& Tickets() {
  static BufferTickets t;
  return t;
}

// One held ticket; gives it back when dropped.
class Ticket {
 public:
  Ticket() = default;
  static Ticket Take() {
    Ticket t;
    t.held_ = Tickets().TryAcquire();
    return t;
  }
  Ticket(Ticket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Ticket& operator=(Ticket&& o) noexcept {
    if (this != &o) {
      Drop();
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~Ticket() { Drop(); }
  explicit operator bool() const { return held_; }

 private:
  void Drop() {
    if (held_) Tickets().Release();
    held_ = false;
  }
  bool held_ = false;
};

// ---------------------------------------------------------------- coordinator events

struct EvEntry {
  AddChunkInputT e;
};
struct EvClosed {};
struct EvDownload {
  uint64_t index = 0;
  UUID id;
  objstore::DownloadChunkOutputT out;
  Ticket ticket;
};
struct EvWrite {
  uint64_t index = 0;
  objstore::WriteChunkOutputT out;
  Ticket ticket;
};
struct EvMetaDel {
  objstore::DeleteFileMetaDataOutputT out;
};
struct EvChunkDel {
  objstore::DeleteChunksOutputT out;
};
using Event = std::variant<EvEntry, EvClosed, EvDownload, EvWrite, EvMetaDel, EvChunkDel>;

// The coordinator's one inbox (conc::Inbox): pushing never blocks, so a
// worker with a late reply is never held; events nobody reads any more are
// dropped with the queue (their buffers go back to the pool).
using EventQueue = conc::Inbox<Event>;

// Runs a task that answers on a reply slot and hands its reply to the
// coordinator's inbox as an event. When the pool drops the task unrun (or
// refuses it), the event is made from an empty reply instead, so the
// coordinator always hears back once per task.
using pool::ForwardTo;

ErrorT NotRun() { return ErrorT(objstore::kErrLocal, "task was not run"); }

using pool::Submit;

std::string SysText(int err) { return platform::Errno(err).Error(); }

// True when `workPath` is a work file an interrupted recall of `fileId` left.
bool IsOurLeftover(const std::string& workPath, const UUID& fileId) {
  char buf[64];
  const ssize_t n = ::lgetxattr(workPath.c_str(), kWorkMarkerAttr, buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == fileId.String();
}

// A modification time as "2006-01-02T15:04:05.999999999Z" (UTC).
std::string TimeText(const timespec& t) {
  struct tm tm{};
  const time_t secs = t.tv_sec;
  ::gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n) + gofmt::Sprintf(".%09dZ", static_cast<int64_t>(t.tv_nsec));
}

// ---------------------------------------------------------------- the coordinator

class Coordinator {
 public:
  Coordinator(UUID fileId, std::string target, std::string stub, uint64_t chunkSize, uint64_t fileSize,
              std::shared_ptr<conc::Channel<AddChunkInputT>> chunkQ, uint64_t runId)
      : fileId_(fileId),
        target_(std::move(target)),
        work_(target_ + kWorkSuffix),
        stub_(std::move(stub)),
        chunkSize_(chunkSize),
        fileSize_(fileSize),
        chunkQ_(std::move(chunkQ)),
        runId_(runId),
        env_(CurrentEnv()) {}

  DoneStatus Run(conc::OneShotSender<bool>& setupDone) {
    if (!Setup()) {
      setupDone.Send(false);
      chunkQ_->Close();
      return kDoneFailed;
    }
    setupDone.Send(true);
    count_ = objstore::ChunkCount(fileSize_, chunkSize_);
    slots_.assign(count_, Slot{});
    pump_ = std::jthread([q = chunkQ_, events = events_](std::stop_token st) {
      while (auto e = q->Receive(st)) events->Push(EvEntry{std::move(*e)});
      if (!st.stop_requested()) events->Push(EvClosed{});
    });
    Loop();
    pump_.request_stop();
    chunkQ_->Close();
    pump_ = std::jthread();
    if (serverDown_) {
      qlog::Errorf("Sending abort through channel");
      return kDoneServerDown;
    }
    return error_ ? kDoneFailed : kDoneRecalled;
  }

 private:
  enum class SlotState : uint8_t { kNone, kQueued, kDownloading, kWriting, kWritten };
  struct Slot {
    UUID id;
    SlotState state = SlotState::kNone;
  };

  // Makes the work file: sparse, of the final size, hidden and marked as
  // ours, made under a name of its own and only then put in place without
  // replacing anything but a leftover of an interrupted recall of this file.
  // So a work file name never holds a file of ours without its mark, and a
  // user's file of that name is never touched. The file stays open for the
  // chunk writes and the post-processing.
  bool Setup() {
    std::random_device rd;
    const std::string tmp = gofmt::Sprintf("%s.tmp-%08x", work_, rd());
    auto file = std::make_shared<stubpath::Fd>(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file->ok()) return SetupFailed(errno, "");
    const int fd = file->get();
    const std::string mark = fileId_.String();
    if (::fsetxattr(fd, kWorkMarkerAttr, mark.data(), mark.size(), 0) != 0) {
      qlog::Debugf("Could not mark work file %s: %s", work_, SysText(errno));
    }
    if (::ftruncate(fd, static_cast<off_t>(fileSize_)) != 0) return SetupFailed(errno, tmp);
    // Hidden through the descriptor: the file just made, not what its name leads to.
    if (wirrostat::SetHiddenBit(stubpath::FdPath(fd), true)) return SetupFailed(0, tmp);
    int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, work_.c_str(), RENAME_NOREPLACE);
    int e = rc == 0 ? 0 : errno;
    if (e == EINVAL) {  // no such rename here: a hard link never replaces either
      rc = ::link(tmp.c_str(), work_.c_str());
      e = rc == 0 ? 0 : errno;
      if (rc == 0) ::unlink(tmp.c_str());
    }
    if (e == EEXIST && IsOurLeftover(work_, fileId_)) {
      qlog::Infof("Replacing the work file %s an interrupted recall left", work_);
      rc = ::rename(tmp.c_str(), work_.c_str());
      e = rc == 0 ? 0 : errno;
    }
    if (e != 0) return SetupFailed(e, tmp);
    workFile_ = std::move(file);
    return true;
  }

  int WorkFd() const { return workFile_ ? workFile_->get() : -1; }

  // Logs a failed set-up, removes our own temporary file and gives back the
  // stub's share-mode lock. Always false.
  bool SetupFailed(int err, const std::string& tmp) {
    if (err != 0) qlog::Errorf("Error opening file: %s, err: %s", work_, SysText(err));
    if (!tmp.empty()) ::unlink(tmp.c_str());
    if (auto uerr = removeSmbLock(stub_)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub_, uerr);
    return false;
  }

  void Loop() {
    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + env_.tick;
    while (!finished_) {
      SubmitPending();
      auto deadline = nextTick;
      if (!pending_.empty() && !error_) deadline = std::min(deadline, clock::now() + kBufferRetry);
      std::optional<Event> ev = events_->PopUntil(deadline);
      if (ev) std::visit([this](auto& e) { Handle(e); }, *ev);
      ev.reset();  // a handled event gives its ticket back now
      if (clock::now() >= nextTick) nextTick = clock::now() + env_.tick;
      // Judged after every event as well as on the tick, so a recall ends as
      // soon as its last reply is in.
      if (!finished_) Judge();
    }
  }

  uint64_t Outstanding() const {
    return pending_.size() + (dlRequested_ - dlReplies_) + (wrRequested_ - wrReplies_);
  }

  void SetError() {
    error_ = true;
    pending_.clear();  // nothing new is requested
  }

  void Judge() {
    if (!error_ && closed_ && Outstanding() == 0 && written_ < count_) {
      qlog::Errorf("Erroring for file %s: %d of %d chunks written when the chunk list ended", target_, written_, count_);
      SetError();
    }
    if (error_) {
      if (closed_ && Outstanding() == 0) {
        if (auto err = PostProcess(work_, stub_, true, WorkFd())) {
          qlog::Errorf("Recall of file %s has exited with error %v\n", target_, err);
        }
        workFile_.reset();
        finished_ = true;
      }
      return;
    }
    if (!(closed_ && written_ == count_)) return;
    if (postProcessed_) {
      qlog::Debugf("File %s has been already processed", target_);
      return;
    }
    const errs::error perr = PostProcess(work_, stub_, false, WorkFd());
    workFile_.reset();
    if (perr) {
      SetError();
      finished_ = true;
      return;
    }
    postProcessed_ = true;
    auto [rep, rcv] = conc::MakeOneShot<objstore::DeleteFileMetaDataOutputT>();
    objstore::DeleteFileMetaDataInputT in{AgentToken().Get(), AgentHTTPClient(), fileId_, runId_, true};
    auto inner = objstore::NewDeleteFileMetaDataTask(std::move(in), std::move(rep), env_.objEnv);
    Submit(RecallGetChunkListPool(),
           ForwardTo(inner, std::move(rcv), events_, [](std::optional<objstore::DeleteFileMetaDataOutputT> o) -> Event {
             if (!o) {
               o.emplace();
               o->Err = NotRun();
             }
             return EvMetaDel{std::move(*o)};
           }));
  }

  void SubmitPending() {
    while (!pending_.empty() && !error_) {
      Ticket t = Ticket::Take();
      if (!t) return;
      const uint64_t index = pending_.front();
      pending_.pop_front();
      Slot& s = slots_[index];
      s.state = SlotState::kDownloading;
      objstore::DownloadChunkInputT in;
      in.ChunkOffsetInd = index;
      in.FileID = fileId_;
      in.ChunkID = s.id;
      in.ChunkPool = ChunkBufferPool();
      in.Client = AgentHTTPClient();
      in.AuthToken = AgentToken().Get();
      auto [rep, rcv] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
      auto inner = objstore::NewDownloadChunkTask(std::move(in), std::move(rep), env_.objEnv);
      ++dlRequested_;
      Submit(RecallChunkDownloadPool(),
             ForwardTo(inner, std::move(rcv), events_,
                         [index, id = s.id, t = std::move(t)](std::optional<objstore::DownloadChunkOutputT> o) mutable -> Event {
                           EvDownload ev{index, id, {}, std::move(t)};
                           if (o) {
                             ev.out = std::move(*o);
                           } else {
                             ev.out.Err = NotRun();
                           }
                           return ev;
                         }));
    }
  }

  void Handle(EvEntry& ev) {
    ++received_;
    const AddChunkInputT& e = ev.e;
    if (!e.InErr.ErrStr.empty() || !e.InErr.Success()) {
      qlog::Errorf("Erroring for file %s at chunk list", target_);
      SetError();
      return;
    }
    if (e.OffsetInd >= count_) {
      qlog::Errorf("Invalid offset: %d for fileID: %s, chunkID: %s, maximum: %d", e.OffsetInd, fileId_.String(),
                   e.ChunkID.String(), count_);
      qlog::Errorf("Erroring for file %s with no valid offset ", target_);
      SetError();
      return;
    }
    Slot& s = slots_[e.OffsetInd];
    if (error_ || e.ChunkID.IsZero() || (s.state != SlotState::kNone && s.id == e.ChunkID)) {
      qlog::Debugf("Discarding chunk %s \n", e.ChunkID.String());
      return;
    }
    if (s.state != SlotState::kNone) {
      qlog::Errorf("Erroring for file %s: chunk index %d is named as chunk %s and as chunk %s", target_, e.OffsetInd,
                   s.id.String(), e.ChunkID.String());
      SetError();
      return;
    }
    s.id = e.ChunkID;
    s.state = SlotState::kQueued;
    pending_.push_back(e.OffsetInd);
  }

  void Handle(EvClosed&) {
    closed_ = true;
    if (received_ < count_) {
      qlog::Errorf("Erroring for file %s with not enough chunks received ", target_);
      SetError();
    }
  }

  void Handle(EvDownload& ev) {
    ++dlReplies_;
    objstore::DownloadChunkOutputT& out = ev.out;
    if (!out.Err.Success()) {
      out.Data.Close();
      out.ChksumBuf.Release();
      qlog::Errorf("Erroring for file %s with chunk download failing with error %v", target_, out.Err.ErrCode);
      if (out.Err.ErrCode == objstore::kErrContactingVorn) {
        qlog::Debugf("Marking server down");
        serverDown_ = true;
      }
      SetError();
      return;
    }
    if (out.ChunkOffsetInd != ev.index || out.ChunkID != ev.id || slots_[ev.index].state != SlotState::kDownloading) {
      qlog::Errorf("Erroring for file %s: download of chunk %s answered for index %d, chunk %s", target_,
                   ev.id.String(), out.ChunkOffsetInd, out.ChunkID.String());
      SetError();
      return;
    }
    slots_[ev.index].state = SlotState::kWriting;
    if (deleted_.insert(ev.id.String()).second) deleteList_.push_back(objstore::VornChunk{ev.id.String()});
    WriteRecalledChunkInputT in;
    in.fileID = fileId_;
    in.fileName = work_;
    in.file = workFile_;
    in.chunkOffsetInd = ev.index;
    in.chunkSize = chunkSize_;
    in.fileSize = fileSize_;
    in.chunkID = ev.id;
    in.Data = std::move(out.Data);
    in.ChksumBuf = std::move(out.ChksumBuf);
    auto [rep, rcv] = conc::MakeOneShot<objstore::WriteChunkOutputT>();
    auto inner = std::make_shared<WriteRecalledChunkTaskT>(std::move(in), std::move(rep));
    ++wrRequested_;
    Submit(RecallChunkWritePool(),
           ForwardTo(inner, std::move(rcv), events_,
                       [index = ev.index, t = std::move(ev.ticket)](std::optional<objstore::WriteChunkOutputT> o) mutable -> Event {
                         EvWrite w{index, {}, std::move(t)};
                         if (o) {
                           w.out = std::move(*o);
                         } else {
                           w.out.Err = NotRun();
                         }
                         return w;
                       }));
  }

  void Handle(EvWrite& ev) {
    ++wrReplies_;
    if (!ev.out.Err.Success()) {
      qlog::Errorf("Erroring for file %s with chunk write failed", target_);
      if (ev.out.Err.ErrCode == objstore::kErrContactingVorn) serverDown_ = true;
      SetError();
      return;
    }
    Slot& s = slots_[ev.index];
    if (s.state != SlotState::kWriting) {
      qlog::Errorf("Erroring for file %s: chunk index %d written twice", target_, ev.index);
      SetError();
      return;
    }
    s.state = SlotState::kWritten;
    ++written_;
  }

  void Handle(EvMetaDel& ev) {
    if (!ev.out.Err.Success()) {
      qlog::Errorf("File recall completed %s with delete meta data failed with error %v", target_, ev.out.Err.Error());
      SetError();
      finished_ = true;
      return;
    }
    auto [rep, rcv] = conc::MakeOneShot<objstore::DeleteChunksOutputT>();
    objstore::DeleteChunksInputT in{AgentToken().Get(), AgentHTTPClient(), deleteList_, runId_};
    auto inner = objstore::NewDeleteChunksNowTask(std::move(in), std::move(rep), env_.objEnv);
    Submit(RecallGetChunkListPool(),
           ForwardTo(inner, std::move(rcv), events_, [](std::optional<objstore::DeleteChunksOutputT> o) -> Event {
             if (!o) {
               o.emplace();
               o->Err = NotRun();
             }
             return EvChunkDel{std::move(*o)};
           }));
  }

  void Handle(EvChunkDel& ev) {
    if (ev.out.Err.Success()) {
      qlog::Debugf("Completed delete chunks data with %s ", target_);
    } else {
      qlog::Errorf("File recall completed %s with delete chunks data failed with error %v", target_, ev.out.Err.Error());
      SetError();
    }
    finished_ = true;
  }

  const UUID fileId_;
  const std::string target_, work_, stub_;
  std::shared_ptr<const stubpath::Fd> workFile_;  // from Setup to the post-processing
  const uint64_t chunkSize_, fileSize_;
  std::shared_ptr<conc::Channel<AddChunkInputT>> chunkQ_;
  const uint64_t runId_;
  const RecallEnv env_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::jthread pump_;

  uint64_t count_ = 0;
  std::vector<Slot> slots_;
  std::deque<uint64_t> pending_;  // indices waiting for a chunk buffer
  uint64_t received_ = 0, dlRequested_ = 0, dlReplies_ = 0, wrRequested_ = 0, wrReplies_ = 0, written_ = 0;
  bool error_ = false, serverDown_ = false, closed_ = false, postProcessed_ = false, finished_ = false;
  std::set<std::string> deleted_;
  std::vector<objstore::VornChunk> deleteList_;
};

// A 64-bit little-endian value at `p`.
uint64_t LE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// ---------------------------------------------------------------- public

namespace {

// CheckExistingTarget; with `stubNow` (the stub's status, just read through
// a descriptor) the stub is not looked up again.
TargetState TargetAgainstStub(const std::string& target, const std::string& stubPath, const struct stat* stubNow) {
  struct stat there{};
  if (::lstat(target.c_str(), &there) != 0) {
    const int e = errno;
    if (e == ENOENT) return TargetState::kAbsent;
    qlog::Errorf("Recall of stub %s refused: %s on the primary volume cannot be examined (%s). The stub, the "
                 "server's data and whatever is at %s are kept.",
                 stubPath, target, SysText(e), target);
    return TargetState::kOther;
  }
  struct stat stub{};
  if (stubNow != nullptr) {
    stub = *stubNow;
  } else if (::lstat(stubPath.c_str(), &stub) != 0) {
    const int e = errno;
    qlog::Errorf("Recall of stub %s refused: the stub cannot be examined (%s), so %s on the primary volume cannot "
                 "be shown to be its file. The stub, the server's data and %s are kept.",
                 stubPath, SysText(e), target, target);
    return TargetState::kOther;
  }
  const bool same = S_ISREG(there.st_mode) && there.st_size == stub.st_size &&
                    there.st_mtim.tv_sec == stub.st_mtim.tv_sec && there.st_mtim.tv_nsec == stub.st_mtim.tv_nsec;
  if (same) return TargetState::kStubbedFile;
  qlog::Errorf("Recall of stub %s refused: %s already exists on the primary volume and is not the file the stub "
               "stands for (%d bytes, modified %s; the stub records %d bytes, modified %s). The file at %s, the "
               "stub and the server's data are kept.",
               stubPath, target, static_cast<int64_t>(there.st_size), TimeText(there.st_mtim),
               static_cast<int64_t>(stub.st_size), TimeText(stub.st_mtim), target);
  return TargetState::kOther;
}

}  // namespace

TargetState CheckExistingTarget(const std::string& target, const std::string& stubPath) {
  return TargetAgainstStub(target, stubPath, nullptr);
}

const char* DoneStatusText(DoneStatus s) {
  switch (s) {
    case kDoneRecalled:
      return "";
    case kDoneServerDown:
      return kRecallServerDown;
    default:
      return kRecallFailed;
  }
}

void SetRecallEnvForTest(RecallEnv env) {
  std::lock_guard lk(envMu);
  recallEnv = std::move(env);
}

std::shared_ptr<objstore::ChunkPool> ChunkBufferPool() {
  static const std::shared_ptr<objstore::ChunkPool> p = objstore::ChunkPool::New(objstore::kChunkBufSize);
  return p;
}

int RecallBufferBound() { return RecallDownloadWorkers() + RecallWriteWorkers() + kBufferMargin; }
int RecallBuffersInFlight() { return Tickets().InUse(); }
int RecallBuffersPeak() { return Tickets().Peak(); }

std::string WriteRecalledChunkTaskT::LogForm() const {
  return gofmt::Sprintf("WriteRecalledChunkTaskT{%s %d %s}", arg.fileName, arg.chunkOffsetInd, arg.chunkID.String());
}

void WriteRecalledChunkTaskT::Execute() {
  constexpr const char* kPrefix = "WriteRecalledFileChunkTaskT::Execute";
  objstore::WriteChunkOutputT rep;
  rep.FileID = arg.fileID;
  rep.ChunkOffsetInd = arg.chunkOffsetInd;
  rep.ChunkID = arg.chunkID;
  const uint64_t expected = ExpectedChunkLength(arg.chunkOffsetInd, arg.chunkSize, arg.fileSize);
  qlog::Debugf("Expected data size for chunk id %s is %u for file %s", arg.chunkID.String(), expected, arg.fileName);
  const std::string_view bytes = arg.Data.Remaining();
  [&] {
    if (bytes.empty()) {
      rep.Err = ErrorT(objstore::kErrChunkRead,
                       gofmt::Sprintf("Error reading data from cloud chunk for file %s, err: %s", arg.fileName, "EOF"));
      return;
    }
    if (bytes.size() != expected) {
      rep.Err = ErrorT(objstore::kErrShort, gofmt::Sprintf("Chunk %s of file %s holds %d bytes, expected %d",
                                                           arg.chunkID.String(), arg.fileName, bytes.size(), expected));
      return;
    }
    if (!arg.file || !arg.file->ok()) {
      rep.Err = ErrorT(objstore::kErrContactingDevice,
                       gofmt::Sprintf("Error opening file: %s, err: %s", arg.fileName, SysText(EBADF)));
      return;
    }
    const int fd = arg.file->get();
    size_t done = 0;
    const off_t base = static_cast<off_t>(arg.chunkOffsetInd * arg.chunkSize);
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, base + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? SysText(errno) : "short write";
        rep.Err = ErrorT(objstore::kErrChunkWrite,
                         gofmt::Sprintf("Recall Write chunk data response unsucessful, err: %s", why));
        qlog::Debugf("Recall Write chunk data response unsucessful, err: %s", why);
        break;
      }
      done += static_cast<size_t>(n);
    }
  }();
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kPrefix, rep.Err.Error());
  repChan.Send(std::move(rep));
  qlog::Debugf("%s: Will release buffer for %s %s %u\n", kPrefix, arg.fileName, arg.chunkID.String(), arg.chunkOffsetInd);
  arg.ChksumBuf.Release();
  arg.Data.Close();
  qlog::Debugf("%s: Released buffer for %s %s %u\n", kPrefix, arg.fileName, arg.chunkID.String(), arg.chunkOffsetInd);
}

void ChunkDownloaderAndWriter(objstore::UUID fileId, const std::string& targetPath, const std::string& stubPath,
                              uint64_t chunkSize, uint64_t fileSize,
                              std::shared_ptr<conc::Channel<objstore::AddChunkInputT>> chunkQ, uint64_t runId,
                              conc::OneShotSender<bool> setupDone, conc::OneShotSender<DoneStatus> done) {
  Coordinator c(fileId, targetPath, stubPath, chunkSize, fileSize, std::move(chunkQ), runId);
  done.Send(c.Run(setupDone));
}

std::pair<std::string, errs::error> GetXattr(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = ::lgetxattr(path.c_str(), kCbvsig, nullptr, 0);
    if (size < 0) {
      const int e = errno;
      std::printf("Erro while getting size of ext attrib  %s\n", path.c_str());
      std::fflush(stdout);
      return {std::string(), platform::Errno(e)};
    }
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), kCbvsig, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return {value, nullptr};
    }
    if (errno != ERANGE) return {std::string(), platform::Errno(errno)};
    // The value grew between the two reads: ask again.
  }
  return {std::string(), platform::Errno(ERANGE)};
}

std::string RecallFile(const std::string& targetPath, const std::string& stubPath, uint64_t runId,
                       const std::string& primaryMount) {
  // The signature, in one read when it fits the first buffer (as it always
  // does: at most 932 bytes); a failed first read stands for the size query.
  std::string sig;
  platform::XattrReadStep step = platform::XattrReadStep::kNone;
  if (platform::ReadWholeXattr(
          [&](char* buf, size_t n) { return ::lgetxattr(stubPath.c_str(), kCbvsig, buf, n); }, sig, &step) < 0) {
    const int e = errno;
    if (step == platform::XattrReadStep::kSize) {
      qlog::Errorf("Could not get size of attribute %s from file  %s, error = %s\n", kCbvsig, targetPath, SysText(e));
      // A file without a signature is no stub: nothing to recall. Any other
      // failure to read it fails the recall.
      return e == ENODATA ? "" : kRecallFailed;
    }
    qlog::Errorf("Could not get attribute %s from file %s, error = %d\n", kCbvsig, stubPath, e);
    return kRecallFailed;
  }
  qlog::Infof("The size of extended attributes for %s is %d", stubPath, sig.size());
  if (sig.size() < 24) {
    qlog::Errorf("Could not get cbvsig of expected size from file.\n");
    return kRecallFailed;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  UUID fileId;
  std::copy(p, p + 16, fileId.b.begin());
  qlog::Debugf("modTime = %d\n", LE64(p + 16));
  if (sig.size() < 96) {
    qlog::Errorf("Error parsing modifier id from input data, err: %s", "unexpected EOF");
    return kRecallFailed;
  }
  auto [blob, berr] = objstore::EABlob::Decode(std::span<const uint8_t>(p + 96, sig.size() - 96));
  if (berr || sig.size() < kSigHeader) {
    qlog::Errorf("Error parsing EABlob from input data, err: %s", berr ? berr.Error() : "unexpected EOF");
    return kRecallFailed;
  }
  const size_t listLen = sig.size() - kSigHeader;
  if (listLen % kUUIDSize != 0) {
    qlog::Errorf("Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d", listLen, kUUIDSize);
    return kRecallFailed;
  }
  std::vector<UUID> ids(listLen / kUUIDSize);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::copy(p + kSigHeader + i * kUUIDSize, p + kSigHeader + (i + 1) * kUUIDSize, ids[i].b.begin());
    qlog::Debugf("ChunkID decoded from EA = %s", ids[i].String());
  }
  if (blob.FileSize == 0) {
    qlog::Errorf("File size should not be zero");
    return kRecallFailed;
  }
  if (blob.ChunkSize == 0) {
    qlog::Errorf("Chunk size should not be zero");
    return kRecallFailed;
  }
  if (blob.ChunkSize > objstore::kChunkBufSize) {
    qlog::Errorf("Chunk size %d of %s is larger than a chunk buffer (%d bytes)", blob.ChunkSize, stubPath,
                 objstore::kChunkBufSize);
    return kRecallFailed;
  }
  struct statfs fs{};
  if (::statfs(primaryMount.c_str(), &fs) != 0) {
    qlog::Errorf("Statfs for volume %s failed, error = %s", primaryMount, SysText(errno));
    return kRecallFailed;
  }
  const unsigned __int128 avail = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  if (static_cast<unsigned __int128>(blob.FileSize) >= avail) {
    qlog::Errorf("Insufficient space in primary volume to move file %, will not recall. Skipping.", targetPath);
    return kRecallNoSpace;
  }
  const uint64_t count = objstore::ChunkCount(blob.FileSize, blob.ChunkSize);
  qlog::Infof("Total chunk count for file %s is %d", targetPath, count);
  if (ids.empty()) {
    qlog::Errorf("Incorrect EAblob, fileSize: %d, but no chunks available in EA", blob.FileSize);
    return kRecallFailed;
  }
  if (count > kMaxChunkCount) {
    qlog::Errorf("File %s has %d chunks, more than %d can be recalled", targetPath, count, kMaxChunkCount);
    return kRecallFailed;
  }
  if (RecallChunkDownloadPool() == nullptr || RecallChunkWritePool() == nullptr || RecallGetChunkListPool() == nullptr) {
    qlog::Errorf("Recall of %s: the recall pools are not running", targetPath);
    return kRecallFailed;
  }
  // Nothing is downloaded for a file that could not be put in place.
  if (CheckExistingTarget(targetPath, stubPath) == TargetState::kOther) return kRecallFailed;

  auto chunkQ = std::make_shared<conc::Channel<AddChunkInputT>>(kChunkQueueCap);
  auto [setupTx, setupRx] = conc::MakeOneShot<bool>();
  auto [doneTx, doneRx] = conc::MakeOneShot<DoneStatus>();
  std::jthread coordinator([=, setupTx = std::move(setupTx), doneTx = std::move(doneTx)]() mutable {
    ChunkDownloaderAndWriter(fileId, targetPath, stubPath, blob.ChunkSize, blob.FileSize, chunkQ, runId,
                             std::move(setupTx), std::move(doneTx));
  });
  std::jthread fetcher;
  if (setupRx.Wait().value_or(false)) {
    bool fed = true;
    for (size_t i = 0; i < ids.size() && fed; ++i) {
      AddChunkInputT e;
      e.ChunkID = ids[i];
      e.OffsetInd = i;
      fed = chunkQ->Send(std::move(e));
    }
    if (fed && ids.size() < count) {
      qlog::Infof("Added some (not all) chunks to chunk q\n");
      const RecallEnv env = CurrentEnv();
      fetcher = std::jthread([=] {
        objstore::ProcessGetFileChunkListFromVorn(*RecallGetChunkListPool(), AgentHTTPClient(), AgentToken().Get(), fileId,
                                                  UUID{}, chunkQ, env.objEnv);
      });
    } else {
      qlog::Infof("Added all chunks to chunk q %d for file %s\n", ids.size(), targetPath);
      chunkQ->Close();
    }
  }
  const DoneStatus status = doneRx.Wait().value_or(kDoneFailed);
  qlog::Infof("Completed recallfile for file %s with status %v \n", targetPath, static_cast<int>(status));
  return DoneStatusText(status);
}

// ---------------------------------------------------------------- post-processing

namespace {

// removeSmbLock of the file whose status is `st`.
errs::error UnlockOf(const std::string& path, const struct stat& st) {
  const int rc = sharemode::UnlockFile(path, st.st_dev, st.st_ino);
  if (rc != 0) {
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d \n", path, rc);
    return errs::New(gofmt::Sprintf("Failed to clear share mode lock from samba db for %s\n", path));
  }
  qlog::Infof("Cleared share mode lock from samba db for %s", path);
  return nullptr;
}

}  // namespace

errs::error removeSmbLock(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Error fetching lstat info for file: %s, Cannnot unlock file. Error = %s\n", path, err);
    return err;
  }
  return UnlockOf(path, st);
}

namespace {

// The work file's record as the separate steps leave it, from the creation
// time on: creation time, read-only bits cleared from the stub's word (a
// failure only logged), migrated bit cleared, hidden bit as the stub's.
// The work file is `at` (its path, or the /proc/self/fd path of its open
// descriptor); `workPath` names it in the log.
errs::error StatusInSteps(const std::string& workPath, const std::string& at, uint32_t word, bool hidden,
                          uint64_t created) {
  if (errs::error cerr = wirrostat::SetCreateTime(at, created)) {
    qlog::Errorf("Could not set create time for file %s, error = %s, aborting recall\n", workPath, cerr);
    return cerr;
  }
  if (const int rc = wirrostat::RemoveReadOnlyProperty(at.c_str(), word); rc != 0) {
    qlog::Errorf("Error removing read only property on file %s, error = %d\n", workPath, rc);
  }
  if (auto err = wirrostat::SetMigrateBit(at, false)) {
    qlog::Errorf("Could not reset migrate bit for file %s, error = %v\n", workPath, err);
    return err;
  }
  if (auto err = wirrostat::SetHiddenBit(at, hidden)) {
    qlog::Errorf("Could not reset hidden bit for file %s, error = %v\n", workPath, err);
    return err;
  }
  return nullptr;
}

// modifyFileProperties onto the work file `at` (see StatusInSteps); with
// `stubSeen` (the stub's status, just read, of a regular file) the times come
// from it instead of another look at the stub.
// The stub is read through `stubAt` (its path, or the /proc/self/fd path of
// a descriptor of it); `stubPath` names it in the log.
errs::error ModifyProperties(const std::string& stubPath, const std::string& stubAt, const std::string& workPath,
                             const std::string& at, const struct stat* stubSeen = nullptr) {
  // One read of the stub's record gives its hidden bit, its attribute word
  // and its creation time (each as its own reader would answer).
  wirrostat::StatusRead stub;
  wirrostat::ReadStatus(stubAt, stub);
  const bool hidden = stub.hiddenErr ? false : stub.hidden;
  const uint32_t word = stub.word;
  if (wirrostat::setStatXattr(at.c_str(), word) != 0) {
    return errs::New(gofmt::Sprintf("Error setting file attributes for file %s to stub file %s,  Error = %v\n", workPath,
                                    stubPath, errs::error()));
  }
  // The metadata record is copied on its own only when the copy of all did
  // not copy it.
  std::vector<std::string> copied;
  errs::error cerr = shared::CopyAllAttributes(stubAt, at, copied);
  if (!cerr && std::find(copied.begin(), copied.end(), "yolvar.metadata2") == copied.end()) {
    cerr = shared::CopyXattr(stubAt, at, "yolvar.metadata2");
  }
  if (cerr) {
    qlog::Errorf("Failed to copy attributes for file %s, error = %s. Aborting recall\n", stubPath, cerr);
    return cerr;
  }
  shared::FileTimeStampsT ts;
  if (stubSeen) {
    ts.SetAccTime(stubSeen->st_atim);
    ts.SetModTime(stubSeen->st_mtim);
  } else if (auto err = shared::GetFileTimeStamps(stubPath, &ts)) {
    qlog::Errorf("Failed to get timestamps for file %s, error = %s. Aborting recall\n", stubPath, err);
    return err;
  }
  if (auto err = shared::SetFileTimeStamps(at, &ts)) {
    qlog::Errorf("Could not set accesstime & modify time for file %s, error = %s, aborting recall\n", workPath, err);
    return err;
  }
  if (stub.createdErr) {
    qlog::Errorf("Could not set create time for file %s, error = %s, aborting recall\n", workPath, stub.createdErr);
    return stub.createdErr;
  }
  // Creation time, read-only bits, migrated and hidden bit in one write of
  // the work file's record: all 32 low bits from the stub's word without its
  // read-only and migrated bits, hidden as the stub's (with an unknown word
  // only those two bits change). The separate steps only when it fails.
  constexpr uint64_t kReadOnlyBits = wirrostat::kReadOnly | wirrostat::kReadOnlyExtra1 | wirrostat::kReadOnlyExtra2;
  constexpr uint64_t kStubBits = wirrostat::kMigrated | wirrostat::kHidden;
  wirrostat::StatusChange change;
  change.mask = word == 0xFFFFFFFFu ? kStubBits : uint64_t{0xFFFFFFFFu};
  change.bits = (word == 0xFFFFFFFFu ? 0 : (word & ~kReadOnlyBits & ~kStubBits)) | (hidden ? wirrostat::kHidden : 0);
  change.created = stub.created;
  if (wirrostat::ChangeStatus(at, change)) {
    if (errs::error err = StatusInSteps(workPath, at, word, hidden, stub.created)) return err;
  }
  qlog::Infof("Modified file attributes for %s", workPath);
  return nullptr;
}

}  // namespace

errs::error modifyFileProperties(const std::string& stubPath, const std::string& workPath) {
  return ModifyProperties(stubPath, stubPath, workPath, workPath);
}

errs::error SyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::Errno(errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return rc == 0 ? nullptr : platform::Errno(e);
}

errs::error SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::Errno(errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return rc == 0 ? nullptr : platform::Errno(e);
}

namespace {

// True when `path` (not following a final link) is the file open as `fd`.
bool StillNames(const std::string& path, int fd) {
  struct stat byName{}, byFd{};
  return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
         byName.st_ino == byFd.st_ino;
}

// The failure steps of PostProcess: lock released, work file removed. With
// `workFd` the work name is removed only while it still names that file: a
// file put in its place is not the recall's to remove.
errs::error PostProcessFailure(const std::string& workPath, const std::string& target, const std::string& stubPath,
                               errs::error stepErr, int workFd = -1) {
  if (stepErr) qlog::Errorf("Error occured in post processing %s is %v.", workPath, stepErr);
  if (auto err = removeSmbLock(stubPath)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stubPath, err);
  qlog::Infof("Try to remove file from primary during adming recall %s", workPath);
  errs::error derr;
  if (workFd >= 0 && !StillNames(workPath, workFd)) {
    qlog::Errorf("%s no longer names the work file of this recall; it is left as it is.", workPath);
    return stepErr ? stepErr : platform::Errno(ESTALE);
  }
  if (::unlink(workPath.c_str()) != 0) {
    derr = platform::Errno(errno);
    qlog::Errorf("Error for removing %s is %v. Recall failed with DUPLICATE files.", workPath, derr);
  } else {
    qlog::Errorf("File removed from primary due to failed recall %s", target);
  }
  return stepErr ? stepErr : derr;
}

bool Exists(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && out) *out = st;
  return there;
}

}  // namespace

errs::error PostProcess(const std::string& workPath, const std::string& stubPath, bool errorFlag, int workFd) {
  const std::string_view suffix(kWorkSuffix);
  const std::string target = workPath.size() > suffix.size() && workPath.ends_with(suffix)
                                 ? workPath.substr(0, workPath.size() - suffix.size())
                                 : workPath;
  qlog::Infof("Started File post processing for %s with error %t", workPath, errorFlag);
  auto failure = [&](errs::error err) { return PostProcessFailure(workPath, target, stubPath, std::move(err), workFd); };
  // The stub is looked up once and then read through a path-only descriptor
  // (which opens nothing on the volume: a recall module acts on no such open).
  stubpath::Fd stubFile(::open(stubPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat stubSeen{};
  if (!stubFile.ok() || ::fstat(stubFile.get(), &stubSeen) != 0) {
    qlog::Errorf("File %s in cloud backed volume has been deleted.", stubPath);
    if (!errorFlag) {
      if (!Exists(target)) {
        // The work file holds the only copy of the data now: it stays.
        qlog::Errorf("FILE %s IS LOST FROM BOTH PRIMARY AND SECONDARY VOLUMES ", target);
        return platform::Errno(ENOENT);
      }
      qlog::Errorf("File %s already processed for recall.", target);
      return failure(errs::New(gofmt::Sprintf("stub %s is gone and %s exists", stubPath, target)));
    }
  }
  if (errorFlag) return failure(nullptr);

  // The work file stays open from here to the removal of its mark: its
  // attributes, times, sync and mark all go to the file written, through
  // the descriptor.
  stubpath::Fd opened;  // only when the caller holds no descriptor
  if (workFd < 0) {
    opened = stubpath::Fd(::open(workPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.ok()) {
      auto err = platform::Errno(errno);
      qlog::Errorf("Could not open %s to finish its recall: %v. Recall failed.", workPath, err);
      return failure(err);
    }
  }
  const int wfd = workFd >= 0 ? workFd : opened.get();
  const bool regular = S_ISREG(stubSeen.st_mode);
  const struct stat* seen = regular ? &stubSeen : nullptr;
  const std::string stubAt = regular ? stubpath::FdPath(stubFile.get()) : stubPath;
  if (auto err = ModifyProperties(stubPath, stubAt, workPath, stubpath::FdPath(wfd), seen)) {
    qlog::Errorf("Error while modifying file properties during recall of %s is %v. Recall failed.", target, err);
    return failure(err);
  }
  if (::fsync(wfd) != 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Could not sync %s before it replaces %s: %v. Recall failed.", workPath, target, err);
    return failure(err);
  }
  // The file written is put in place only under the name it was made with.
  if (workFd >= 0 && !StillNames(workPath, wfd)) {
    return failure(errs::New(gofmt::Sprintf("%s no longer names the file this recall wrote", workPath)));
  }
  // A file at the target is replaced only when it is the very file the stub
  // stands for (a migration or recall interrupted before it could finish);
  // a file written since is the user's newest data. The rename itself finds
  // the target free (it replaces nothing then); only a target that is there
  // is examined, and replaced in one step (the target is never missing in
  // between).
  int rc = ::renameat2(AT_FDCWD, workPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EEXIST || errno == EINVAL)) {  // EINVAL: no such rename here, look first
    // The stub as it is now, through its descriptor (a stub that is not a
    // regular file is looked up by path).
    struct stat stubNow{};
    const bool haveNow = regular && ::fstat(stubFile.get(), &stubNow) == 0;
    switch (TargetAgainstStub(target, stubPath, haveNow ? &stubNow : nullptr)) {
      case TargetState::kAbsent:
        break;
      case TargetState::kStubbedFile:
        qlog::Errorf("file %s present on primary volume for recall. Will delete ", target);
        break;
      case TargetState::kOther:
        return failure(errs::New(gofmt::Sprintf("%s exists and is not the file of stub %s", target, stubPath)));
    }
    rc = ::rename(workPath.c_str(), target.c_str());
  }
  if (rc != 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Error for renaming %s is %v. Recall failed.", target, err);
    return failure(err);
  }
  // The mark goes only now: a work file name never holds our file unmarked.
  if (::fremovexattr(wfd, kWorkMarkerAttr) != 0 && errno != ENODATA) {
    qlog::Debugf("Could not remove the work mark of %s: %s", target, SysText(errno));
  }
  opened = stubpath::Fd();
  if (auto err = SyncFolderOf(target)) {
    // The rename may not survive a crash: the stub must stay.
    qlog::Errorf("Could not sync the folder of %s: %v. The stub %s stays.", target, err, stubPath);
    if (auto uerr = UnlockOf(stubPath, stubSeen)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stubPath, uerr);
    return err;
  }
  if (auto err = UnlockOf(stubPath, stubSeen)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stubPath, err);
  if (::unlink(stubPath.c_str()) != 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Error for removing %s is %v. Recall failed.", stubPath, err);
    if (::unlink(target.c_str()) != 0) {
      qlog::Errorf("Error for removing %s is %v. Duplicate may exist.", target, platform::Errno(errno));
    }
    return PostProcessFailure(workPath, target, stubPath, err);
  }
  if (auto err = SyncFolderOf(stubPath)) qlog::Errorf("Could not sync the folder of %s: %v", stubPath, err);
  qlog::Infof("File successfully recalled to %s", target);
  return nullptr;
}

}  // namespace engine
