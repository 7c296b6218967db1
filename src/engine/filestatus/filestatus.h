// File status ("move on modify"): the server holds the chunks of a file that
// is back on its primary volume and asks whether the file changed since. The
// file is read in chunks and each chunk's MD5 compared with the server's list;
// an unchanged file becomes a stub again with no upload (its signature is
// written from the server's list, the stub made on the secondary volume, the
// primary deleted), a changed one is only reported as modified.
//
// Two forms:
//   - FileStatusCheck: the whole check inside the remote call, the outcome
//     is its answer;
//   - QueueFileStatusCheck + ProcessTTLRequest: the remote call registers the
//     file and queues it on TTLWorkerQ; a worker of the TTL pool runs the
//     check, reports it to the server ("/api/v1/policy/ttl/update_ttl_info")
//     and deletes the primary only after the server answered that report 200.
//     A refused report removes the stub again.
//
// This path deletes a user's only local copy on the strength of a list that
// comes over the network, so:
//   - the file is stubbed only when the list covers it exactly: offsets 1..n,
//     each once, n = ceil(size / chunk size), every hash equal; the signature
//     names the chunk identities in offset order;
//   - the file is opened without following links, must be a regular file on
//     the volume, and must not change (size, modification and change time,
//     inode, the path still naming it) from the hash to the deletion: it is
//     checked after the last read, after the signature is written and again
//     just before the primary goes; a change answers "modified" and leaves
//     the file alone;
//   - the request's folder names and file name must each name one entry
//     ("." and "..", "/" and NUL are refused) and the joined path must lie
//     below the volume's mount path;
//   - a chunk-size setting outside its range is refused before any read;
//   - in the queued form, a primary that cannot be deleted after an accepted
//     report keeps its stub beside it (logged at error level with its path).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/items.h"
#include "foundation/error.h"
#include "storage/objstore/errors.h"

namespace engine {

// ---- Volume state ------------------------------------------------------------

// The volume's last event in the volume event cache: kVolumeOffline (0x1234),
// kVolumeOnline (0x5678), or 0 when the volume never had one. Callers test
// only for kVolumeOffline. Read under the cache's reader lock.
int getVolumeStatus(const std::string& volume);

// ---- Chunk lists ---------------------------------------------------------------

// Offset -> hash; a later entry with the same offset replaces an earlier one.
std::map<int64_t, std::string> getChunkMap(const std::vector<ChunkInfoArr>& chunks);

// True when the file is unchanged: the server's list (first) and the list
// built from the file (second, offsets 1..n) have the same length, the
// server's list names every offset once and every one of them is in the
// local list with the same hash (blanks at both ends of a hash ignored).
// Chunk identities and the order of the lists do not matter.
bool compareChunks(const std::vector<ChunkInfoArr>& server, const std::vector<ChunkInfoArr>& local);

// The chunk identities in list order; the first text that is no UUID ends
// the call with its parse error and no list.
std::pair<std::vector<objstore::UUID>, errs::error> getChunkIds(const std::vector<ChunkInfoArr>& chunks);

// The list ordered by offset (stable); what the signature is written from.
std::vector<ChunkInfoArr> SortedByOffset(std::vector<ChunkInfoArr> chunks);

// ---- Paths ---------------------------------------------------------------------

// The mount path joined with each non-empty component and the name, cleaned
// lexically (repeated "/", "." and ".." resolved).
std::string getFileAbsPath(const std::string& mountPath, const std::vector<std::string>& components,
                           const std::string& name);

// getFileAbsPath for names from a request: a component may be empty (it is
// skipped) but not ".", ".." or hold "/" or NUL; the name must be one path
// component; the result must lie below the mount path. The error names the
// first offending text.
std::pair<std::string, errs::error> RequestFilePath(const std::string& mountPath,
                                                    const std::vector<std::string>& components,
                                                    const std::string& name);

// ---- The check -----------------------------------------------------------------

enum class FileStatusVerdict {
  kOffline,     // the volume is offline
  kNoMount,     // the volume has no mount path
  kBadRequest,  // the names do not make a path below the volume
  kAbsent,      // no file at the path
  kFailed,      // a later step failed; `message` says which
  kModified,    // the file differs from the server's list, or changed during the check
  kUnchanged,   // the file is a stub now (the synchronous form: and the primary is gone)
};

struct FileStatusOutcome {
  FileStatusVerdict verdict = FileStatusVerdict::kFailed;
  std::string message;    // the failure's text (empty for kModified / kUnchanged / kAbsent)
  bool modified = false;  // the answer to the server
  // Whether the server hears of this outcome as a failure.
  bool Failed() const { return verdict != FileStatusVerdict::kModified && verdict != FileStatusVerdict::kUnchanged; }
};

// The synchronous check of one file (the request's fields; Wg is not used).
// Runs in the caller's thread for as long as the file takes to read.
FileStatusOutcome FileStatusCheck(const TTLRequest& req);

// ---- The queued form -----------------------------------------------------------

// Registrations of queued or running checks, by file identity and by bare
// file name; both under one lock.
bool IsTTLRunningForThisFile(const std::string& fileId, const std::string& name);
// False when either key is registered; else registers both.
bool AddTTLRunningForThisFile(const std::string& fileId, const std::string& name);
void RemoveTTLRunningForThisFile(const std::string& fileId, const std::string& name);

enum class QueueVerdict {
  kOffline,         // the volume is offline; nothing registered
  kNoMount,         // the volume has no mount path; nothing registered
  kBadRequest,      // the names do not make a path below the volume; nothing registered
  kAlreadyRunning,  // a check of the same identity or name is registered
  kStopped,         // the queue no longer takes items (the agent stops)
  kQueued,
};

struct QueueOutcome {
  QueueVerdict verdict = QueueVerdict::kStopped;
  std::string message;  // the text of every verdict but kQueued
};

// The remote call's side: validates, registers and queues the request on
// TTLWorkerQ, waiting while the queue is full.
QueueOutcome QueueFileStatusCheck(const TTLRequest& req);

// The worker's side: runs the check and reports it; with a stub made, the
// primary is deleted only when the server answered the report 200, else the
// stub is removed again.
void goFileStatusHandlerSplit(const std::string& fileId, const std::vector<std::string>& filePath,
                              const std::string& volumeName, const std::string& name,
                              const std::vector<ChunkInfoArr>& chunkInfos);

// The TTL pool's step: goFileStatusHandlerSplit, then the registration goes.
void ProcessTTLRequest(TTLRequest& req);

// ---- Seams (tests only) --------------------------------------------------------

struct FileStatusHooks {
  // After the file was read and found unchanged, before anything is written.
  std::function<void(const std::string& path)> afterHash;
  // Queued form: after an accepted report, before the primary is deleted.
  std::function<void(const std::string& path)> beforeDelete;
};
// Replaces the hooks; empty fields do nothing.
void SetFileStatusHooksForTest(FileStatusHooks hooks);

}  // namespace engine
