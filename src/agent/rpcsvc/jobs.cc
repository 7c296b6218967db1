// Job methods of the service: start, stop and query runs, queue a collector
// walk, remove the tier attributes of a volume. They only record and queue
// work; the dispatcher's pools run it.
#include <strings.h>

#include <map>
#include <optional>
#include <string>

#include "agent/rpcsvc/internal.h"
#include "agent/rpcsvc/service.h"
#include "engine/core/state.h"
#include "engine/dispatch/dispatch.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Turns job requests into entries of two shared engine maps and into work on the job queue. A run
// is checked, recorded in the running jobs and the volume policies under both locks, and then
// sent; a failed send takes those records back. Stopping and querying touch the running jobs
// alone, so a stop is a status change that a later start of the same policy no longer counts as a
// conflict. The collector path skips the maps and only queues a path.
constexpr const char* kMasterPolicy = "___MASTER_POLICY___";
constexpr const char* kRunning = "running";
constexpr const char* kStopped = "stopped";

// JSON of RunStatusHandler's answer.
struct RunData {
  uint64_t RunID = 0;
  std::string Status;
  static constexpr auto GoJsonFields() {
    return gojson::Record<RunData>("main.RunData", gojson::Field("runId", &RunData::RunID),
                                   gojson::Field("status", &RunData::Status));
  }
};

gofmt::Value JobValue(const Vorn2AgentJob& j) {
  using gofmt::Value;
  return Value::Record(
      "main.Vorn2AgentJob",
      {{"RunID", Value::Uint(j.RunID, "uint64")},
       {"Instance", Value::Uint(j.Instance, "uint32")},
       {"TierId", Value::Uint(j.TierId, "uint32")},
       {"PrimaryVolume", Value::String(j.PrimaryVolume)},
       {"Policy", Value::Record("main.Vorn2AgentPolicy", {{"Name", Value::String(j.Policy.Name)},
                                                          {"Version", Value::Uint(j.Policy.Version, "uint16")},
                                                          {"RuleGroup", Value::String(j.Policy.RuleGroup)}})},
       {"PolicyType", Value::Uint(j.PolicyType, "uint8")},
       {"ShadowVolume", Value::String(j.ShadowVolume)},
       {"Epoch", Value::String(j.Epoch)}});
}

// The job kind the server asks for.
engine::recallType KindOf(const Vorn2AgentJob& job) {
  // The master policy recalls everything whatever PolicyType says, but only without a shadow
  // volume. With one, the same policy name falls through to the switch, so PolicyType 0 gives
  // policyMigrate.
  if (job.Policy.Name == kMasterPolicy && job.ShadowVolume.empty()) {
    qlog::Infof("Running job with policy recall set to %u", engine::policyRecallAll);
    return engine::policyRecallAll;
  }
  engine::recallType kind = engine::policyNone;
  switch (job.PolicyType) {
    case 0: kind = engine::policyMigrate; break;
    case 1: kind = engine::policyRecall; break;
    case 2: kind = engine::policyMigrateEstimate; break;
    case 3: kind = engine::policyRecallEstimate; break;
    // A value above 3, such as 7, does not refuse the job: it is queued with policyNone.
    default: kind = engine::policyNone; break;
  }
  qlog::Infof("Running job with policy type set to %u", kind);
  return kind;
}

// A shadow volume becomes the walk's root: accept it only when it is the
// mount path of a mounted Trelm volume other than the job's primary volume.
bool ShadowVolumeAccepted(const Vorn2AgentJob& job) {
  std::map<std::string, std::string> volumes;
  if (auto [err, text] = vfs::InitVolumeMap(volumes); err) {
    qlog::Errorf("Cannot check shadow volume %q of run %d: %v", job.ShadowVolume, job.RunID, err);
    return false;
  }
  for (const auto& [name, mountPath] : volumes) {
    // Paths must match exactly, so a trailing slash is enough to refuse the run; the volume names
    // below are compared without regard to case.
    if (mountPath != job.ShadowVolume) continue;
    if (::strcasecmp(name.c_str(), job.PrimaryVolume.c_str()) == 0) break;  // the primary itself
    return true;
  }
  qlog::Errorf("Refusing run %d: shadow volume %q is not the mount path of a mounted Trelm volume other than %s",
               job.RunID, job.ShadowVolume, job.PrimaryVolume);
  return false;
}

