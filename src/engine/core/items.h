// Queue items of the migration engine: what the RPC handlers, the runners, the
// walk and the upload step hand to the dispatcher's pools, and the job kinds.
//
// Items are values; the references inside them (a run's wait group, its status
// record, the shared file queue) are shared with the run that made them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/gofmt.h"
#include "engine/core/status.h"
#include "storage/policyrules/policy.h"

namespace engine {

// The job's kind, carried in AdditionalInfo::PolicyType.
using recallType = uint8_t;
inline constexpr recallType policyNone = 0;
inline constexpr recallType policyRecall = 1;
inline constexpr recallType policyRecallAll = 2;
inline constexpr recallType policyMigrate = 3;
inline constexpr recallType policyRecallEstimate = 4;
inline constexpr recallType policyMigrateEstimate = 5;

// Kinds 3 and 5 run the migrate runner; every other kind the recall runner.
inline bool IsMigrateKind(recallType k) { return k == policyMigrate || k == policyMigrateEstimate; }
inline bool IsEstimateKind(recallType k) { return k == policyRecallEstimate || k == policyMigrateEstimate; }

// The job's attributes, carried through every queue.
struct AdditionalInfo {
  std::string ShadowVolume;  // the Mirl shadow volume; empty for plain jobs
  std::string Primary;       // the primary volume name
  std::string Epoch;         // the Mirl epoch
  bool IsJobInProgress = false;
  recallType PolicyType = policyNone;
};
// "%v" prints {ShadowVolume Primary Epoch IsJobInProgress PolicyType}.
gofmt::Value GoValue(const AdditionalInfo& a);

using WaitGroupRef = std::shared_ptr<conc::WaitGroup>;
using StatusRef = std::shared_ptr<StatusData>;

// A job item on JobQueue, and the per-file item handed to a file worker.
struct WorkRequest {
  std::string VolName;  // per-file: the volume name; job item: empty
  uint32_t TierId = 0;
  uint64_t RunId = 0;
  uint32_t Instance = 0;  // per-file: 0
  std::string Path;       // job: the primary's mount path (or the shadow volume); per-file: the file
  policyrules::Policy Pol;  // job: the policy; per-file: empty
  WaitGroupRef Wg;          // per-file: the run's wait group, Done once per item
  StatusRef RunStatus;      // per-file: the run's outcome lists
  AdditionalInfo AuxillaryInfo;
  std::string Primary;    // per-file: primary volume
  std::string Secondary;  // per-file: secondary volume
};
gofmt::Value GoValue(const WorkRequest& w);

// One selected file of a walk, on the FileQueue shared by all runs.
struct FileRequest {
  std::string VolName;
  std::string Path;
  std::string Primary;
  std::string Secondary;
  uint32_t TierId = 0;
  uint64_t RunId = 0;
  WaitGroupRef Wg;
  StatusRef RunStatus;
  AdditionalInfo AuxillaryInfo;
};
gofmt::Value GoValue(const FileRequest& f);

using FileQueueT = conc::Channel<FileRequest>;
using FileQueueRef = std::shared_ptr<FileQueueT>;

// A job handed to a job worker; everything but FileQ comes from the job item.
struct JobRequest {
  uint32_t TierId = 0;
  uint64_t RunId = 0;
  uint32_t Instance = 0;
  std::string Path;
  policyrules::Policy Pol;
  FileQueueRef FileQ;
  AdditionalInfo AuxillaryInfo;
};
gofmt::Value GoValue(const JobRequest& j);

// The result of one chunk upload, sent by the chunk worker on the file's
// result channel. ChunkUploadStatus: 0 uploaded; 2 not built or transport
// errors outlasted the retries; 3 "Vorn-Arg" not encodable; 4 a failure
// status; 5 refused (400/429) or unreadable reply; 6 reply not the expected JSON;
// 7 the chunk could not be read in full from the file (it shrank or failed).
struct ChunkInfo {
  std::string ChunkNo;  // the server's chunk identity; empty on failure
  int64_t Offset = 0;   // byte offset in the file; 0 on failure
  int32_t ChunkUploadStatus = 0;
};
gofmt::Value GoValue(const ChunkInfo& c);

// A reusable upload buffer from UploadChunkPool().
using ChunkBufferRef = std::shared_ptr<std::vector<char>>;

// One chunk for a chunk worker. The upload step owns F (the open file) and
// keeps it open until Wg is done.
struct ChunkRequest {
  std::string File;  // the file's path
  int Id = 0;
  int F = -1;  // the open file, read with pread
  bool ReadChunk = false;  // the chunk worker reads [Offset, Offset+Chunksize) of F into BufferPtr
  int64_t Chunksize = 0;
  int64_t Offset = 0;
  uint32_t TierId = 0;
  uint64_t RunId = 0;
  WaitGroupRef Wg;  // the file's chunk wait group
  std::shared_ptr<std::mutex> Mu;
  std::shared_ptr<conc::Channel<ChunkInfo>> Chunks;  // buffered: capacity = chunk count
  ChunkBufferRef BufferPtr;
};

// One element of a file-status request's chunk list.
struct ChunkInfoArr {
  std::string ChunkID;
  int64_t Offset = 0;
  std::string Hash;
};

// One queued file-status check.
struct TTLRequest {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  std::vector<ChunkInfoArr> ChunkInfos;
  WaitGroupRef Wg;  // always empty
};
gofmt::Value GoValue(const TTLRequest& t);

// One Mirl stub to remove.
struct MirlFileRequest {
  std::string File;
  uint64_t RunID = 0;
  WaitGroupRef Wg;  // the producer's; Done by the handling step
};

// What travels on a worker's own channel.
using WorkItem = std::variant<JobRequest, WorkRequest, TTLRequest, MirlFileRequest, ChunkRequest>;
using WorkChannel = conc::Channel<WorkItem>;  // capacity 0: a hand-over
using WorkChannelRef = std::shared_ptr<WorkChannel>;
// A pool's idle queue: the work channels of its free workers.
using IdleQueue = conc::Channel<WorkChannelRef>;
using IdleQueueRef = std::shared_ptr<IdleQueue>;

}  // namespace engine
