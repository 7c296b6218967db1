// The queued form: the remote call's registration and queueing, the TTL
// worker's check and its report to the server.
#include <optional>

#include "engine/core/state.h"
#include "engine/dispatch/dispatch.h"
#include "engine/filestatus/check.h"
#include "engine/metadata/rest.h"
#include "foundation/conc/scope_guard.h"
#include "foundation/acfg/acfg.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

constexpr const char* kTTLReportPath = "/api/v1/policy/ttl/update_ttl_info";
// The reply body is not looked at; a longer one is cut off unread.
constexpr size_t kReportReplyCap = 64 << 10;

// The report of one check, JSON keys in this order.
struct FileStatusResponseSplitT {
  std::string FileId;
  std::optional<std::vector<std::string>> FilePath;  // null when the request named no folder
  std::string VolumeName;
  std::string Name;
  gojson::Json Err;  // null on success, {} on failure (the failure's text is not sent)
  bool Modified = false;
};
// The pointer is unnamed and not read; it serves to select this overload by type. A member added
// to the struct also needs a Field entry here to reach the server.
constexpr auto GoJsonFields(const FileStatusResponseSplitT*) {
  return gojson::Record<FileStatusResponseSplitT>(
      "main.FileStatusResponseSplitT", gojson::Field("fileid", &FileStatusResponseSplitT::FileId),
      gojson::Field("path", &FileStatusResponseSplitT::FilePath),
      gojson::Field("volname", &FileStatusResponseSplitT::VolumeName),
      gojson::Field("name", &FileStatusResponseSplitT::Name), gojson::Field("err", &FileStatusResponseSplitT::Err),
      gojson::Field("modified", &FileStatusResponseSplitT::Modified));
}

// Posts the report; true only when the server answered 200.
bool Report(const FileStatusResponseSplitT& report, const std::string& path) {
  std::string body;
  if (errs::error err = gojson::Marshal(report, body)) {
    qlog::Errorf("Failed to Marshal ttlResponse %s ", err);
    return false;
  }
  const std::string host = acfg::PolicyServerAddress();
  // Without a client or an address nothing is sent, and the false result counts as a refused
  // report: a stub already made is removed and the primary stays.
  if (!AgentHTTPClient() || host.empty()) {
    qlog::Errorf("Failed to create http req for update metadata journal %s ",
                 errs::New(AgentHTTPClient() ? "no policy server is configured"
                                             : "the agent's HTTPS client is not set up"));
    return false;
  }
  AgentPostResult r = PostAgentJSON(std::string(httpsScheme) + host + kTTLReportPath, body, kReportReplyCap);
  // Status 0 stands for a post that got no HTTP answer; the reason is then in r.err.
  if (r.status == 0) {
    qlog::Errorf("Failed to update ttl info to policy %s, err %v", path, r.err);
    return false;
  }
  // Other success codes count as refusals too: a 204 leaves the primary in place.
  if (r.status != 200) {
    qlog::Errorf("Failed to update ttl info to policy %d ", r.status);
    return false;
  }
  return true;
}

}  // namespace

QueueOutcome QueueFileStatusCheck(const TTLRequest& req) {
  // The volume, mount and path tests come before the registration, so their early returns have
  // nothing to undo.
  if (getVolumeStatus(req.VolumeName) == kVolumeOffline) {
    std::string msg = gofmt::Sprintf("Volume offline: %s", req.VolumeName);
    qlog::Errorf("Error doing move on modify %v", msg);
    return {QueueVerdict::kOffline, std::move(msg)};
  }
  auto [mount, merr] = vfs::GetMountPathFromVolumeName(req.VolumeName);
  if (merr) {
    qlog::Errorf("Error doing move on modify %v", merr);
    return {QueueVerdict::kNoMount, gofmt::Sprintf("Incorrect job data, %s", merr)};
  }
  // The joined path is used here just to refuse bad names early; the queued item carries the
  // request's fields, not this path.
  if (auto [path, perr] = RequestFilePath(mount, req.FilePath, req.Name); perr) {
    qlog::Errorf("Error doing move on modify %v", perr);
    return {QueueVerdict::kBadRequest, gofmt::Sprintf("Incorrect job data, %s", perr)};
  }
  // The first call is a shortcut; the add decides, since it repeats the test under the lock. If
  // two requests both pass the first call, one of them still fails the add.
  if (IsTTLRunningForThisFile(req.FileId, req.Name) || !AddTTLRunningForThisFile(req.FileId, req.Name)) {
    std::string msg = gofmt::Sprintf("Job already running for file %s", req.FileId);
    qlog::Error(msg);
    return {QueueVerdict::kAlreadyRunning, std::move(msg)};
  }
  qlog::Debug("volMntPath for move on modify: ", mount);
  // The item outlives this call, so the queue gets its own copy, without the caller's Wg.
  TTLRequest item = req;
  item.Wg = nullptr;
  // Registration has to precede the send: a worker may finish and unregister before Send returns,
  // and a later add would leave keys that nobody removes. When Send fails no worker will run, so
  // the keys are removed here, read from req because item may have been moved from.
  if (!TTLWorkerQ().Send(std::move(item))) {
    RemoveTTLRunningForThisFile(req.FileId, req.Name);
    std::string msg = gofmt::Sprintf("The agent is stopping, file %s is not checked", req.FileId);
    qlog::Error(msg);
    return {QueueVerdict::kStopped, std::move(msg)};
  }
  return {QueueVerdict::kQueued, ""};
}

void goFileStatusHandlerSplit(const std::string& fileId, const std::vector<std::string>& filePath,
                              const std::string& volumeName, const std::string& name,
                              const std::vector<ChunkInfoArr>& chunkInfos) {
  TTLRequest req;
  req.FileId = fileId;
  req.FilePath = filePath;
  req.VolumeName = volumeName;
  req.Name = name;
  req.ChunkInfos = chunkInfos;
  // The check keeps a reference to req, so req must be declared first and stay alive until the
  // check is destroyed.
  filestatus_detail::FileCheck check(req, filestatus_detail::Form::kQueued);
  const FileStatusOutcome out = check.Run();

  FileStatusResponseSplitT report;
  report.FileId = fileId;
  // Left unset for an empty list, so the JSON carries null rather than an empty array.
  if (!filePath.empty()) report.FilePath = filePath;
  report.VolumeName = volumeName;
  report.Name = name;
  // A modified file is a valid answer, not a failure: kModified sends null here, while kAbsent or
  // kOffline sends an empty object.
  report.Err = out.Failed() ? gojson::Json::object() : gojson::Json(nullptr);
  report.Modified = out.modified;
  // Every outcome that Run returns is reported, failures included. The second argument is just log
  // text, with the bare name standing in when the check ended before the path was known.
  const bool accepted = Report(report, check.Path().empty() ? name : check.Path());
  // This must follow the report, since its answer decides between deleting the primary and
  // removing the stub. With no stub made, an accepted report deletes nothing.
  check.Finish(accepted);
}

void ProcessTTLRequest(TTLRequest& req) {
  // Whatever the outcome (a throw included), the file can be asked about again.
  conc::ScopeGuard unregister([&] { RemoveTTLRunningForThisFile(req.FileId, req.Name); });
  // The check is destroyed inside this call, so the file is released before the guard drops the
  // registration. The guard reads req on exit, so FileId and Name must not change until then.
  goFileStatusHandlerSplit(req.FileId, req.FilePath, req.VolumeName, req.Name, req.ChunkInfos);
}

}  // namespace engine
