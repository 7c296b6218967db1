// The run's completion report: removal from the maps, then the post.
#include <mutex>
#include <thread>

#include "engine/core/state.h"
#include "engine/jobs/jobs.h"
#include "engine/metadata/rest.h"
#include "foundation/acfg/acfg.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"

namespace engine {
namespace {

}  // namespace

// The report's JSON keys, in their order on the wire.
constexpr auto GoJsonFields(const JobRun*) {
    // Each key is bound to its member by pointer, so renaming a member leaves the wire alone,
    // while editing a key's text changes it. The spelling is uneven (tierId, ErrorDetails,
    // deletestatus) and must be kept exactly.
    return gojson::Record<JobRun>(
        "engine.JobRun", gojson::Field("tierId", &JobRun::TierID), gojson::Field("id", &JobRun::ID),
        gojson::Field("instance", &JobRun::Instance), gojson::Field("status", &JobRun::Status),
        gojson::Field("ErrorDetails", &JobRun::ErrorDetails), gojson::Field("deletestatus", &JobRun::DeleteStatus),
        gojson::Field("estimatedspace", &JobRun::EstimatedSpace),
        gojson::Field("estimateForRecall", &JobRun::EstimateForRecall));
}

namespace {

// Replies of the report are short; the body is only logged.
constexpr size_t kReplyCap = 1 << 20;
// Both limits are compared with the same attempt counter in PostReport, so they do not add up:
// after four busy replies, a transport error on the fifth attempt ends the report.
constexpr int kMaxTransportAttempts = 5;
constexpr int kMaxBusyAttempts = 8;

RetryPause g_pause;

// Returns nothing to the caller: a failed post shows in the log only. A server that stays busy
// costs up to seven one-second pauses.
void PostReport(const JobRun& run) {
  // Remove the run from the maps first, whatever the post's outcome.
  ForgetRun(run.ID);

  qlog::Infof("Updating job status with details %v", run);
  const std::string json = EncodeJobRun(run);
  const std::string url = std::string(httpsScheme) + acfg::PolicyServerAddress() + kUpdateJobStatusPath;

  for (int n = 1;; ++n) {
    if (!AgentHTTPClient() || acfg::PolicyServerAddress().empty()) {
      qlog::Errorf("Error preparing request for update job status, err = %s",
                   errs::New(AgentHTTPClient() ? "no policy server is configured"
                                               : "the agent's HTTPS client is not set up"));
      return;
    }
    AgentPostResult r = PostAgentJSON(url, json, kReplyCap, /*withContentType=*/false);
    // Tested before the general error case, because that one posts again; a reply whose body
    // cannot be read ends the report at once.
    if (r.err && r.bodyUnreadable) {
      qlog::Errorf("Failed to read response from Quarn while sending job completion for run id %d ,error: %s", run.ID,
                   r.err);
      return;
    }
    if (r.err) {
      if (n < kMaxTransportAttempts) continue;
      qlog::Errorf("Error while sending job completion for run id %d to Vorn, err = %s", run.ID, r.err);
      return;
    }
    // Statuses below 300 or above 510 end quietly. From 300 to 510 only 503 and 504 are tried
    // again; the rest, such as 404, are logged once with the body.
    if (r.status < 300 || r.status > 510) return;
    if ((r.status == 503 || r.status == 504) && n < kMaxBusyAttempts) {
      g_pause.Pause(std::chrono::seconds(1));
      continue;
    }
    qlog::Errorf("Quarn responded with error while sending job completion for run id %d, errcode: %d, err: %s", run.ID,
                 r.status, r.body);
    return;
  }
}

}  // namespace

// RunStoppedNow in the runner finds a stop request through the run's entry, so a runner has to
// make that test before it reports: reporting removes the entry here.
void ForgetRun(uint64_t runId) {
  // One lock at a time.
  jobinfo entry;
  {
    std::lock_guard lk(RunningJobsMu());
    auto it = RunningJobs().find(runId);
    if (it != RunningJobs().end()) {
      // Copied out because the erase destroys the entry, while the volume name is still needed
      // after this lock is released.
      entry = it->second;
      RunningJobs().erase(it);
    }
  }
  qlog::Infof("Deleting job from the running jobs %s", entry.volume);
  {
    std::lock_guard lk(VolumePoliciesMu());
    VolumePolicies().erase(entry.volume);
  }
}

gofmt::Value GoValue(const JobRun& r) {
  return gofmt::Value::Record(
      "engine.JobRun", {{"TierID", gofmt::Value::Uint(r.TierID, "uint32")},
                        {"ID", gofmt::Value::Uint(r.ID, "uint64")},
                        {"Instance", gofmt::Value::Uint(r.Instance, "uint32")},
                        {"Status", gofmt::Value::String(r.Status)},
                        {"ErrorDetails", gofmt::Value::String(r.ErrorDetails)},
                        {"DeleteStatus", gofmt::Value::Int(r.DeleteStatus, "int64")},
                        {"EstimatedSpace", gofmt::Value::Uint(r.EstimatedSpace, "uint64")},
                        {"EstimateForRecall", gofmt::Value::Uint(r.EstimateForRecall, "uint8")}});
}

std::string EncodeJobRun(const JobRun& r) {
  std::string out;
  (void)gojson::Marshal(r, out);  // integers and texts only: cannot fail
  return out;
}

void SetReportPauseForTest(std::function<void(std::chrono::milliseconds)> pause) {
  g_pause.Set(std::move(pause));
}

void CompleteJob(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& status,
                 const std::string& details, int64_t deleteStatus) {
  // EstimatedSpace and EstimateForRecall are 0 on a report without an estimate;
  // CompleteJobEstimate sends 1 or 2 in the latter.
  PostReport(JobRun{tierId, runId, instance, status, details, deleteStatus, 0, 0});
}

void CompleteJobEstimate(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& status,
                         const std::string& details, int64_t deleteStatus, uint64_t estimatedSpace, bool forRecall) {
  // 1 marks a recall estimate, 2 a migrate one. A migrate estimate of 4096 bytes goes out as
  // estimatedspace 4096 and estimateForRecall 2.
  PostReport(JobRun{tierId, runId, instance, status, details, deleteStatus, estimatedSpace,
                    static_cast<uint8_t>(forRecall ? 1 : 2)});
}

}  // namespace engine
