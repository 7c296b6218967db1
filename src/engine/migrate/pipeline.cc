// The per-file migration pipeline: check, lock, upload, commit, signature,
// metadata, stub, delete; and the guards that keep a user's file safe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "engine/core/status.h"
#include "engine/core/upload_pool.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/fileattribs.h"
#include "storage/objstore/errors.h"

namespace engine {
namespace {

constexpr uint32_t kMigrateInhibit = 0x800000;
constexpr uint32_t kMigratedBit = 0x400000;
constexpr int64_t kMinSecondaryFree = 16384;
constexpr size_t kSignatureChunks = 50;

errs::error ErrnoError(int e) { return errs::New(std::strerror(e)); }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file's content and inode status as one fstat saw them.
bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}
bool SameStatus(const struct stat& a, const struct stat& b) {
  return SameContent(a, b) && SameTime(a.st_ctim, b.st_ctim);
}

// The lexical path of `path` below `root` ("a/b"); none when it is not below.
std::optional<std::string> RelativeBelow(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path r = fs::path(root).lexically_normal();
  const fs::path p = fs::path(path).lexically_normal();
  if (!r.is_absolute() || !p.is_absolute()) return std::nullopt;
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel.string();
}

// The open primary file of one migration. It stays open from the first read
// to the deletion, so that every check looks at the file that was read.
class PrimaryFile {
 public:
  PrimaryFile() = default;
  PrimaryFile(const PrimaryFile&) = delete;
  PrimaryFile& operator=(const PrimaryFile&) = delete;
  ~PrimaryFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` for reading without following a final link and without
  // access-time updates; it must be the regular file `st` described, unchanged.
  errs::error Open(const std::string& path, const struct stat& st) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return ErrnoError(errno);
    if (::fstat(fd_, &base_) != 0) return ErrnoError(errno);
    if (!S_ISREG(base_.st_mode) || base_.st_dev != st.st_dev || base_.st_ino != st.st_ino) {
      return errs::New(gofmt::Sprintf("%s is no longer the file that was examined", path));
    }
    if (!SameContent(base_, st)) {
      return errs::New(gofmt::Sprintf("%s changed after it was examined", path));
    }
    return {};
  }

  int fd() const { return fd_; }
  const struct stat& Base() const { return base_; }

  // Nothing changed since the baseline (size, modification and change time);
  // with `named`, the path also still names this file. The name is looked up
  // after the last read, before anything reaches the server's records, and
  // again right before the delete (which removes only the file read): a swap
  // in between is found there, and the stub, the server's record and the
  // signature are undone. A Mirl job, which deletes nothing, looks once more
  // before its stub is made.
  errs::error Unchanged(bool named) const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return ErrnoError(errno);
    if (!SameStatus(now, base_)) {
      return errs::New(gofmt::Sprintf("%s was changed while it was migrated", path_));
    }
    return named ? StillNamed() : errs::error{};
  }

  // After a change of our own (signature, times): content must be as before;
  // the new change time becomes the baseline.
  errs::error Rebase() {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return ErrnoError(errno);
    if (!SameContent(now, base_)) {
      return errs::New(gofmt::Sprintf("%s was changed while it was migrated", path_));
    }
    base_ = now;
    return {};
  }

 private:
  errs::error StillNamed() const {
    struct stat ln {};
    if (::lstat(path_.c_str(), &ln) != 0 || ln.st_dev != base_.st_dev || ln.st_ino != base_.st_ino) {
      return errs::New(gofmt::Sprintf("%s was replaced while it was migrated", path_));
    }
    return {};
  }

  std::string path_;
  int fd_ = -1;
  struct stat base_ {};
};

struct SendState {
  SendFileResult res;
  std::optional<shared::FileTimeStampsT> times;  // read at the start, restored on every way out
};

SendFileResult Failed(errs::error err) {
  SendFileResult r;
  r.err = std::move(err);
  return r;
}

// Puts the primary file's own state back after a failure late in its
// migration: removes the signature this migration wrote and writes back the
// attribute word read at the start. Both go to the file that was read,
// through its descriptor, also when its name has been taken meanwhile.
void UndoLocal(const PrimaryFile& f, const std::string& path, int32_t attr) {
  if (::fremovexattr(f.fd(), kCbvsigAttr) != 0 && errno != ENODATA) {
    qlog::Errorf("Could not remove the signature of %s after a failed migration, error = %s", path,
                 ErrnoError(errno));
  }
  if (attr != -1 && wirrostat::setStatXattr(stubpath::FdPath(f.fd()).c_str(), static_cast<uint32_t>(attr)) != 0) {
    qlog::Errorf("Could not restore the attributes of %s after a failed migration", path);
  }
}

// Takes an idle chunk worker without blocking; pauses while none is idle.
WorkChannelRef TakeChunkWorker(const IdleQueueRef& idle) {
  for (;;) {
    if (auto ch = idle->TryReceive()) return *ch;
    if (idle->IsClosed()) return nullptr;
    std::this_thread::sleep_for(Pauses().idleWorker);
  }
}

// The body of SendFileData; `file` stays open for the caller.
SendFileResult SendFileDataOpen(PrimaryFile& file, const std::string& volName, const std::string& path,
                                const struct stat& st, int workerId, uint32_t tierId, uint64_t runId,
                                StatusData* status, const AdditionalInfo& info) {
  qlog::Debugf("SendFileData: RunId %d : Migrate file %s", runId, path);

  // Opened before anything else is read, so that the times and the data come
  // from the one file that was examined, never through a link put in its place.
  if (errs::error err = file.Open(path, st)) {
    qlog::Errorf("Failed to open file %s with error %s", path, err);
    return Failed(err);
  }
  // The times from the status the open just read.
  shared::FileTimeStampsT times;
  times.SetAccTime(file.Base().st_atim);
  times.SetModTime(file.Base().st_mtim);
  // The attribute word and the creation time from one read of the open
  // file's status record.
  wirrostat::StatusRead record;
  wirrostat::ReadStatus(stubpath::FdPath(file.fd()), record);
  const int32_t attr = static_cast<int32_t>(record.word);
  if (info.ShadowVolume.empty() && (static_cast<uint32_t>(attr) & (kMigrateInhibit | kMigratedBit)) != 0) {
    std::string text = gofmt::Sprintf(
        "File %s has migrate_inhibit property set, or is already migrated. Aborting file migrate.", path);
    qlog::Errorf("%s", text);
    return Failed(errs::New(text));
  }
  if (IsVolumeOffline(volName)) {
    if (status) MarkStatusAsFailed(*status, "volume offline");
    return Failed(errs::New(gofmt::Sprintf("Volume is offline for run id %d.", runId)));
  }
  if (errs::error err = CheckChunkSizeFlag()) {
    qlog::Errorf("Will not migrate file %s: %v", path, err);
    return Failed(err);
  }
  const int64_t chunkSize = Flags().chunksize * 1024;
  const int64_t size = st.st_size;
  const int64_t count = (size + chunkSize - 1) / chunkSize;

  // Every way out from here restores the file's times (through the descriptor).
  struct RestoreTimes {
    const PrimaryFile& f;
    const shared::FileTimeStampsT& t;
    const std::string& path;
    bool done = false;
    void Now() {
      if (done) return;
      done = true;
      if (errs::error err = shared::SetFileTimeStampsFd(f.fd(), &t)) {
        qlog::Errorf("Could not restore accesstime for file %s in error scenario %s", path, err);
      }
    }
    ~RestoreTimes() { Now(); }
  } restore{file, times, path};

  auto wg = std::make_shared<conc::WaitGroup>();
  auto results = std::make_shared<conc::Channel<ChunkInfo>>(static_cast<size_t>(count));
  auto mu = std::make_shared<std::mutex>();
  IdleQueueRef idle = ChunkIdleWorkers();
  errs::error early;  // why the file stopped before every chunk was handed out
  int64_t handed = 0;
  for (int64_t offset = 0; offset < size; offset += chunkSize) {
    if (IsVolumeOffline(volName)) {
      if (status) MarkStatusAsFailed(*status, "volume offline");
      early = errs::New(gofmt::Sprintf("Volume is offline for run id %d.", runId));
      qlog::Errorf("%s", early);
      break;
    }
    if (!idle) {
      early = errs::New("no chunk workers are running");
      qlog::Errorf("Will not migrate file %s: %v", path, early);
      break;
    }
    const int64_t len = std::min(chunkSize, size - offset);
    WorkChannelRef worker = TakeChunkWorker(idle);
    if (!worker) {
      early = errs::New("the chunk workers have stopped");
      qlog::Errorf("Will not migrate file %s: %v", path, early);
      break;
    }
    ChunkBufferRef buf = GetUploadBuffer();
    qlog::LogFields{qlog::kUplAgent, qlog::kOpJobRun, {}}.Debugf("Got data of size %d", chunkSize);
    wg->Add(1);
    ChunkRequest req;
    req.File = path;
    req.Id = workerId;
    req.F = file.fd();
    req.ReadChunk = true;  // the chunk workers read the file's chunks side by side
    req.Chunksize = len;
    req.Offset = offset;
    req.TierId = tierId;
    req.RunId = runId;
    req.Wg = wg;
    req.Mu = mu;
    req.Chunks = results;
    req.BufferPtr = std::move(buf);
    if (!worker->Send(WorkItem{std::move(req)})) {
      // A worker that stopped: its request (and buffer) went with it.
      wg->Done();
      early = errs::New("a chunk worker stopped before it took its chunk");
      break;
    }
    ++handed;
  }
  // Every chunk handed out is waited for whatever happens meanwhile, so the
  // file is checked once, after the last read (below).
  wg->Wait();
  std::vector<ChunkInfo> uploaded;
  bool anyFailed = false;
  bool unread = false;  // a chunk worker could not read its chunk in full
  for (int64_t i = 0; i < handed; ++i) {
    std::optional<ChunkInfo> ci = results->TryReceive();
    if (!ci) {
      // A chunk without its result was not uploaded.
      qlog::Errorf("No upload result for %d of the %d chunks of file %s", handed - i, handed, path);
      anyFailed = true;
      break;
    }
    if (ci->ChunkUploadStatus == kChunkUploaded) {
      uploaded.push_back(std::move(*ci));
      continue;
    }
    anyFailed = true;
    if (ci->ChunkUploadStatus == kChunkUnread) unread = true;
    if (IsVolumeOffline(volName)) {
      qlog::Errorf("Marking job failed since resource is offline %s", volName);
      if (status) MarkStatusAsFailed(*status, "volume offline");
    } else if (ci->ChunkUploadStatus == kChunkServerFailed) {
      qlog::Errorf("Marking job paused since chunk upload error");
      if (status) MarkStatusAsPaused(*status, "quarn server failed to respond");
    } else {
      qlog::Errorf("Continuing with other files since chunk upload error %v for %s", ci->ChunkUploadStatus, path);
    }
  }
  // Every chunk has been read: the file must not have changed since it was
  // opened, and its name must still lead to it.
  if (!early && !anyFailed) {
    if (errs::error err = file.Unchanged(/*named=*/true)) {
      qlog::Errorf("Will not migrate file %s: %v", path, err);
      early = err;
    }
  }
  if (anyFailed || early) {
    if (anyFailed) qlog::Errorf("Upload of one or more chunks have failed, file upload for file %s will be aborted", path);
    auto [derr, abort] = DeleteChunks(uploaded, runId);
    if (derr) {
      qlog::Errorf("Error while sending delete chunks request for file %s, run id %d to Quarn, err = %s, abort %t",
                   path, runId, derr, abort);
    }
    if (unread) return Failed(errs::New(gofmt::Sprintf("%s could not be read in full: it shrank or failed while it was read", path)));
    return Failed(anyFailed ? errs::New("Aborting upload since data upload failed") : early);
  }

  SortChunkArray(uploaded);
  std::vector<objstore::UUID> ids;
  ids.reserve(uploaded.size());
  for (const ChunkInfo& c : uploaded) {
    auto [id, perr] = objstore::ParseUUID(c.ChunkNo);
    if (perr) {
      qlog::Errorf("Failed to convert the Chunk ID %s provided by Quarn for file %s into uuid, err = %s", c.ChunkNo,
                   path, perr);
      auto [derr, abort] = DeleteChunks(uploaded, runId);
      if (derr) {
        qlog::Errorf("Failed to delete chunks from Quarn for file %s error - %s, abort %t", path, derr, abort);
      }
      return Failed(perr);
    }
    ids.push_back(id);
  }
  std::vector<objstore::UUID> sigIds(ids.begin(), ids.begin() + std::min(ids.size(), kSignatureChunks));
  std::vector<ChunkCommitInfo> entries(uploaded.size());
  for (size_t i = 0; i < uploaded.size(); ++i) entries[i] = {uploaded[i].ChunkNo, static_cast<int64_t>(i + 1)};

  auto [cerr, fileId] = NotifyMetaDataOnUploadFinishSplit(runId, "", entries, path, runId);
  if (cerr) {
    qlog::Errorf("Failed to send metadata for commit of file %s error - %v", path, cerr);
    if (fileId == "-1") {
      qlog::Errorf("Marking job paused since not able to contact quarn metadata service");
      if (status) MarkStatusAsPaused(*status, "quarn server failed to respond");
    }
    // A database commit that succeeded before its second half failed left a
    // file record: undo it with the record, not only the chunks.
    const bool recorded = !fileId.empty() && fileId != "-1" && !objstore::ParseUUID(fileId).second;
    Undo(recorded ? 1 : 0, uploaded, fileId, runId);
    return Failed(cerr);
  }

  // The signature goes onto the file that was read, and only if it is unchanged.
  errs::error serr = file.Unchanged(/*named=*/false);
  if (!serr) {
    objstore::EABlob blob;
    blob.ChunkSize = static_cast<uint64_t>(chunkSize);
    blob.FileSize = static_cast<uint64_t>(size);
    blob.Version = 1;
    serr = SetFileAttributesFd(fileId, blob, path, file.fd(), sigIds, static_cast<uint32_t>(attr));
    if (!serr) serr = file.Rebase();
    if (serr) UndoLocal(file, path, attr);
  }
  if (serr) {
    qlog::Errorf("Failed to write the stub signature of file %s error - %v", path, serr);
    Undo(1, uploaded, fileId, runId);
    return Failed(serr);
  }

  auto [merr, serverFailed] = UploadFileMetadata(runId, tierId, fileId, path, stubpath::FdPath(file.fd()));
  if (serverFailed) {
    qlog::Errorf("Marking job paused since upload file metadata failed");
    if (status) MarkStatusAsPaused(*status, "quarn server failed to respond");
  }
  if (merr) {
    qlog::Errorf("Failed to upload metadata for file %s error - %s", path, merr);
    UndoLocal(file, path, attr);
    Undo(1, uploaded, fileId, runId);
    return Failed(merr);
  }

  // Times back as they were; what the deletion compares against is the file
  // as it stands after this last change of ours.
  // A Mirl job deletes nothing, so no later look at the name follows: its
  // name is looked up here, before the stub stands for it.
  errs::error terr = file.Unchanged(/*named=*/!info.ShadowVolume.empty());
  if (!terr) {
    restore.Now();
    terr = file.Rebase();
  }
  if (terr) {
    qlog::Errorf("Will not migrate file %s: %v", path, terr);
    UndoLocal(file, path, attr);
    Undo(2, uploaded, fileId, runId);
    return Failed(terr);
  }

  qlog::Debugf("Migrated file %s", path);
  SendFileResult ok;
  ok.fileId = fileId;
  ok.attr = attr;
  ok.chunks = std::move(uploaded);
  if (!record.createdErr) ok.created = record.created;
  return ok;
}

}  // namespace

std::pair<std::string, errs::error> CheckFileRequest(const std::string& path, const std::string& primary,
                                                     const std::string& secondary, const struct stat& st,
                                                     StatusData* status) {
  auto fail = [](std::string text) { return std::pair<std::string, errs::error>{"", errs::New(std::move(text))}; };
  if (!S_ISREG(st.st_mode)) return fail(gofmt::Sprintf("File: %s is not a regular file, can not migrate file.", path));
  if (st.st_size == 0) return fail(gofmt::Sprintf("File: %s is a zero byte file, will not migrate. Skipping.", path));
  if (st.st_nlink > 1) return fail(gofmt::Sprintf("Skipping migration of %s - hard link.", path));
  std::string root = secondary;
  if (root.empty() || root.back() != '/') root += '/';
  std::optional<std::string> rel = RelativeBelow(primary, path);
  if (!rel) {
    return fail(gofmt::Sprintf(
        "Could not find relative path of file %s on the volume %s , can not migrate file due to error %v.", path,
        primary, "the file is not below the volume's mount path"));
  }
  // A file reached through a link to another file system is not on this volume.
  struct stat rootSt {};
  if (::stat(primary.c_str(), &rootSt) == 0 && rootSt.st_dev != st.st_dev) {
    return fail(gofmt::Sprintf(
        "Could not find relative path of file %s on the volume %s , can not migrate file due to error %v.", path,
        primary, "the file is on another file system"));
  }
  const std::string target = root + *rel;
  struct stat tst {};
  if (::lstat(target.c_str(), &tst) == 0 || errno != ENOENT) {
    // Only "does not exist" rules a target out; any other answer counts as existing.
    return fail(gofmt::Sprintf("File %s already exists in secondary volume, will not migrate file %s.", target, path));
  }
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) {
    qlog::Errorf("Statfs for file %s failed, error = %s", target, ErrnoError(errno));
    return {target, {}};
  }
  const int64_t freeBytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
  if (freeBytes > kMinSecondaryFree) return {target, {}};
  if (status) {
    qlog::Errorf("Marking job failed since out of memory %s", root);
    MarkStatusAsFailed(*status, "insufficient memory in secondary volume");
  }
  return fail(gofmt::Sprintf("Insufficient space in cloud backed volume to move file %s, will not migrate. Skipping.",
                             path));
}

SendFileResult SendFileData(const std::string& volName, const std::string& path, const struct stat& st, int workerId,
                            uint32_t tierId, uint64_t runId, StatusData* status, const AdditionalInfo& info) {
  PrimaryFile file;
  return SendFileDataOpen(file, volName, path, st, workerId, tierId, runId, status, info);
}

void ProcessUploadWorkRequest(int workerId, WorkRequest& req) {
  StatusData* status = req.RunStatus.get();
  StatusData scratch;  // a request without a status record still passes the gate
  if (!IsJobValid(req.VolName, req.RunId, status ? *status : scratch)) {
    qlog::Infof("ProcessUploadWorkRequest: RunId %d is asked to be stopped or has failed", req.RunId);
    return;
  }
  qlog::Debugf("Processing work request %v", req);
  struct stat st {};
  if (::lstat(req.Path.c_str(), &st) != 0) {
    qlog::Errorf("Error fetching lstat info for file: %s, aborting migrate file. Error = %s", req.Path,
                 ErrnoError(errno));
    return;
  }
  auto [target, cerr] = CheckFileRequest(req.Path, req.Primary, req.Secondary, st, status);
  if (cerr) {
    qlog::Errorf("The file request has errored for file %s with error %v", req.Path, cerr);
    return;
  }
  if (int rc = sharemode::LockFile(req.Path, st.st_dev, st.st_ino); rc != 0) {
    qlog::Errorf("Failed to lock file %s, file may be in use by another process, will not migrate file. Error = %d",
                 req.Path, rc);
    return;
  }
  if (!sharemode::UseFile(req.Path)) {
    qlog::Errorf("Will not upload, file %s is used by some other process", req.Path);
    return;
  }
  {
    PrimaryFile file;
    SendFileResult res = SendFileDataOpen(file, req.VolName, req.Path, st, workerId, req.TierId, req.RunId, status,
                                          req.AuxillaryInfo);
    if (res.err) {
      qlog::Errorf("Upload is unsuccessful for file %s and all related data is deleted because of error %s. ",
                   req.Path, res.err);
      if (status) MarkStatusAsCompletedWithErrors(*status, "");
    } else {
      // The deletion compares the file with what it was after our last change.
      struct stat lastSeen = file.Base();
      // The stub gets the creation time in the same write as its word and
      // migrated bit (an unreadable one is not written as 0); it is made from
      // the file this step holds open.
      int rc = ManageStubFileCreation(req.Path, req.Primary, req.Secondary, target, st, req.AuxillaryInfo,
                                      static_cast<uint32_t>(res.attr), &lastSeen,
                                      res.created ? &*res.created : nullptr, file.fd());
      if (rc != 0) {
        UndoLocal(file, req.Path, res.attr);
        Undo(2, res.chunks, res.fileId, req.RunId);
        if (status) MarkStatusAsCompletedWithErrors(*status, "");
      }
    }
  }

  if (int rc = sharemode::UnlockFile(req.Path, st.st_dev, st.st_ino); rc != 0) {
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d", req.Path, rc);
  } else {
    qlog::Debugf("Cleared share mode lock from samba db for %s", req.Path);
  }
  sharemode::FreeFile(req.Path);
}

}  // namespace engine
