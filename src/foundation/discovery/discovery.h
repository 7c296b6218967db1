// Discovery of the Quarn configuration servers through the Telvix directory.
//
// A daemon reads the directory's local configuration ("tlvd.conf") for this
// server's name and context, connects to the directory over LDAP with TLS
// (StartTLS on the LDAP port, LDAP over TLS on the LDAPS port when the LDAP
// port cannot be reached; never plain text), checks the directory's
// certificate against the CA folder and the expected name before it binds
// with the proxy user that the lockbox tool prints, and walks up from the
// server's object until an object carries "quarnhost-info", a JSON list of
// configuration servers.
//
// Every failure is returned as an error value; nothing is logged here, and
// neither the bind password nor any part of it appears in an error text.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/discovery/agtconfig.h"
#include "foundation/discovery/restclient.h"
#include "foundation/discovery/runbin.h"
#include "foundation/error.h"
#include "foundation/gojson.h"

namespace discovery {

// The JSON value of "quarnhost-info".
struct TelvCxtQuarnInfo {
  std::vector<std::string> ConfigServers;  // "configServers"

  static constexpr auto GoJsonFields() {
    return gojson::Record<TelvCxtQuarnInfo>("discovery.TelvCxtQuarnInfo",
                                            gojson::Field("configServers", &TelvCxtQuarnInfo::ConfigServers));
  }
};

// Result of discovery, shared by a daemon's start-up code.
struct QuarnInfo {
  mutable std::shared_mutex mu;  // guards the three fields below
  std::vector<std::string> ConfigServers;
  std::string ServerName;  // common name of this server's certificate
  std::string Fdn;         // this server's name in comma-separated LDAP form
};

// The body of the configuration request: {"fdn": ...}.
struct AgentInfo {
  std::string AgtFdn;

  static constexpr auto GoJsonFields() {
    return gojson::Record<AgentInfo>("discovery.AgentInfo", gojson::Field("fdn", &AgentInfo::AgtFdn));
  }
};

// How discovery asks the directory.
class ServerInfo {
 public:
  virtual ~ServerInfo() = default;
  virtual std::pair<TelvCxtQuarnInfo, errs::error> GetQuarninfo() = 0;
  virtual std::pair<std::string, errs::error> GetFdnLdapFormat() = 0;
  virtual std::pair<std::string, errs::error> GetHostName() = 0;
  virtual errs::error GetServerCxt() = 0;
};

// Connection settings of the directory walk. The ports are fixed in
// production; tests point them at a private directory server.
struct LdapSettings {
  int Port = 389;     // LDAP with StartTLS
  int TlsPort = 636;  // LDAP over TLS, used when Port cannot be reached
  // Bounds every network step (connect, TLS handshake, each operation).
  std::chrono::milliseconds Timeout = std::chrono::seconds(30);
  // Bounds each run of the lockbox tool.
  RunLimits Lockbox;
};

// The directory-service implementation; one per discovery attempt.
class Telv : public ServerInfo {
 public:
  std::string ServerFDN;       // dotted form, ".CN=srv.OU=eng.O=corp.T=tree."
  std::string ServerHostName;  // from tlvd.conf; the host LDAP connects to
  TelvCxtQuarnInfo QuarnInfo;  // the list found by the last GetQuarninfo
  LdapSettings Settings;

  std::pair<TelvCxtQuarnInfo, errs::error> GetQuarninfo() override;
  std::pair<std::string, errs::error> GetFdnLdapFormat() override;
  std::pair<std::string, errs::error> GetHostName() override;
  // Reads tlvd.conf and sets ServerHostName and ServerFDN.
  errs::error GetServerCxt() override;
};

// Fills `quarnInfo` (or a new record when null) with the configuration
// servers, this server's LDAP name and its certificate's common name. With a
// non-empty `server` the directory lookup is skipped. The record is returned
// also when the lookup failed; an empty server list is the error
// "quarninfo not found".
std::pair<std::shared_ptr<QuarnInfo>, errs::error> DiscoveryMyQuarn(
    const std::string& server, ServerInfo& info, std::shared_ptr<QuarnInfo> quarnInfo = nullptr);

// Posts the configuration request for `fdn` to `server` and decodes the reply
// into `out`. Every error carries the code ErrInternalError.
errs::error GetAgtConfig(RestClient& client, const std::string& server, const std::string& fdn,
                         AgtQuarnInfo& out);

// Common name of this server's certificate; "" when missing or unreadable.
std::string GetServerName();

// Name parts of a dotted name, tree part dropped:
// ".CN=srv.OU=eng.O=corp.T=tree." -> {"CN=srv", "OU=eng", "O=corp"}.
std::vector<std::string> SplitFDN(std::string_view fdn);

// "http://" when QUARN_NOHTTPS held exactly "true" or "TRUE" at the first
// call, else "https://". Read once per process.
const std::string& RequestScheme();
// The rule behind RequestScheme, for one value of QUARN_NOHTTPS (null: unset).
bool NoHttpsRequested(const char* value);

// The value of "quarnhost-info" on one directory object. `ld` is an open,
// bound LDAP handle (LDAP*).
std::pair<errs::error, std::string> Search(void* ld, const std::string& base,
                                           std::chrono::milliseconds timeout);

// Checks a peer certificate (DER) before any credential is sent: it must
// chain to a CA of `caPem` (the CA folder's certificates) and carry
// `expectedName`. `intermediates` (DER) are the certificates the peer sent
// after its own: untrusted, they may only link it to such a CA. An empty
// expected name fails.
errs::error VerifyPeerCertificate(std::string_view der, const std::string& caPem, const std::string& expectedName,
                                  const std::vector<std::string>& intermediates = {});

}  // namespace discovery
