// Admission of peers to the service: the rule the daemons' RPC services
// share (wire/rpc/peers.h), under the agent's names.
#include "agent/rpcsvc/service.h"
#include "wire/rpc/peers.h"

namespace agent {

PeerPolicy& AgentPeerPolicy() { return rpc::ProcessPeerPolicy(); }
bool AdmitPeer(const rpc::PeerAddr& peer) { return rpc::AdmitPeer(peer); }
void SetPeerConfigServers(std::vector<std::string> hosts) { rpc::SetPeerConfigServers(std::move(hosts)); }
void ApplyPeerPolicy(const acfg::AgtQuarnInfo& conf) { rpc::ApplyPeerPolicy(conf); }

}  // namespace agent
