// The directory walk: TLS connection, certificate check, bind, searches.
#include <gnutls/gnutls.h>
#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/discovery/discovery.h"
#include "platform/paths.h"

namespace discovery {
namespace {

// The one attribute the walk asks for; it also appears in Search's error texts.
constexpr const char* kAttr = "quarnhost-info";
// Search combines this filter with base scope, so an object of any other class yields no entry,
// and the walk moves on to its parent.
constexpr const char* kFilter =
    "(|(objectClass=Organization)(objectClass=OrganizationalUnit)(objectClass=WirroServer))";
// Both caps are inclusive: a value of exactly 1 MiB or a CA file of exactly 4 MiB still passes.
// The CA cap applies to each file, not to their sum.
constexpr size_t kMaxAttrValue = 1 << 20;
constexpr size_t kMaxCaFile = 4 << 20;

std::string LdapErrorText(int rc) {
  return "LDAP Result Code " + std::to_string(rc) + " \"" + ldap_err2string(rc) + "\"";
}

// The unbind call closes the connection and also frees the handle, even if no bind took place, so
// every early return below cleans up by dropping its LdapHandle.
struct LdapCloser {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapCloser>;

// The TLS settings both ways of connecting use: the CA folder's certificates
// (PEM) and the name the directory's certificate must carry.
struct TlsSettings {
  std::string CaPem;
  std::string ExpectedName;
};

// Fills `out` before any connection is made. The expected name is the common name of this server's
// own certificate, so the directory must present a certificate that carries that same name.
errs::error LoadTlsSettings(TlsSettings& out) {
  const std::string dir = platform::Path(platform::kCaDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return errs::New("open " + dir + ": " + ec.message());
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return errs::New("read " + dir + ": " + ec.message());
    files.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the joined PEM text the same on each
  // run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Subfolders are passed over, not searched.
    if (std::filesystem::is_directory(f, ec)) continue;
    std::ifstream in(f, std::ios::binary);
    if (!in) return errs::New("open " + f.string() + ": cannot read");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().size() > kMaxCaFile) return errs::New(f.string() + ": CA file too large");
    out.CaPem += ss.str();
    // Keeps one file's END line apart from the next file's BEGIN line when a file lacks a final
    // newline.
    out.CaPem += '\n';
  }

  const std::string certPath = platform::Path(platform::kServerCert);
  BIO* bio = BIO_new_file(certPath.c_str(), "r");
  if (!bio) return errs::New("open " + certPath + ": cannot read");
  // The certificate is parsed here only to tell the failures apart: GetServerName returns "" both
  // for an unreadable certificate and for one without a common name.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return errs::New(certPath + ": no certificate found");
  X509_free(cert);
  out.ExpectedName = GetServerName();
  if (out.ExpectedName.empty()) return errs::New(certPath + ": certificate has no common name");
  return nullptr;
}

// Must run before the handle connects, since the time-outs and TLS settings are meant to govern
// the connection and its handshake.
void SetCommonOptions(LDAP* ld, const LdapSettings& s) {
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Without this the library could follow a referral to another server, whose certificate
  // CheckPeer would not have seen.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(s.Timeout.count() / 1000),
             static_cast<suseconds_t>((s.Timeout.count() % 1000) * 1000)};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  // The library only makes the TLS session; the certificate is checked by
  // VerifyPeerCertificate against our own CA folder and expected name.
  const int never = LDAP_OPT_X_TLS_NEVER;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
  const int minVersion = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minVersion);
  const int maxVersion = LDAP_OPT_X_TLS_PROTOCOL_TLS1_3;
  ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MAX, &maxVersion);
  const int server = 0;
  // Comes last because it builds the TLS context from the options set above; 0 asks for a client
  // context.
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
}

