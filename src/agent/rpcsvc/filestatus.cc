// FileStatusHandler and FileStatusHandlerSplit: the server's "move on
// modify" questions, answered by engine/filestatus.
#include "agent/rpcsvc/service.h"
#include "engine/filestatus/filestatus.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"

namespace agent {
namespace {

// {"modified":true|false}, the JSON of a successful synchronous answer.
struct FileStatusResponseT {
  bool Modified = false;
};
// A free function found through its pointer argument's namespace; the pointer only selects the
// type and is never read.
constexpr auto GoJsonFields(const FileStatusResponseT*) {
  return gojson::Record<FileStatusResponseT>("main.FileStatusResponseT",
                                             gojson::Field("modified", &FileStatusResponseT::Modified));
}

// Both handlers build their engine request here, so the synchronous and the queued check see the
// same input. Fields not copied keep their defaults.
engine::TTLRequest Item(const FileStatusRequestT& req) {
  engine::TTLRequest t;
  t.FileId = req.FileId;
  t.FilePath = req.FilePath;
  t.VolumeName = req.VolumeName;
  t.Name = req.Name;
  t.ChunkInfos = req.ChunkInfos;
  return t;
}

// A success reply carrying `v` as JSON; the marshalling preset when it cannot be encoded.
template <class T>
RPCResp JSONReply(const T& v) {
  // An encoding failure becomes a 500 reply, so the caller can assign the result without checking
  // an error.
  std::string json;
  if (errs::error err = gojson::Marshal(v, json)) {
    std::string msg = gofmt::Sprintf("JSON marshalling error: %v", err);
    qlog::Error(msg);
    return PresetReplyAtUse("ErrUplAgentJsonMarshalError", 500, std::move(msg));
  }
  RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes = gob::Bytes(json.begin(), json.end());
  return r;
}

}  // namespace

// The verdict travels in the reply and the returned error is always null, even for a failed check.
// For example, kNoMount gives status 400 with the engine's message.
errs::error FileStatusHandler(const FileStatusRequestT& req, RPCResp* reply) {
  using V = engine::FileStatusVerdict;
  const engine::FileStatusOutcome out = engine::FileStatusCheck(Item(req));
  switch (out.verdict) {
    case V::kOffline:
      *reply = PresetReplyAtUse("ErrAgentFailedRequest", 400, out.message);
      break;
    case V::kNoMount:
    case V::kBadRequest:
      *reply = PresetReplyAtUse("ErrUplAgentIncorrectJobData", 400, out.message);
      break;
    case V::kFailed:
      *reply = PresetReplyAtUse("ErrAgentFailedRequest", 500, out.message);
      break;
    // These three verdicts are all successes with status 200; only out.modified tells them apart
    // for the server, as in {"modified":true}.
    case V::kAbsent:
    case V::kModified:
    case V::kUnchanged:
      *reply = JSONReply(FileStatusResponseT{out.modified});
      break;
  }
  return nullptr;
}

// Queues the check instead of waiting for its result, so a 200 here says nothing about whether the
// file was modified.
errs::error FileStatusHandlerSplit(const FileStatusRequestT& req, RPCResp* reply) {
  using V = engine::QueueVerdict;
  const engine::QueueOutcome out = engine::QueueFileStatusCheck(Item(req));
  switch (out.verdict) {
    case V::kOffline:
    case V::kStopped:
      *reply = PresetReplyAtUse("ErrAgentFailedRequest", 400, out.message);
      break;
    case V::kNoMount:
    case V::kBadRequest:
      *reply = PresetReplyAtUse("ErrUplAgentIncorrectJobData", 400, out.message);
      break;
    // Still a 200, but the body is the engine's message encoded as a JSON string, not an object
    // with "modified".
    case V::kAlreadyRunning:
      *reply = JSONReply(out.message);
      break;
    // Assigning a fresh RPCResp clears whatever the reply held; the answer is a bare 200 without
    // JSON bytes.
    case V::kQueued:
      *reply = RPCResp{};
      reply->HttpRespCode = 200;
      break;
  }
  return nullptr;
}

}  // namespace agent
