// The two runners: checks before the walk, the walk, the wait for the file
// workers, and the outcome.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/state.h"
#include "engine/epoch/epoch.h"
#include "engine/jobs/jobs.h"
#include "engine/stub/paths.h"
#include "foundation/qlog.h"
#include "platform/native.h"
#include "platform/syserr.h"
#include "storage/manage/volume_info.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

// The first deciding entry of the status record, if any.
struct Decision {
  bool any = false;
  std::string status, message;
};
Decision Decide(StatusData& s) {
  std::lock_guard lk(s.Mu);
  for (size_t i = 0; i < s.Status.size(); ++i) {
    const std::string& st = s.Status[i];
    if (st == "completed with errors" || st == "failed" || st == "paused") {
      return {true, st, i < s.StatusString.size() ? s.StatusString[i] : std::string()};
    }
  }
  return {};
}

bool VolumeOfflineNow(const std::string& volume) { return GetVolumeEvent(volume) == kVolumeOffline; }

bool RunStoppedNow(uint64_t runId) {
  std::lock_guard lk(RunningJobsMu());
  auto it = RunningJobs().find(runId);
  return it != RunningJobs().end() && it->second.status == "stopped";
}

// The secondary volume's name: the map's entry, else the tier marker's
// (stored even when empty, so that an empty entry reads the marker again).
std::string SecondaryName(const std::string& volume, bool isMirl, bool logMarkerError) {
  if (std::optional<std::string> s = GetSecondaryVolume(volume)) return *s;
  auto [name, err] = vfs::GetSecondaryName(volume, isMirl);
  if (err && logMarkerError) qlog::Error("Error while getting secondary volume name ", err);
  SetSecondaryVolume(volume, name);
  return name;
}

// The mount path of the secondary; an empty name has none.
std::pair<std::string, errs::error> SecondaryMount(const std::string& secondary) {
  if (secondary.empty()) return {"", errs::New("no secondary volume is known")};
  return vfs::GetMountPathFromVolumeName(secondary);
}

struct RunIds {
  uint32_t tierId;
  uint64_t runId;
  uint32_t instance;
  const std::string& path;
  void Fail(const std::string& details) const { CompleteJob(tierId, runId, instance, "failed", details, 0); }
};

// Reads the volume's state; false (with the report sent) when not mounted.
bool CheckMounted(const RunIds& ids, const std::string& volume, const char* stateFormat) {
  manage::VolumeInfoT vi;
  (void)manage::GetVolumeInfo(qlog::kOpListVol, volume, &vi);
  qlog::Infof(stateFormat, vi.VolumeState);
  if (vi.VolumeState != "mounted") {
    qlog::Errorf("Volume is not mounted, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s",
                 ids.tierId, ids.instance, ids.runId, ids.path);
    ids.Fail("volume offline");
    return false;
  }
  return true;
}

// The secondary's mount path; empty (with the report sent) when it has none.
std::optional<std::string> CheckSecondaryMount(const RunIds& ids, const std::string& secondary) {
  auto [mount, err] = SecondaryMount(secondary);
  if (err) {
    qlog::Errorf("Could not get volume path for job. Aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 ids.tierId, ids.instance, ids.runId, ids.path);
    qlog::Errorf("Error is %v", err);
    ids.Fail("volume offline");
    return std::nullopt;
  }
  return mount;
}

bool CheckTrelm(const RunIds& ids, const std::string& path) {
  if (platform::CheckIfTrelmFileSystemPath(path.c_str()) == -1) {
    qlog::Errorf(
        "The secondary volume is not mounted or not an Trelm volume, can not migrate data, aborting job. JobId %d, "
        "instance %d, runId %d, volume mount path %s",
        ids.tierId, ids.instance, ids.runId, ids.path);
    ids.Fail("not a valid trelm volume");
    return false;
  }
  return true;
}

// Whether the file at `path` (full path) counts as left on the secondary.
bool CountsAsLeft(std::string_view path) {
  for (std::string_view t : {"._YOLVAR", "_DUPLICATE_FILES", "~FYRNINFO.8-P", ".DS_Store"}) {
    if (path.find(t) != std::string_view::npos) return false;
  }
  return true;
}

// Walks `path` (lstat'ed as `st`) without following links; counts the
// files left. The first error stops the walk.
errs::error CountLeft(const std::string& path, const struct stat& st, uint64_t& count) {
  if (!S_ISDIR(st.st_mode)) {
    if (CountsAsLeft(path)) ++count;
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errs::New("open " + path + ": " + platform::Errno(errno).Error());
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return errs::New("readdirent " + path + ": " + platform::Errno(err).Error());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string child = path + (path.back() == '/' ? "" : "/") + n;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return errs::New("lstat " + child + ": " + platform::Errno(errno).Error());
    if (errs::error e = CountLeft(child, cst, count)) return e;
  }
  return {};
}

// The runners' outcome lines: "<runner>: <what> %s, jobId %d, instance %d,
// runId %d, volume mount path %s" with the volume, tier id, instance, run id
// and path.
struct RunLog {
  const char* runner;
  const std::string& volume;
  uint32_t tierId;
  uint32_t instance;
  uint64_t runId;
  const std::string& path;

  std::string Format(std::string_view what) const {
    return std::string(runner) + ": " + std::string(what) + " %s, jobId %d, instance %d, runId %d, volume mount path %s";
  }
  void Info(std::string_view what) const { qlog::Infof(Format(what), volume, tierId, instance, runId, path); }
  void Error(std::string_view what) const { qlog::Errorf(Format(what), volume, tierId, instance, runId, path); }
  RunLog As(const char* other) const { return RunLog{other, volume, tierId, instance, runId, path}; }
  void Report(const char* status, const std::string& details) const {
    CompleteJob(tierId, runId, instance, status, details, 0);
  }
};

// The volume-offline test, then the stop test; the first that holds is
// logged and reported.
bool ReportedOfflineOrStopped(const RunLog& l) {
  if (VolumeOfflineNow(l.volume)) {
    l.Error("Job failed as volume is offline; volume");
    l.Info("Detected volume offline during run - volume");
    l.Report("failed", "volume offline");
    return true;
  }
  if (RunStoppedNow(l.runId)) {
    l.Info("Job was asked to stop : volume");
    l.Info("Run stopped - volume");
    l.Report("stopped", "stopped");
    return true;
  }
  return false;
}

}  // namespace