// The argument only shapes the log line. The preset with this code, an empty message and status
// 500 has to stay in the table, since a missing key aborts.
RPCResp ShuttingDown(const char* what) {
  qlog::Errorf("Agent is shutting down, %s refused", what);
  return PresetReplyAtUse("ErrAgentFailedRequest", 500, "Agent is shutting down");
}

}  // namespace

// The checks come first and write nothing, so a refusal before the locked block leaves no trace in
// the maps. On success the reply is left as it came in.
errs::error RunPolicyHandler(const Vorn2AgentJob& job, RPCResp* reply) {
  if (engine::ShutdownChannel().IsClosed()) {
    *reply = ShuttingDown("job");
    return nullptr;
  }

  std::string path;
  policyrules::Policy policy;
  if (job.ShadowVolume.empty()) {
    auto [mountPath, err] = vfs::GetMountPathFromVolumeName(job.PrimaryVolume);
    if (err) {
      qlog::Debugf("Error while fetching volume name, Primary Volume : %s, err: %v", job.PrimaryVolume, err);
      *reply = PresetReply("ErrUplAgentIncorrectJobData", "Incorrect job data", 400);
      return nullptr;
    }
    path = mountPath;
    if (errs::error perr = policy.UnmarshalJSON(job.Policy.RuleGroup)) {
      qlog::Errorf("Invalid rules of policy %s for run %d: %v", job.Policy.Name, job.RunID, perr);
      *reply = PresetReply("ErrUplAgentIncorrectPolicyData", "Incorrect policy data", 400);
      return nullptr;
    }
  } else {
    // The rules of a shadow job are not decoded: policy keeps its default state and RuleGroup is
    // ignored.
    if (!ShadowVolumeAccepted(job)) {
      *reply = PresetReply("ErrUplAgentIncorrectJobData", "Incorrect job data", 400);
      return nullptr;
    }
    path = job.ShadowVolume;
  }
  const engine::recallType kind = KindOf(job);

  engine::WorkRequest work;
  work.TierId = job.TierId;
  work.RunId = job.RunID;
  work.Instance = job.Instance;
  work.Path = path;
  work.Pol = policy;
  work.AuxillaryInfo = engine::AdditionalInfo{job.ShadowVolume, job.PrimaryVolume, job.Epoch, false, kind};

  // Test and record under both locks, so that two calls for the same volume
  // and policy cannot both pass. Lock order: runningJobs, then volumePolicies.
  std::optional<std::string> previousPolicy;  // what volumePolicies held, to restore on a failed send
  {
    std::lock_guard jobsLock(engine::RunningJobsMu());
    std::lock_guard policiesLock(engine::VolumePoliciesMu());
    auto& policies = engine::VolumePolicies();
    auto& running = engine::RunningJobs();
    qlog::Errorf("The map is %v", policies);
    auto rec = policies.find(job.PrimaryVolume);
    if (rec != policies.end()) previousPolicy = rec->second;
    const std::string recorded = previousPolicy.value_or("");

    // Every running entry counts, not only the last policy recorded for the
    // volume: a run of the same policy may be running while another policy
    // was started after it.
    for (const auto& [id, entry] : running) {
      // Say run 1 of policy A is running and run 2 of B started later, so the volume's record says
      // B. A new run of A is still refused, because the scan finds run 1.
      if (entry.volume == job.PrimaryVolume && entry.status == kRunning && entry.policy == job.Policy.Name) {
        qlog::Errorf("Job already running on agent %v, Discarding", JobValue(job));
        *reply = PresetReply("ErrUplAgentIncorrectJobData", "Job already running on agent.", 400);
        return nullptr;
      }
    }
    // The record can already name this policy when an earlier run of it has stopped. Only the log
    // differs then; the run is recorded and queued like a new one.
    if (recorded == job.Policy.Name) {
      qlog::Infof("Restarting paused job on %s work %v mirl %v policy name %s", path, work, work.AuxillaryInfo,
                  job.Policy.Name);
    } else {
      policies[job.PrimaryVolume] = job.Policy.Name;
    }
    running[job.RunID] = engine::jobinfo{job.RunID, job.Instance, kRunning, job.PrimaryVolume, job.Policy.Name};
  }

  qlog::Infof("Running job on %s work %v mirl %v policy name %s", path, work, work.AuxillaryInfo, job.Policy.Name);
  qlog::Infof("Running job with policy recall set to %u", kind);
  // Sent after the locks are released, because Send can wait and the stop and status calls need
  // the running jobs lock meanwhile. The entry already stands, so a second call for the same
  // policy is refused during the wait.
  if (!engine::JobQueue().Send(std::move(work))) {
    // The queue closed (shutdown) while this call waited: take the records back.
    {
      std::lock_guard jobsLock(engine::RunningJobsMu());
      std::lock_guard policiesLock(engine::VolumePoliciesMu());
      auto& running = engine::RunningJobs();
      // The locks were free during the wait, so only what is still this call's is taken back: an
      // entry stopped meanwhile, or of another instance, stays.
      if (auto it = running.find(job.RunID); it != running.end() && it->second.status == kRunning &&
                                              it->second.instance == job.Instance)
        running.erase(it);
      auto& policies = engine::VolumePolicies();
      // With A recorded before and this job setting B, the record returns to A; with none before,
      // it is erased. If another call has since written C, that stays.
      if (auto it = policies.find(job.PrimaryVolume); it != policies.end() && it->second == job.Policy.Name) {
        if (previousPolicy)
          it->second = *previousPolicy;
        else
          policies.erase(it);
      }
    }
    *reply = ShuttingDown("job");
  }
  return nullptr;
}

