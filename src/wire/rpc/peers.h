// Admission of peers to the daemons' RPC services (the agent on 65300, the
// recall daemon on 65001). The services speak plain TCP without
// authentication (what the Quarn server speaks), so every connection is
// admitted by its address first: loopback (127.0.0.1 and ::1 only), the
// addresses of the configured Quarn servers (gateway, data and configuration
// servers, resolved whenever a configuration is applied) and the addresses
// or networks listed in the environment variable QUARN_AGENT_RPC_ALLOW
// ("10.0.0.0/8,192.0.2.7,fd00::/8"). A refused connection is closed at once
// and its address logged.
//
//   rpc::SetPeerConfigServers(quarnInfo.ConfigServers);
//   rpc::ApplyPeerPolicy(conf);                 // again after every new configuration
//   server.SetPeerAdmission(&rpc::AdmitPeer);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/discovery/agtconfig.h"
#include "foundation/error.h"
#include "wire/rpc/conn.h"

namespace rpc {

// The setting of the further admitted addresses and networks.
inline constexpr const char* kPeerAllowEnv = "QUARN_AGENT_RPC_ALLOW";

// Which peers may use a service. Thread-safe.
class PeerPolicy {
 public:
  // Replaces the addresses and networks of the setting ("10.0.0.0/8,
  // 192.0.2.7,fd00::/8"); entries that do not parse are skipped and named in
  // the returned error.
  errs::error SetAllowSetting(const std::string& setting);
  // Replaces the addresses of the configured servers (IPs in text).
  void SetServerAddrs(std::vector<std::string> ips);
  // Whether `ip` (text, IPv4 or IPv6) may connect.
  bool Allowed(const std::string& ip) const;

 private:
  struct Net {
    std::vector<uint8_t> addr;  // 4 or 16 bytes
    int prefix = 0;
  };
  static bool Contains(const Net& n, const std::vector<uint8_t>& ip);
  mutable std::mutex mu_;
  std::vector<Net> allow_;    // guarded by mu_
  std::vector<Net> servers_;  // guarded by mu_
};

// The process's policy. Reads QUARN_AGENT_RPC_ALLOW on first use.
PeerPolicy& ProcessPeerPolicy();
// Admission by ProcessPeerPolicy(), with a log line naming every refused peer.
bool AdmitPeer(const PeerAddr& peer);
// The configuration servers from discovery (host or host:port); resolved with
// every ApplyPeerPolicy.
void SetPeerConfigServers(std::vector<std::string> hosts);
// Resolves the gateway, data and configuration servers and makes their
// addresses the admitted server addresses. A name that does not resolve is
// logged and left out.
void ApplyPeerPolicy(const discovery::AgtQuarnInfo& conf);

}  // namespace rpc
