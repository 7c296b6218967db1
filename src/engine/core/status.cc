/*
 * Records how a run went wrong and decides whether it may go on. The Mark functions append an
 * entry to the run's StatusData and log it, and the small checks read that record, the
 * running-jobs map or the volume events. IsJobValid combines them and may itself add a failed
 * entry. Each check releases its lock before the next step, which matters because Mu is not
 * recursive.
 */
#include "engine/core/status.h"

#include "engine/core/state.h"
#include "foundation/qlog.h"

namespace engine {
namespace {

void Append(StatusData& s, const char* status, std::string_view msg) {
  std::lock_guard lk(s.Mu);
  // Both lists grow under one lock, so a status and its message keep the same index.
  s.Status.emplace_back(status);
  s.StatusString.emplace_back(msg);
}

// Some entry equals `status`; when so, the run's messages are logged.
bool Has(StatusData& s, std::string_view status) {
  std::lock_guard lk(s.Mu);
  for (const auto& st : s.Status) {
    if (st == status) {
      // Logged with Mu still held, so no other thread can append while the messages are read.
      qlog::Info(s.StatusString);
      return true;
    }
  }
  return false;
}

}  // namespace

void MarkStatusAsFailed(StatusData& s, std::string_view msg) {
  Append(s, "failed", msg);
  qlog::Errorf("Marking job as failed with error %s\n", msg);
}
void MarkStatusAsPaused(StatusData& s, std::string_view msg) {
  Append(s, "paused", msg);
  qlog::Errorf("Marking job as paused with error %s\n", msg);
}
void MarkStatusAsCompletedWithErrors(StatusData& s, std::string_view msg) {
  Append(s, "completed with errors", msg);
  qlog::Errorf("Marking job as  completed with error %s\n", msg);
}

bool IsJobAlreadyAborted(StatusData& s) { return Has(s, "failed"); }
bool IsJobPaused(StatusData& s) { return Has(s, "paused"); }

bool IsJobStopped(uint64_t runId) {
  std::lock_guard lk(RunningJobsMu());
  auto it = RunningJobs().find(runId);
  return it != RunningJobs().end() && it->second.status == "stopped";
}

bool IsVolumeOffline(const std::string& volume) {
  auto code = GetVolumeEvent(volume);
  if (code && *code == kVolumeOffline) {
    qlog::Infof("Volume %s is offline.", volume);
    return true;
  }
  return false;
}

// The aborted check comes first so that one cause is not recorded again by later calls: a stopped
// run gets a failed entry with "stopped" on one call, and the next call returns at this check.
bool IsJobValid(const std::string& volume, uint64_t runId, StatusData& s) {
  if (IsJobAlreadyAborted(s)) {
    qlog::Errorf("RunId %d has failed since job already aborted\n", runId);
    return false;
  }
  if (IsVolumeOffline(volume)) {
    qlog::Errorf("Volume offline detected , ending directory traversal for volume %s\n", volume);
    MarkStatusAsFailed(s, "volume offline");
    return false;
  }
  if (IsJobStopped(runId)) {
    qlog::Infof("RunId %d is asked to be stopped\n", runId);
    MarkStatusAsFailed(s, "stopped");
    return false;
  }
  if (IsJobPaused(s)) {
    qlog::Errorf("RunId %d is paused\n", runId);
    return false;
  }
  return true;
}

}  // namespace engine
