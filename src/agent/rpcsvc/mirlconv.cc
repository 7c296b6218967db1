// MirlToQuarnMigrationHandler: the server's request to turn a Mirl shadow
// pair into a Quarn tier, run by engine/mirlconv.
#include "agent/rpcsvc/service.h"
#include "engine/mirlconv/mirlconv.h"
#include "foundation/gojson.h"

namespace agent {

errs::error MirlToQuarnMigrationHandler(const MirlToQuarnMigrationRequestT& req, RPCResp* reply) {
  const engine::MirlConversionAcceptance a = engine::StartMirlConversion(
      {req.PrimaryVolume, req.ShadowVolume, req.Epoch, req.RunID, req.TierID, req.PolicyID, req.Schedule});
  if (!a.accepted) {
    *reply = PresetReplyAtUse("ErrUplAgentVolumeInMirl", 400, a.message);
    return nullptr;
  }
  std::string json;
  (void)gojson::Marshal(engine::MirlToQuarnMigrationResponseT{true}, json);  // a bool always encodes
  RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes = gob::Bytes(json.begin(), json.end());
  *reply = std::move(r);
  return nullptr;
}

}  // namespace agent