bool AreAllFilesRecalled(const std::string& root) {
  qlog::Infof("Recall: Checking for completion %s", root);
  uint64_t count = 0;
  struct stat st;
  errs::error err;
  if (::lstat(root.c_str(), &st) != 0) {
    err = errs::New("lstat " + root + ": " + platform::Errno(errno).Error());
  } else {
    err = CountLeft(root, st, count);
  }
  if (err) {
    qlog::Errorf("Recall: Cannot determine if volume %s has demigrated %v", root, err);
    return false;
  }
  qlog::Infof("Recall: %d Files not recalled on volume %s", count, root);
  return count == 0;
}

void MigrateFilesForVolumePath(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& path,
                               const policyrules::Policy& pol, const FileQueueRef& fileQ, AdditionalInfo info) {
  const RunIds ids{tierId, runId, instance, path};
  auto wg = std::make_shared<conc::WaitGroup>();
  uint64_t estimate = 0;

  const bool isMirl = !info.ShadowVolume.empty();
  // The shadow volume path comes as the server sent it; the walk compares
  // paths below it by their text, so it works on the clean form.
  if (isMirl) info.ShadowVolume = stubpath::Clean(info.ShadowVolume);
  const std::string root = stubpath::Clean(path);
  // The walk root must be a volume's mount point: a plain job's names the
  // volume; a Mirl job's (its shadow volume) is only checked for being one,
  // so that no path the server names outside the volumes is walked (and its
  // files migrated and deleted).
  auto [name, err] = vfs::GetBareVolumeFromMountPath(isMirl ? root : path);
  if (err) {
    qlog::Errorf(
        "Could not find the tier information, can not migrate data. JobId %d, instance %d, runId %d, volume mount path "
        "%s with error %v",
        tierId, instance, runId, path, err);
    ids.Fail("volume offline");
    return;
  }
  const std::string volume = isMirl ? info.Primary : name;
  if (volume.empty()) {
    qlog::Errorf(
        "MigrateFileForVolumePath: Volume name is empty in job, aborting job. jobId %d, instance %d, runId %d, volume "
        "mount path %s",
        tierId, instance, runId, path);
    ids.Fail("volume offline");
    return;
  }
  if (!CheckMounted(ids, volume, "Volume state is %s")) return;

  auto status = std::make_shared<StatusData>();
  qlog::Infof("Starting file migration : %v, %v, %v, %s", tierId, instance, runId, path);
  qlog::Infof("Mirl info is %v", info);

  const std::string secondary = SecondaryName(volume, isMirl, /*logMarkerError=*/false);
  if (isMirl && !info.Epoch.empty()) info.IsJobInProgress = true;
  std::optional<std::string> secMount = CheckSecondaryMount(ids, secondary);
  if (!secMount) return;
  const std::string counterpart = *secMount + "/";
  if (!CheckTrelm(ids, counterpart)) return;

  qlog::Infof(
      "MigrateFileForVolumePath: Starting directory traversal for volume name %s, jobId %d, instance %d, runId %d, "
      "volume mount path %s",
      volume, tierId, instance, runId, path);

  if (isMirl && info.Epoch.empty()) {
    auto [epoch, err] = StartEpoch(info.ShadowVolume);
    if (err) {
      qlog::Errorf(
          "Could not start file event for the mirl volume. Aborting job with error %v. JobId %d, instance %d, runId "
          "%d, volume mount path %s",
          err, tierId, instance, runId, path);
      ids.Fail("failed");
      return;
    }
    info.Epoch = epoch;
    StartManageEpoch(info.ShadowVolume, epoch);
    UpdateMirlData(std::to_string(tierId), info);
  }

  walkDir(volume, tierId, runId, root, counterpart, root, pol, *fileQ, wg, status, info, estimate);
  wg->Wait();

  const Decision d = Decide(*status);
  const RunLog l{"MigrateFileForVolumePath", volume, tierId, instance, runId, path};
  if (!d.any) {
    l.Info("successfully completed run - volume");
    if (info.PolicyType == policyMigrateEstimate) {
      CompleteJobEstimate(tierId, runId, instance, "completed", "", 0, estimate, false);
    } else {
      l.Report("completed", "");
    }
    return;
  }
  if (d.status == "completed with errors") {
    l.Report("completed with errors", d.message);
    return;
  }
  if (ReportedOfflineOrStopped(l)) return;
  if (d.status == "paused") {
    l.Error("Run paused - volume");
    l.Report("paused", "quarn server failed to respond");
    return;
  }
  l.Error("Run failed - volume");
  l.Report("failed", d.message);
}