// Brackets a bare IPv6 address so that its colons are not taken for the port separator: "fe80::1"
// with 389 gives "[fe80::1]:389". A host already in brackets stays as it is, and an empty host
// never reaches front().
std::string HostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The certificates the directory sent after its own (DER), in the order
// sent: the intermediates its certificate chains through. Only the GnuTLS
// build of libldap (Debian's) is read; with another, the list is empty.
std::vector<std::string> PeerIntermediates(LDAP* ld) {
  constexpr unsigned kMaxChain = 16;
  constexpr unsigned kMaxCertSize = 64 * 1024;
  std::vector<std::string> out;
  char* package = nullptr;
  // A null handle asks for a library-wide option, here the name of the TLS package. This test must
  // come before the cast below, which fits only a GnuTLS session.
  if (ldap_get_option(nullptr, LDAP_OPT_X_TLS_PACKAGE, &package) != LDAP_OPT_SUCCESS || package == nullptr) return out;
  const bool gnutls = std::string_view(package) == "GnuTLS";
  ldap_memfree(package);
  if (!gnutls) return out;
  // libldap hands out its session record, whose first member is the GnuTLS
  // session.
  void* session = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_SSL_CTX, &session) != LDAP_OPT_SUCCESS || session == nullptr) return out;
  const gnutls_session_t tls = *static_cast<gnutls_session_t*>(session);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &n);
  if (certs == nullptr) return out;
  // Entry 0 is the directory's own certificate, which CheckPeer obtains separately. Indexes 1 to
  // 15 are considered, so at most 15 intermediates are returned.
  for (unsigned i = 1; i < n && i < kMaxChain; ++i) {
    // An empty or oversized certificate is left out without an error; if the chain needed it,
    // verification fails later.
    if (certs[i].size == 0 || certs[i].size > kMaxCertSize) continue;
    // Copies the bytes, because the list from GnuTLS belongs to the session.
    out.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  return out;
}

// Checks the certificate the directory presented on the TLS session of `ld`,
// with the chain it sent.
errs::error CheckPeer(LDAP* ld, const TlsSettings& tls) {
  berval bv{};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &bv) != LDAP_OPT_SUCCESS || bv.bv_val == nullptr)
    return errs::New("directory presented no certificate");
  errs::error err = VerifyPeerCertificate(std::string_view(bv.bv_val, bv.bv_len), tls.CaPem, tls.ExpectedName,
                                          PeerIntermediates(ld));
  // The view passed to the check points into this buffer, so it is freed only after the check has
  // returned.
  ber_memfree(bv.bv_val);
  return err;
}

// Creates and configures a handle without contacting the server; the callers open the connection
// with ldap_connect.
std::pair<LdapHandle, errs::error> NewHandle(const std::string& url, const LdapSettings& s) {
  LDAP* raw = nullptr;
  const int rc = ldap_initialize(&raw, url.c_str());
  if (rc != LDAP_SUCCESS) return {nullptr, errs::New("LDAP " + url + ": " + LdapErrorText(rc))};
  LdapHandle ld(raw);
  SetCommonOptions(ld.get(), s);
  return {std::move(ld), nullptr};
}

// LDAP over TLS on the LDAPS port, certificate checked.
std::pair<LdapHandle, errs::error> GetSecureLdapConnection(const std::string& host, const LdapSettings& s,
                                                           const TlsSettings& tls) {
  auto [ld, err] = NewHandle("ldaps://" + HostPort(host, s.TlsPort), s);
  if (err) return {nullptr, err};
  // With an ldaps URL, connecting includes the TLS handshake, so the peer certificate can be read
  // right after it.
  const int rc = ldap_connect(ld.get());
  if (rc != LDAP_SUCCESS)
    return {nullptr, errs::New("LDAP over TLS to " + HostPort(host, s.TlsPort) + ": " + LdapErrorText(rc))};
  // On failure the handle goes out of scope, which closes the connection before anything was sent
  // over LDAP.
  if (auto e = CheckPeer(ld.get(), tls)) return {nullptr, e};
  return {std::move(ld), nullptr};
}

