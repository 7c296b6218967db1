// Recall of one file: the stub's signature names the file on the server and
// its first chunks; the whole chunk list comes from the server when the
// signature names fewer chunks than the file has. Chunks are downloaded and
// checked on the recall pools, written into a hidden work file beside the
// target (target + ".download"), which gets the stub's attributes and times,
// is synced and renamed into place; only then are the stub and the server's
// data removed.
//
// Data safety, as callers may rely on it:
//   - a recall succeeds only when every chunk index 0..n-1 was written exactly
//     once, with its exact length (the chunk size, or the remainder for the
//     last) and a checksum the download verified; two identities named for
//     one index fail it;
//   - the work file is created with O_EXCL (a user's file of that name is
//     never truncated; a leftover of an interrupted recall of the same file is
//     recognised by its marker attribute and replaced), synced, renamed over
//     the target in one step and its folder synced before the stub is deleted
//     and before the server is asked to delete anything;
//   - a file already at the target is replaced only when it is provably the
//     file the stub stands for (same size and modification time); anything
//     else fails the recall and is left as it is;
//   - every failure removes the work file and leaves the stub and the
//     server's data as they were;
//   - chunk buffers in flight across all recalls of the process are bounded
//     by the download and write workers plus a small margin.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/stub/paths.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/oneshot.h"
#include "foundation/error.h"
#include "foundation/pool/task.h"
#include "storage/objstore/chunkpool.h"
#include "storage/objstore/tasks.h"

namespace engine {

// Results of RecallFile.
inline constexpr const char* kRecallNoSpace = "insufficient memory in primary volume";
inline constexpr const char* kRecallServerDown = "quarn server failed to respond";
inline constexpr const char* kRecallFailed = "completed with errors";

// The outcome of one recall, as its coordinator reports it.
enum DoneStatus : uint8_t {
  kDoneRecalled = 0,    // recalled; its record and chunks deleted on the server
  kDoneServerDown = 1,  // a download or write ended with 0x10000000
  kDoneFailed = 2,      // any other failure
};
// The text RecallFile returns for a status.
const char* DoneStatusText(DoneStatus s);

inline constexpr const char* kWorkSuffix = ".download";
// Marker attribute on a work file this agent created (value: the file identity).
inline constexpr const char* kWorkMarkerAttr = "user.quarn.recallwork";
using objstore::kMaxChunkCount;

// What the recall reads from the process; tests replace it. Unset members
// take the process defaults (the recall pools, the agent's client and token,
// objstore::DefaultEnv()).
struct RecallEnv {
  std::shared_ptr<const objstore::Env> objEnv;
  std::chrono::milliseconds tick{1000};  // the completion judgement's ticker
};
void SetRecallEnvForTest(RecallEnv env);

// The process-wide chunk-buffer pool (4,194,373-byte buffers).
std::shared_ptr<objstore::ChunkPool> ChunkBufferPool();
// Most chunk buffers the recalls of this process hold at once:
// RecallDownloadWorkers() + RecallWriteWorkers() + kBufferMargin.
inline constexpr int kBufferMargin = 4;
int RecallBufferBound();
// Chunks of all recalls between download request and write reply, now and at most so far.
int RecallBuffersInFlight();
int RecallBuffersPeak();

// Recalls the stub at `stubPath` into `targetPath` on the volume mounted at
// `primaryMount`; blocks until done. Returns "" (recalled, or the stub has no
// ".cbvsig"), kRecallNoSpace, kRecallServerDown or kRecallFailed. The caller
// holds the share-mode lock and the files-in-use claim of the stub.
std::string RecallFile(const std::string& targetPath, const std::string& stubPath, uint64_t runId,
                       const std::string& primaryMount);

// The coordinator of one file: makes the work file, schedules downloads and
// writes for the entries of `chunkQ`, judges completion, post-processes and
// cleans up the server. Sends true on `setupDone` once the work file is made
// (false when that failed) and exactly one DoneStatus on `done`. Closes
// `chunkQ` when it ends, so no feeder stays blocked.
void ChunkDownloaderAndWriter(objstore::UUID fileId, const std::string& targetPath, const std::string& stubPath,
                              uint64_t chunkSize, uint64_t fileSize,
                              std::shared_ptr<conc::Channel<objstore::AddChunkInputT>> chunkQ, uint64_t runId,
                              conc::OneShotSender<bool> setupDone, conc::OneShotSender<DoneStatus> done);

struct WriteRecalledChunkInputT {
  objstore::UUID fileID;
  std::string fileName;  // the work file, as named in the log
  // The work file, open for writing since it was made: the chunks go to the
  // file made, whatever its name leads to by now, without a lookup each.
  std::shared_ptr<const stubpath::Fd> file;
  uint64_t chunkOffsetInd = 0;
  uint64_t chunkSize = 0;
  uint64_t fileSize = 0;
  objstore::UUID chunkID;
  objstore::ReadCloser Data;      // the downloaded bytes
  objstore::ChunkBuf ChksumBuf;   // the buffer that holds them
};

// Writes one downloaded chunk at chunkOffsetInd * chunkSize of the work file.
// The chunk must hold exactly its expected length. Replies exactly once, then
// gives the buffer back.
class WriteRecalledChunkTaskT final : public task::Task {
 public:
  WriteRecalledChunkTaskT(WriteRecalledChunkInputT arg, conc::OneShotSender<objstore::WriteChunkOutputT> rep)
      : arg(std::move(arg)), repChan(std::move(rep)) {}
  void Execute() override;
  std::string LogForm() const override;

 private:
  WriteRecalledChunkInputT arg;
  conc::OneShotSender<objstore::WriteChunkOutputT> repChan;
};

// The expected byte length of chunk `index` of a file.
using objstore::ExpectedChunkLength;

// What is at a recall's target path.
enum class TargetState : uint8_t {
  kAbsent,      // nothing
  kStubbedFile, // the file the stub stands for: a regular file of the stub's
                // size and modification time (left by an interrupted
                // migration or recall), which the recall may replace
  kOther,       // anything else: the user's data, never replaced
};
// Examines `target` against the stub; kOther is logged at error level with
// both paths.
TargetState CheckExistingTarget(const std::string& target, const std::string& stubPath);

// Finishes (errorFlag false) or undoes (errorFlag true) a recall. On success
// the recalled file is durable at the target path and the stub is gone; on
// failure the work file is gone and the stub is as it was. A file at the
// target path that is not the stub's own file (CheckExistingTarget) fails
// the recall and stays as it is.
// With `workFd` (the work file, open since it was made) the work file is
// finished through it, and renamed only while `workPath` still names it;
// otherwise it is opened by path.
errs::error PostProcess(const std::string& workPath, const std::string& stubPath, bool errorFlag, int workFd = -1);
// Copies the stub's attributes, times and bits onto the work file.
errs::error modifyFileProperties(const std::string& stubPath, const std::string& workPath);
// Deletes this process's share-mode entry for the path.
errs::error removeSmbLock(const std::string& path);

// fsync of the folder that holds `path`, and of the file `path` itself (not
// following a final link).
errs::error SyncFolderOf(const std::string& path);
errs::error SyncFile(const std::string& path);

// The ".cbvsig" attribute of `path` (not following a final link): its bytes,
// or an error (an absent attribute gives an error whose errno is ENODATA).
std::pair<std::string, errs::error> GetXattr(const std::string& path);

}  // namespace engine