void RecallFilesForVolumePath(uint32_t tierId, uint64_t runId, uint32_t instance, const std::string& path,
                              const policyrules::Policy& pol, const FileQueueRef& fileQ, AdditionalInfo info) {
  const RunIds ids{tierId, runId, instance, path};
  auto wg = std::make_shared<conc::WaitGroup>();
  uint64_t estimate = 0;

  auto [volume, verr] = vfs::GetBareVolumeFromMountPath(path);
  if (verr) {
    qlog::Errorf(
        "Could not find the tier information with error %v, can not recall data. JobId %d, instance %d, runId %d, "
        "volume mount path %s",
        verr, tierId, instance, runId, path);
    ids.Fail("volume offline");
    return;
  }
  if (volume.empty()) {
    qlog::Errorf(
        "RecallFilesForVolumePath: Failed to find volume name from job, aborting job. jobId %d, instance %d, runId "
        "%d, volume mount path %s",
        tierId, instance, runId, path);
    ids.Fail("volume offline");
    return;
  }
  if (!CheckMounted(ids, volume, "volume state is %s")) return;

  auto status = std::make_shared<StatusData>();
  const std::string secondary = SecondaryName(volume, /*isMirl=*/false, /*logMarkerError=*/true);
  std::optional<std::string> secMount = CheckSecondaryMount(ids, secondary);
  if (!secMount) return;
  if (!CheckTrelm(ids, *secMount)) return;

  qlog::Infof("Recall: Starting directory traversal for volume bare name %s, sec vol naem %s, vol full path %s, sec "
              "vol path %s",
              volume, secondary, path, *secMount);

  walkDir(secondary, tierId, runId, *secMount, path, *secMount, pol, *fileQ, wg, status, info, estimate);
  wg->Wait();

  const Decision d = Decide(*status);
  const RunLog l{"RecallFilesForVolumePath", volume, tierId, instance, runId, path};
  if (ReportedOfflineOrStopped(l)) return;
  if (d.any && d.status == "paused") {
    l.Error("Run paused - volume");
    l.Report("paused", "quarn server failed to respond");
    return;
  }
  if (d.any && d.status == "failed") {
    l.Error("Run failed - volume");
    l.Report("failed", d.message);
    return;
  }
  l.Info("successfully completed run - volume");
  switch (info.PolicyType) {
    case policyRecallAll:
      CompleteJob(tierId, runId, instance, "completed", "", AreAllFilesRecalled(*secMount) ? 1 : 2);
      return;
    case policyRecall:
      l.As("RecallFileForVolumePath").Info("successfully completed run - volume");
      if (d.any && d.status == "completed with errors") {
        l.Report("completed with errors", d.message);
      } else {
        l.Report("completed", "");
      }
      return;
    case policyRecallEstimate:
      l.As("EstimateRecallFileForVolumePath").Info("successfully completed run - volume");
      CompleteJobEstimate(tierId, runId, instance, "completed", "", 0, estimate, true);
      return;
    default:
      // Kind 0 sends no report, but its run is over: without this a later
      // start of the policy on the volume would be refused as running.
      ForgetRun(runId);
      return;
  }
}

void MigrateFilesForVolumePath(JobRequest& job) {
  MigrateFilesForVolumePath(job.TierId, job.RunId, job.Instance, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
}

void RecallFilesForVolumePath(JobRequest& job) {
  RecallFilesForVolumePath(job.TierId, job.RunId, job.Instance, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
}

}  // namespace engine
