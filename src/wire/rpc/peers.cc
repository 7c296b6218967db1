/*
 * Decides by IP address which peers may use the RPC service. AdmitPeer asks one process-wide
 * PeerPolicy, which keeps two lists of networks under its mutex: those of the environment setting,
 * read when the policy is first used, and those of the Quarn servers. ApplyPeerPolicy rebuilds the
 * second list from the given configuration and the stored configuration servers, cutting each
 * entry to its host and resolving it. Hosts passed to SetPeerConfigServers therefore count only
 * from the next ApplyPeerPolicy on. Addresses are compared as bytes from ParseIP, so different
 * spellings of one address match.
 */
#include "wire/rpc/peers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/gostrings.h"
#include "foundation/qlog.h"

namespace rpc {
namespace {

// The 4 or 16 bytes of an IP in text; an IPv4-mapped IPv6 address gives its
// IPv4 bytes. Empty when the text is no IP.
std::vector<uint8_t> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return {b, b + 4};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) return {b + 12, b + 16};
    return {b, b + 16};
  }
  return {};
}

// The host of a server entry: "host", "host:port", "[v6]:port", a bare IPv6
// address, optionally after "scheme://" and before "/path".
std::string HostOf(std::string_view entry) {
  entry = gostrings::Trim(entry, " \t");
  if (auto p = entry.find("://"); p != std::string_view::npos) entry.remove_prefix(p + 3);
  if (auto p = entry.find('/'); p != std::string_view::npos) entry = entry.substr(0, p);
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    return std::string(close == std::string_view::npos ? entry.substr(1) : entry.substr(1, close - 1));
  }
  auto colon = entry.find(':');
  // Exactly one colon marks a port; with two or more, as in "fd00::7", the text is a bare IPv6
  // address and stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
    return std::string(entry.substr(0, colon));
  return std::string(entry);
}

// Every address `host` resolves to (an IP literal gives itself).
std::vector<std::string> Resolve(const std::string& host, errs::error* err) {
  if (!ParseIP(host).empty()) return {host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type fixed, getaddrinfo does not repeat each address for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    *err = errs::New("lookup " + host + ": " + gai_strerror(rc));
    return {};
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::mutex g_cfg_mu;
std::vector<std::string> g_config_servers;  // GUARDED_BY(g_cfg_mu)

}  // namespace

bool PeerPolicy::Contains(const Net& n, const std::vector<uint8_t>& ip) {
  // The lengths differ between families, so an IPv4 peer never matches an IPv6 network, not even
  // one with prefix 0.
  if (ip.size() != n.addr.size()) return false;
  int bits = n.prefix;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (n.addr[i] & mask)) return false;
  }
  return true;
}

// Parses into a local list and takes the lock only to swap it in. The valid entries take effect
// even when an error is returned, and an empty setting clears the list.
errs::error PeerPolicy::SetAllowSetting(const std::string& setting) {
  std::vector<Net> nets;
  std::string bad;
  std::string_view rest = setting;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = gostrings::Trim(rest.substr(0, comma), " \t");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    std::string_view addr = item;
    // -1 means no prefix was given, -2 one that is malformed or outside 0 to 128.
    int prefix = -1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      const std::string digits(item.substr(slash + 1));
      char* end = nullptr;
      const long v = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
      prefix = (end && *end == '\0' && v >= 0 && v <= 128) ? static_cast<int>(v) : -2;
    }
    Net n;
    n.addr = ParseIP(addr);
    const int full = static_cast<int>(n.addr.size()) * 8;
    if (n.addr.empty() || prefix == -2 || prefix > full) {
      bad += bad.empty() ? "" : ", ";
      bad += std::string(item);
      continue;
    }
    n.prefix = prefix < 0 ? full : prefix;
    nets.push_back(std::move(n));
  }
  {
    std::lock_guard lock(mu_);
    allow_ = std::move(nets);
  }
  if (!bad.empty()) return errs::New("invalid address or network in " + std::string(kPeerAllowEnv) + ": " + bad);
  return nullptr;
}

void PeerPolicy::SetServerAddrs(std::vector<std::string> ips) {
  std::vector<Net> nets;
  for (const auto& ip : ips) {
    Net n;
    n.addr = ParseIP(ip);
    if (n.addr.empty()) continue;
    // A full-length prefix admits exactly this one address.
    n.prefix = static_cast<int>(n.addr.size()) * 8;
    nets.push_back(std::move(n));
  }
  std::lock_guard lock(mu_);
  servers_ = std::move(nets);
}

bool PeerPolicy::Allowed(const std::string& ip) const {
  const std::vector<uint8_t> b = ParseIP(ip);
  if (b.empty()) return false;
  // Loopback is 127.0.0.1 and ::1 only: other 127/8 addresses are outside.
  static const std::vector<uint8_t> kLo4{127, 0, 0, 1};
  static const std::vector<uint8_t> kLo6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Loopback is decided without the lock, as it depends on neither list.
  if (b == kLo4 || b == kLo6) return true;
  std::lock_guard lock(mu_);
  for (const auto& n : servers_)
    if (Contains(n, b)) return true;
  for (const auto& n : allow_)
    if (Contains(n, b)) return true;
  return false;
}

PeerPolicy& ProcessPeerPolicy() {
  // Initialised once even with concurrent first callers, and never deleted, so threads still
  // running at process exit can use it.
  static PeerPolicy* policy = [] {
    auto* p = new PeerPolicy();
    const char* env = std::getenv(kPeerAllowEnv);
    if (env && *env) {
      if (errs::error err = p->SetAllowSetting(env)) qlog::Errorf("%v (entries skipped)", err);
      qlog::Infof("RPC service also admits %s", env);
    }
    return p;
  }();
  return *policy;
}

bool AdmitPeer(const PeerAddr& peer) {
  if (ProcessPeerPolicy().Allowed(peer.ip)) return true;
  qlog::Warnf("RPC connection from %s refused: not loopback, a configured Quarn server or an address of %s",
              peer.String(), kPeerAllowEnv);
  return false;
}

void SetPeerConfigServers(std::vector<std::string> hosts) {
  std::lock_guard lock(g_cfg_mu);
  g_config_servers = std::move(hosts);
}

void ApplyPeerPolicy(const discovery::AgtQuarnInfo& conf) {
  std::vector<std::string> entries;
  for (const auto* list : {&conf.Asi.GatewayServers, &conf.Asi.DataServers})
    if (*list) entries.insert(entries.end(), (*list)->begin(), (*list)->end());
  {
    // Held only for the copy: the lookups below can block and must not hold up
    // SetPeerConfigServers.
    std::lock_guard lock(g_cfg_mu);
    entries.insert(entries.end(), g_config_servers.begin(), g_config_servers.end());
  }
  // A set, since several entries may resolve to the same address.
  std::set<std::string> ips;
  for (const auto& entry : entries) {
    const std::string host = HostOf(entry);
    if (host.empty()) continue;
    errs::error err;
    std::vector<std::string> found = Resolve(host, &err);
    if (err) {
      qlog::Errorf("Quarn server %s is not admitted to the RPC service: %v", entry, err);
      // Only this entry is dropped, but the list is replaced as a whole below, so addresses it
      // gave earlier lose admission unless another entry yields them.
      continue;
    }
    ips.insert(found.begin(), found.end());
  }
  qlog::Infof("RPC service admits the Quarn servers at %v", std::vector<std::string>(ips.begin(), ips.end()));
  ProcessPeerPolicy().SetServerAddrs(std::vector<std::string>(ips.begin(), ips.end()));
}

}  // namespace rpc