// StartTLS on the LDAP port; LDAPS when that port cannot be reached. A failed
// StartTLS is an error: the connection is never used in plain text.
std::pair<LdapHandle, errs::error> Connect(const std::string& host, const LdapSettings& s) {
  TlsSettings tls;
  if (auto e = LoadTlsSettings(tls)) return {nullptr, e};
  auto [ld, err] = NewHandle("ldap://" + HostPort(host, s.Port), s);
  if (err) return {nullptr, err};
  // Only a failed connect leads to the LDAPS port. Once the LDAP port has answered, a StartTLS or
  // certificate failure ends the attempt without trying the other port.
  if (ldap_connect(ld.get()) != LDAP_SUCCESS) return GetSecureLdapConnection(host, s, tls);
  const int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
  if (rc != LDAP_SUCCESS)
    return {nullptr, errs::New("StartTLS with " + HostPort(host, s.Port) + ": " + LdapErrorText(rc))};
  // Has to follow StartTLS, since there is no peer certificate before the handshake.
  if (auto e = CheckPeer(ld.get(), tls)) return {nullptr, e};
  return {std::move(ld), nullptr};
}

}  // namespace

errs::error VerifyPeerCertificate(std::string_view der, const std::string& caPem, const std::string& expectedName,
                                  const std::vector<std::string>& intermediates) {
  if (expectedName.empty()) return errs::New("directory certificate check: no expected server name");
  // d2i_X509 advances the pointer it is given, so it gets a separate copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!leaf) return errs::New("directory certificate cannot be parsed");
  // The chain the directory sent: untrusted, it only links its certificate
  // to a CA of the folder.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const std::string& c : intermediates) {
    const auto* q = reinterpret_cast<const unsigned char*>(c.data());
    X509* cert = d2i_X509(nullptr, &q, static_cast<long>(c.size()));
    // A successful push hands the certificate to the stack; after a failed push it is still ours
    // to free. An intermediate that cannot be parsed is skipped, as it could only have helped to
    // build the chain.
    if (cert != nullptr && sk_X509_push(untrusted, cert) == 0) X509_free(cert);
  }
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  int added = 0;
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released on the next line whether or not the
    // add succeeded.
    if (X509_STORE_add_cert(store, ca) == 1) ++added;
    X509_free(ca);
  }
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  errs::error err;
  // Gives an empty CA folder its own message instead of a general chain error.
  if (added == 0) {
    err = errs::New("directory certificate check: no trusted CA certificate in the CA folder");
  } else if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) != 1) {
    err = errs::New("directory certificate check: cannot set up verification");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Requires the chain to be valid for a TLS server, so a certificate limited to client use is
    // refused.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    unsigned char ip[16];
    if (inet_pton(AF_INET, expectedName.c_str(), ip) == 1 || inet_pton(AF_INET6, expectedName.c_str(), ip) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, expectedName.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, expectedName.c_str(), expectedName.size());
    // One call checks the chain, the validity dates, the purpose and the name set above.
    if (X509_verify_cert(ctx) != 1) {
      err = errs::New("directory certificate not trusted for \"" + expectedName +
                      "\": " + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
  }
  // The context refers to the store, the leaf and the untrusted stack without owning them, so it
  // is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(leaf);
  return err;
}

std::pair<errs::error, std::string> Search(void* handle, const std::string& base,
                                           std::chrono::milliseconds timeout) {
  LDAP* ld = static_cast<LDAP*>(handle);
  char attr[] = "quarnhost-info";
  char* attrs[] = {attr, nullptr};
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  LDAPMessage* res = nullptr;
  // Base scope reads just the object named by `base`; climbing to the parents is left to
  // GetQuarninfo.
  const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_BASE, kFilter, attrs, 0, nullptr, nullptr,
                                   &tv, 0, &res);
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> guard(res, ldap_msgfree);
  if (rc != LDAP_SUCCESS) return {errs::New(LdapErrorText(rc)), ""};
  const std::string notFound = std::string("Updated entry ") + kAttr + " not found\n";
  LDAPMessage* entry = ldap_first_entry(ld, res);
  // A successful search can still be empty, when the object exists but does not match the filter.
  if (!entry) return {errs::New(notFound), ""};
  BerElement* ber = nullptr;
  char* name = ldap_first_attribute(ld, entry, &ber);
  // The 0 leaves the underlying buffer alone, as it belongs to the result message that `guard`
  // frees.
  if (ber) ber_free(ber, 0);
  if (!name) return {errs::New(notFound), ""};
  berval** vals = ldap_get_values_len(ld, entry, name);
  ldap_memfree(name);
  if (!vals || !vals[0]) {
    if (vals) ldap_value_free_len(vals);
    return {errs::New(notFound), ""};
  }
  if (vals[0]->bv_len > kMaxAttrValue) {
    ldap_value_free_len(vals);
    return {errs::New(std::string(kAttr) + " value too large"), ""};
  }
  // Only the first value is used. It is copied by length, as a berval need not end in a NUL, and
  // before the values are freed.
  std::string value(vals[0]->bv_val, vals[0]->bv_len);
  ldap_value_free_len(vals);
  return {nullptr, value};
}

