// Per-file migration: the data of one selected file goes to the Quarn server
// in chunks, the chunk list is committed, the stub signature and metadata are
// written, the stub is made on the secondary volume and the primary deleted.
// Also the commit, undo and clean-up requests that finish or reverse a file's
// upload on the server.
//
// This is the only step of the agent that deletes a user's file. Its guards:
// the file is opened without following links and must be the inode that was
// checked; it must not change (size, mtime, ctime) from open to deletion; a
// short read fails the file; the primary goes only after the stub is durable.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/items.h"
#include "engine/core/status.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"

namespace engine {

// ---- chunk results ----------------------------------------------------------

inline constexpr int32_t kChunkUploaded = 0;
inline constexpr int32_t kChunkNotSent = 2;       // not built / transport retries exhausted
inline constexpr int32_t kChunkArgNotEncoded = 3; // "Vorn-Arg" not encodable
inline constexpr int32_t kChunkServerFailed = 4;  // failure status other than 400/429/503/504
inline constexpr int32_t kChunkRefused = 5;       // 400/429, or reply unreadable
inline constexpr int32_t kChunkBadReply = 6;      // reply not the expected JSON
inline constexpr int32_t kChunkUnread = 7;        // not read in full from the file: never sent

// Orders a file's chunk results by byte offset (offsets within a file are distinct).
void SortChunkArray(std::vector<ChunkInfo>& chunks);

// The largest chunk size in KiB: the recall side's buffers hold one 4 MiB chunk.
inline constexpr int64_t kMaxChunkSizeKiB = 4096;
// Refuses a chunksize flag below 1 KiB or above kMaxChunkSizeKiB; start-up calls it.
errs::error CheckChunkSizeFlag();

// ---- per-file pipeline --------------------------------------------------------

// The file step of a migrate run (worker ID, the per-file request).
void ProcessUploadWorkRequest(int workerId, WorkRequest& req);

// Tests a file before anything is sent: regular, not empty, one link, below the
// primary root, no target on the secondary, room on the secondary. Gives the
// stub's path on success. `status` may be null (the file-status check).
std::pair<std::string, errs::error> CheckFileRequest(const std::string& path, const std::string& primary,
                                                     const std::string& secondary, const struct stat& st,
                                                     StatusData* status);

struct SendFileResult {
  errs::error err;
  std::string fileId;             // the identity the server gave; empty on failure
  int32_t attr = -1;              // the attribute word read at the start; -1 on failure
  std::vector<ChunkInfo> chunks;  // uploaded chunks in offset order; empty on failure
  std::optional<uint64_t> created;  // the creation time in the record read with `attr`, when readable
};

// Uploads the file's chunks, commits them, writes the signature and uploads the
// metadata. On failure the server side has been undone.
SendFileResult SendFileData(const std::string& volName, const std::string& path, const struct stat& st,
                            int workerId, uint32_t tierId, uint64_t runId, StatusData* status,
                            const AdditionalInfo& info);

// The chunk step: reads the chunk from req.F when req.ReadChunk is set (only a
// full read is sent), uploads it, sends exactly one ChunkInfo on req.Chunks,
// gives the buffer back and marks req.Wg done.
void UploadChunk(ChunkRequest& req);

// Reads [offset, offset+len) of the open file `fd` (named `path` in errors)
// into buf; only a full read succeeds. A read that ends early means the file
// shrank: its chunk must not be uploaded.
errs::error ReadChunkFull(int fd, const std::string& path, char* buf, int64_t offset, int64_t len);

// Standard padded Base64 of the MD5 digest of `data`: a chunk's checksum as
// the server takes and lists it.
std::string MD5Base64(const char* data, size_t n);

// ---- commit, undo and clean-up requests -------------------------------------

// One entry of a commit body and of a chunk-list reply. Offset is the chunk's
// position in the file's offset order, counted from 1 (not a byte offset).
struct ChunkCommitInfo {
  std::string ChunkId;
  int64_t Offset = 0;
};
gofmt::Value GoValue(const ChunkCommitInfo& c);

// The commit results: (error, file identity). Identity "-1": server unavailable.
using CommitResult = std::pair<errs::error, std::string>;

// Database commit then search-index commit; falls back to the single commit
// when the database commit's success reply is an HTML page.
CommitResult NotifyMetaDataOnUploadFinishSplit(uint64_t jobId, const std::string& fileId,
                                               const std::vector<ChunkCommitInfo>& entries,
                                               const std::string& path, uint64_t runId);
CommitResult NotifyMetaDataOnUploadFinishForDB(uint64_t jobId, const std::string& fileId,
                                               const std::vector<ChunkCommitInfo>& entries,
                                               const std::string& path, uint64_t runId);
CommitResult NotifyMetaDataOnUploadFinish(uint64_t jobId, const std::string& fileId,
                                          const std::vector<ChunkCommitInfo>& entries, const std::string& path,
                                          uint64_t runId);
errs::error NotifyMetaDataOnUploadFinishForES(uint64_t jobId, const std::string& fileId,
                                              const std::vector<ChunkCommitInfo>& entries, const std::string& path,
                                              uint64_t runId);

// Deletes uploaded chunks at once (data server). abort is true only when the
// server answered with a failure status.
std::pair<errs::error, bool> DeleteChunks(const std::vector<ChunkInfo>& chunks, uint64_t runId);
// Deletes a committed file's record; an empty identity sends nothing.
errs::error DeleteFileMetaData(const std::string& fileId, uint64_t runId, bool metadataSent);
// A committed file's chunk list (only ChunkNo is set), in the server's order.
std::pair<errs::error, std::vector<ChunkInfo>> GetChunkInfo(const std::string& fileId);

// Reverses a file's upload by the stage it failed at: 0 commit failed (chunks),
// 1 signature/metadata failed (record, metadata not sent), 2 stub or primary
// deletion failed (record, metadata sent). Identity empty or "-1": the chunks.
errs::error Undo(int state, const std::vector<ChunkInfo>& chunks, const std::string& fileId, uint64_t runId);

// ---- pauses (tests replace them) ----------------------------------------------

struct MigratePauses {
  std::chrono::milliseconds chunkTransport{1000};  // chunk upload after a transport error
  std::chrono::milliseconds chunkBusy{2000};       // chunk upload after 503/504
  std::chrono::milliseconds commitBusy{1000};      // database / single commit after 503/504
  std::chrono::milliseconds esBusy{5000};          // search-index commit after 503/504
  std::chrono::milliseconds deleteBusy{1000};      // chunk deletion after 503/504
  std::chrono::milliseconds chunkListBusy{1000};   // chunk list after 503/504
  std::chrono::milliseconds idleWorker{10};        // no idle chunk worker
  int chunkBusyLimit = 150;  // 503/504 answers one chunk waits through (about 5 minutes)
  // When set, called in place of every wait; its result is PauseFor's.
  std::function<bool(std::chrono::milliseconds)> sleeper;
};
// The pauses in use; set them before any migration runs (tests only).
MigratePauses& Pauses();
// A pause that ends early when the agent shuts down; false when it was cut short.
bool PauseFor(std::chrono::milliseconds d);

}  // namespace engine
