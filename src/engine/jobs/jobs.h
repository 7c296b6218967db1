// Job runs: a job worker carries one migrate, estimate or recall run from
// start to end. The runner checks the volume and its secondary, walks the
// volume (queueing one FileRequest per selected file on the shared file
// queue, or adding up an estimate), waits until the file workers have
// handled every queued file, decides the outcome from the run's StatusData
// and posts it. Posting removes the run from runningJobs and its volume from
// volumePolicies first, whatever the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/items.h"
#include "engine/core/status.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "storage/policyrules/policy.h"

namespace engine {

// ---- runners ----

// Kinds 3 and 5.
void MigrateFilesForVolumePath(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& path,
                               const policyrules::Policy& pol, const FileQueueRef& fileQ, AdditionalInfo info);
// Every other kind.
void RecallFilesForVolumePath(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& path,
                              const policyrules::Policy& pol, const FileQueueRef& fileQ, AdditionalInfo info);
// The step-table forms: the fields of the job item.
void MigrateFilesForVolumePath(JobRequest& job);
void RecallFilesForVolumePath(JobRequest& job);

// ---- completion report ----

// The endpoint, after "https://" and the policy-server address.
inline constexpr const char* kUpdateJobStatusPath = "/api/v1/policy/jobs/agent_update_job_status";

// The report body; JSON keys in this order, all always written.
struct JobRun {
  uint32_t TierID = 0;         // "tierId"
  uint64_t ID = 0;             // "id"
  uint32_t Instance = 0;       // "instance"
  std::string Status;          // "status"
  std::string ErrorDetails;    // "ErrorDetails"
  int64_t DeleteStatus = 0;    // "deletestatus"
  uint64_t EstimatedSpace = 0; // "estimatedspace"
  uint8_t EstimateForRecall = 0;  // "estimateForRecall": 0 job, 1 recall estimate, 2 migrate estimate
};
// "%v" prints the field values in braces.
gofmt::Value GoValue(const JobRun& r);
// The JSON text of the report (as the server's decoder expects it).
std::string EncodeJobRun(const JobRun& r);

// Remove the run from runningJobs and its volume from volumePolicies, then
// post the report (503/504: up to 8 posts with 1 s pauses; transport errors:
// up to 5 posts at once). Failures are only logged.
void CompleteJob(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& status,
                 const std::string& details, int64_t deleteStatus);
void CompleteJobEstimate(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& status,
                         const std::string& details, int64_t deleteStatus, uint64_t estimatedSpace, bool forRecall);
// Removes the run from runningJobs and its volume from volumePolicies, as
// posting a report does; for a run that ends without one (kind 0).
void ForgetRun(uint64_t runId);

// The pause between 503/504 retries of the report (1 s); tests replace it.
void SetReportPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

// Recall-all completion: true when no file is left under `root` other than
// the file system's own ("._YOLVAR", "_DUPLICATE_FILES", "~FYRNINFO.8-P",
// ".DS_Store"); an unreadable entry gives false.
bool AreAllFilesRecalled(const std::string& root);

// ---- the walk ----

// Walks `dir` (below `walkRoot`) depth first in byte order of names: a
// migrate run uploads each directory's metadata before its entries, selects
// files by kind and policy, asks the gate before each directory and each
// queued file, and queues a FileRequest per selected file (estimate runs add
// the logical size instead). Everything it finds wrong goes into `status`.
void walkDir(const std::string& volume, uint32_t tierId, uint64_t runId, const std::string& walkRoot,
             const std::string& counterpartRoot, const std::string& dir, const policyrules::Policy& pol,
             FileQueueT& fileQ, const WaitGroupRef& wg, const StatusRef& status, const AdditionalInfo& info,
             uint64_t& estimate);

// One directory entry as the walk sees it.
struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a symbolic link is never a directory here
};
// Lists `dir` sorted by name (bytes); for a migrate run (kind 3) also uploads
// the directory's metadata. Gives entries, error and server-failure flag.
std::tuple<std::vector<DirEntry>, errs::error, bool> dirents(uint64_t runId, uint32_t tierId, const std::string& dir,
                                                              const std::string& counterpartRoot,
                                                              const std::string& walkRoot, recallType kind,
                                                              bool skipExisting);

// A directory the walk does not enter ("._YOLVAR" under the root, an empty
// "._DUPLICATE_FILES" under the root, any path with ".DS_Store").
bool IsPathSpecialDirectoryOrDuplicateWithNoFiles(const std::string& walkRoot, const std::string& path);
// A file the walk passes over (".DS_Store", "._DS_Store", "Thumbs.db", "._Thumbs.db" anywhere).
bool IsSpecialFile(const std::string& path);

struct CriteriaResult {
  bool Matched = false;
  uint64_t LogicalSize = 0;
  errs::error Err;
};
// Selection on the "yolvar.wirrostat" record and the policy.
CriteriaResult IsPathMatchingMigrationCriteria(const policyrules::Policy& pol, const std::string& folderPath,
                                               const std::string& path, const std::string& name);
CriteriaResult IsPathMatchingRecallCriteria(const policyrules::Policy& pol, const std::string& folderPath,
                                            const std::string& path, const std::string& name);

}  // namespace engine