std::pair<TelvCxtQuarnInfo, errs::error> Telv::GetQuarninfo() {
  // Connecting comes first so that the lockbox tool is asked for the password only after the
  // directory's certificate has passed the check.
  auto [ld, err] = Connect(ServerHostName, Settings);
  if (err) return {{}, err};

  const std::string tool = platform::Path(platform::kLockboxFetch);
  auto [userErr, user] = RunBin("", tool, {"username"}, Settings.Lockbox);
  if (userErr) return {{}, userErr};
  std::string password;
  if (errs::error passErr = RunBinInto("", tool, {"password"}, Settings.Lockbox, password)) {
    // Wiped on failure too, as the buffer may already have been written to.
    OPENSSL_cleanse(password.data(), password.size());
    return {{}, passErr};
  }
  // A simple bind with an empty password is an anonymous bind: refuse it.
  if (user.empty() || password.empty()) {
    OPENSSL_cleanse(password.data(), password.size());
    return {{}, errs::New("lockbox tool gave an empty bind name or password")};
  }
  // `cred` points into the password buffer without copying it, so the wipe has to wait until the
  // bind has returned.
  berval cred{static_cast<ber_len_t>(password.size()), password.data()};
  const int rc = ldap_sasl_bind_s(ld.get(), user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != LDAP_SUCCESS) return {{}, errs::New("LDAP bind as " + user + ": " + LdapErrorText(rc))};

  const std::vector<std::string> parts = SplitFDN(ServerFDN);
  // Each round drops the leftmost name part. For ".CN=srv.OU=eng.O=corp.T=tree." the bases are
  // "CN=srv,OU=eng,O=corp", then "OU=eng,O=corp", then "O=corp", so the nearest object with a
  // value wins.
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string base;
    for (size_t k = i; k < parts.size(); ++k) {
      if (!base.empty()) base += ',';
      base += parts[k];
    }
    auto [searchErr, value] = Search(ld.get(), base, Settings.Timeout);
    if (searchErr || value.empty()) continue;  // try the parent container
    TelvCxtQuarnInfo found;
    // A value that does not decode ends the walk with an error; a parent's list does not stand in
    // for it.
    if (auto e = gojson::Unmarshal(value, found)) return {{}, e};
    QuarnInfo = found;
    return {found, nullptr};
  }
  // Also reached when ServerFDN has no name parts, or when every search failed, since the errors
  // of single searches are not passed on.
  return {{}, errs::New("quarninfo not found")};
}

}  // namespace discovery
