// TierHandler: the server's tier creations and deletions.
#include "agent/rpcsvc/service.h"
#include "agent/tier/tier.h"
#include "engine/core/state.h"
#include "foundation/qlog.h"
#include "platform/paths.h"

namespace agent {

// Answers a request to create or delete a tier for a primary volume, and renders such a request
// for the log. A request first passes the name check; then the delete branch calls DeleteTier, or
// the create branch calls CreateTier, records the resulting secondary in the engine and puts a
// JSON record in the reply. Outcomes travel in the reply alone: TierHandler returns nullptr on
// each path.
gofmt::Value GoValue(const Quarn2AgentTierOperationReqT& r) {
  return gofmt::Value::Record("agent.Quarn2AgentTierOperationReqT",
                              {{"Primary", gofmt::Value::String(r.Primary)},
                               {"Secondary", gofmt::Value::String(r.Secondary)},
                               {"Suffix", gofmt::Value::String(r.Suffix)},
                               {"ShadowVolume", gofmt::Value::String(r.ShadowVolume)},
                               {"IsDelete", gofmt::Value::Bool(r.IsDelete)}});
}

namespace {

// The first name of the request that cannot be used to build a path. The
// suffix becomes part of a volume name.
const std::string* BadName(const Quarn2AgentTierOperationReqT& r) {
  if (!platform::IsPathComponent(r.Primary)) return &r.Primary;
  // These two are optional, so an empty one passes; Primary has no such exception.
  for (const std::string* n : {&r.Secondary, &r.ShadowVolume}) {
    if (!n->empty() && !platform::IsPathComponent(*n)) return n;
  }
  // The suffix is only a fragment of a name, so it is checked just for the two bytes that would
  // split or end a path: "a/b" is refused.
  if (r.Suffix.find('/') != std::string::npos || r.Suffix.find('\0') != std::string::npos) return &r.Suffix;
  return nullptr;
}

}  // namespace

errs::error TierHandler(const Quarn2AgentTierOperationReqT& req, RPCResp* reply) {
  *reply = RPCResp{};
  if (const std::string* bad = BadName(req)) {
    qlog::Errorf("Tier request refused, invalid volume name %q: %v", *bad, req);
    *reply = PresetReplyAtUse("ErrAgentFailedRequest", 400, gofmt::Sprintf("Invalid volume name %q", *bad));
    return nullptr;
  }
  if (req.IsDelete) {
    qlog::Debugf("Received delete tier request %v", req);
    // Only whether a shadow volume was named is passed on, not its name.
    auto [msg, err] = DeleteTier(req.Primary, !req.ShadowVolume.empty());
    if (err) *reply = PresetReplyAtUse("ErrUplAgentTierDeletionFailed", 500, msg);
    return nullptr;
  }
  qlog::Infof("Tier create request is %v", req);
  if (req.Secondary.empty() && req.Suffix.empty()) {
    *reply = PresetReplyAtUse("ErrUplAgentSecNameAndSuffixNotSpecified", 400,
                              "Neither secondary volume name nor suffix for volume creation are provided");
    return nullptr;
  }
  engine::AdditionalInfo info;
  if (!req.ShadowVolume.empty()) {
    info.ShadowVolume = req.ShadowVolume;
    info.Primary = req.Primary;
  }
  CreateTierResult r = CreateTier(req.Primary, req.Secondary, req.Suffix, info);
  mapper_resp resp;
  if (r.Err) {
    // This one code is not answered with an error preset: control falls through with resp as
    // constructed, and the caller gets it as JSON.
    if (r.Code != "ErrUplAgentPoolNameFindFailed") {
      qlog::Errorf("Failed to create tier for volume %s: %s", req.Primary, r.Message);
      *reply = PresetReplyAtUse(r.Code, 500, r.Message);
      return nullptr;
    }
  } else {
    resp.VolumeExists = true;
    resp.Name = r.Resp.Name;
  }
  std::string json;
  if (errs::error err = gojson::Marshal(resp, json)) {
    *reply = PresetReplyAtUse("ErrUplAgentJsonMarshalError", 500,
                              gofmt::Sprintf("JSON marshalling error for create tier %s with %v", req.Primary, err));
    return nullptr;
  }
  // Done after the marshalling, so a reply with the marshal error skips it. r.Err is tested again
  // because the pool-name case also gets here, without a name to record.
  if (!r.Err) engine::SetSecondaryVolume(req.Primary, resp.Name);
  reply->JsonBytes = gob::Bytes(json.begin(), json.end());
  if (!r.Err) qlog::Infof("Successfully created tier for %s:%s", req.Primary, resp.Name);
  return nullptr;
}

}  // namespace agent