errs::error StopRunHandler(const StopInfo& info, bool* reply) {
  {
    std::lock_guard lock(engine::RunningJobsMu());
    // The new status lets the same policy start on the volume again. The volume policies keep the
    // name, and the subscript adds an entry when the run ID has none.
    engine::RunningJobs()[info.RunID].status = kStopped;
  }
  *reply = true;
  return nullptr;
}

errs::error RunStatusHandler(const RunInfo& info, RPCResp* reply) {
  engine::jobinfo entry;
  {
    std::lock_guard lock(engine::RunningJobsMu());
    auto& running = engine::RunningJobs();
    if (auto it = running.find(info.RunID); it != running.end()) entry = it->second;
  }
  RunData data{info.RunID, "unknown"};
  // Both numbers must match: with run 7 recorded as instance 2, a query for run 7, instance 3
  // answers runId 7 with status unknown.
  if (entry.instance == info.Instance && entry.runid == info.RunID) {
    qlog::Infof("Job status of run id %u is %v", info.RunID, entry.status);
    data.Status = entry.status;
  }
  std::string json;
  if (errs::error err = gojson::Marshal(data, json)) {
    reply->Err = true;
    reply->HttpRespCode = 500;
    return nullptr;
  }
  reply->Err = false;
  reply->HttpRespCode = 200;
  reply->JsonBytes.assign(json.begin(), json.end());
  return nullptr;
}

errs::error Collector(const std::string& path, RPCResp* reply) {
  if (path.empty()) {
    *reply = PresetReply("", "Internal Server Error", 400);
    return nullptr;
  }
  if (engine::ShutdownChannel().IsClosed()) {
    *reply = ShuttingDown("collector work");
    return nullptr;
  }
  // No run is recorded here, so a failed send has nothing to take back.
  engine::WorkRequest work;
  work.Path = path;
  if (!engine::JobQueue().Send(std::move(work))) {
    *reply = ShuttingDown("collector work");
    return nullptr;
  }
  qlog::Debugf("Work request queued");
  return nullptr;
}

errs::error CBVAttributeRemoveHandler(const CBVRemove& req, bool* reply) {
  // The hook returns no result, so the reply carries none: it is false after each call.
  Hooks().removeCBVAttributesForDelete(req.Volume);
  *reply = false;
  return nullptr;
}

}  // namespace agent
