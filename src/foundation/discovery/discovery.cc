/*
 * Finds out who this server is and which configuration servers it should use. DiscoveryMyQuarn
 * drives the work: GetServerCxt reads the server's name, context and tree from the configuration
 * file, GetFdnLdapFormat turns the resulting FDN into LDAP form, and the server list comes from
 * the caller or from a lookup. GetServerCxt must run first, because the other getters of Telv
 * return what it stored. The request scheme is settled separately, once per process.
 */
#include "foundation/discovery/discovery.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/paths.h"
#include "platform/syserr.h"

namespace discovery {
namespace {

constexpr size_t kMaxConfLine = 64 * 1024;

}  // namespace

// Just these two spellings count; "True" or "1" leaves HTTPS on.
bool NoHttpsRequested(const char* value) {
  return value != nullptr && (std::strcmp(value, "true") == 0 || std::strcmp(value, "TRUE") == 0);
}

const std::string& RequestScheme() {
  static const std::string scheme =
      NoHttpsRequested(std::getenv("QUARN_NOHTTPS")) ? "http://" : "https://";
  return scheme;
}

namespace {
// Read while the program starts, before its own code can change the
// environment.
[[maybe_unused]] const std::string& g_scheme_at_start = RequestScheme();
}  // namespace

errs::error Telv::GetServerCxt() {
  const std::string path = platform::Path(platform::kTlvdConf);
  std::ifstream in(path);
  if (!in) return errs::New("open " + path + ": " + platform::Errno(errno).Error());
  std::string name, context, tree, line;
  while (std::getline(in, line)) {
    // A line of exactly 65536 bytes still passes; one byte more ends the read with an error.
    if (line.size() > kMaxConfLine) return errs::New("bufio.Scanner: token too long");
    // Files with CRLF line ends would otherwise leave a carriage return at the end of each value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.find("tlvd.server-name") != std::string::npos) {
      // The second "="-separated part exactly: nothing after a second "=".
      const size_t eq2 = line.find('=', eq + 1);
      // "tlvd.server-name=srv1=x" gives "srv1", while the context and tree below keep everything
      // after the first "=". When a key occurs again, the later line wins.
      name = line.substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1);
    }
    if (line.find("tlvd.server-context") != std::string::npos) context = line.substr(eq + 1);
    if (line.find("base.tree-name") != std::string::npos) tree = line.substr(eq + 1);
  }
  // The loop ends alike at the end of the file and on a read error; bad() tells them apart.
  if (in.bad()) return errs::New("read " + path + ": " + platform::Errno(errno).Error());
  if (name.empty() || context.empty() || tree.empty())
    return errs::New(
        "Failed to get server FDN from tlvd.conf, unable to find server-name, server-context, and "
        "tree-name (one or more)");
  // Set only once all three values are found, so a failure keeps the earlier ones. Name srv1,
  // context OU=it.O=org and tree T1 give ".CN=srv1.OU=it.O=org.T=T1.".
  ServerHostName = name;
  ServerFDN = ".CN=" + name + "." + context + ".T=" + tree + ".";
  return nullptr;
}

// Cuts at unescaped dots, skipping the leading one. ".CN=srv1.OU=it.O=org.T=T1." yields CN=srv1,
// OU=it and O=org, after the tree part is removed. Text after the last dot is not collected, so
// the closing dot is needed.
std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> parts;
  size_t start = 1;
  for (size_t i = 1; i < fdn.size(); ++i) {
    if (fdn[i] != '.') continue;
    // A backslash before the dot keeps it inside the part, unless that backslash is itself escaped
    // by another one.
    const bool escaped = fdn[i - 1] == '\\' && !(i >= 2 && fdn[i - 2] == '\\');
    if (escaped) continue;
    parts.emplace_back(fdn.substr(start, i - start));
    start = i + 1;
  }
  // The last part is the tree, which has no place in the LDAP name. A lone part is kept.
  if (parts.size() >= 2) parts.pop_back();
  return parts;
}

// Joins the parts with commas: the FDN built from srv1 above becomes "CN=srv1,OU=it,O=org".
std::pair<std::string, errs::error> Telv::GetFdnLdapFormat() {
  if (ServerFDN.empty()) return {"", errs::New("FDN is empty")};
  std::string out;
  for (const auto& p : SplitFDN(ServerFDN)) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return {out, nullptr};
}

std::pair<std::string, errs::error> Telv::GetHostName() {
  if (ServerHostName.empty()) return {"", errs::New("Host name is empty")};
  return {ServerHostName, nullptr};
}

// Takes the common name from the server's certificate. A file that can't be opened or parsed gives
// an empty string, not an error.
std::string GetServerName() {
  BIO* bio = BIO_new_file(platform::Path(platform::kServerCert).c_str(), "r");
  if (!bio) return "";
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(cert);
  // The last common name wins, as when Go fills a subject.
  for (int idx = -1; (idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0;) {
    // This string belongs to the certificate, so it isn't freed here and the certificate must
    // outlive the loop. The UTF-8 copy made next is a separate allocation, freed on each pass.
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return cn;
}

std::pair<std::shared_ptr<QuarnInfo>, errs::error> DiscoveryMyQuarn(const std::string& server,
                                                                    ServerInfo& info,
                                                                    std::shared_ptr<QuarnInfo> quarnInfo) {
  if (!quarnInfo) quarnInfo = std::make_shared<QuarnInfo>();
  // Held through the file reads and the lookup, so readers of a shared record wait until it is
  // complete.
  std::unique_lock lock(quarnInfo->mu);
  // Cleared before anything can fail: after an early error a record passed in by the caller has no
  // servers but keeps its old Fdn.
  quarnInfo->ConfigServers.clear();
  if (auto err = info.GetServerCxt()) return {nullptr, err};
  auto [fdn, err] = info.GetFdnLdapFormat();
  if (err) return {nullptr, err};

  std::vector<std::string> servers;
  errs::error lookupErr;
  if (!server.empty()) {
    servers.push_back(server);
  } else {
    // A lookup error doesn't end the call: the name and FDN are still filled in and the record is
    // returned beside the error. Callers must test the error, not the pointer.
    auto [found, e] = info.GetQuarninfo();
    servers = std::move(found.ConfigServers);
    lookupErr = e;
  }
  quarnInfo->ConfigServers.insert(quarnInfo->ConfigServers.end(), servers.begin(), servers.end());
  quarnInfo->Fdn = fdn;
  quarnInfo->ServerName = GetServerName();
  // A caller never gets an empty list without an error.
  if (!lookupErr && quarnInfo->ConfigServers.empty()) lookupErr = errs::New("quarninfo not found");
  return {quarnInfo, lookupErr};
}

}  // namespace discovery
