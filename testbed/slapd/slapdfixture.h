// A private directory server for tests: Debian's slapd started by hand (no
// system instance, no systemd) on free loopback ports with its own
// configuration folder, schema and test CA, and stopped when the object
// goes away.
//
//   auto s = slapdtest::Slapd::Start({.Ldif = ...}, &why);
//   if (!s) GTEST_SKIP() << why;
//   s->Port(), s->TlsPort(), s->CaPem(), s->Log()
//
// The server certificate is issued by the fixture's CA (or an intermediate
// CA below it) for `CertName` (as common name and DNS name) and 127.0.0.1.
// MakeCert issues more certificates from the same CA, or from a fresh
// foreign CA.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace slapdtest {

struct Options {
  // Entries loaded before the server starts (suffix "o=corp"; the schema
  // has "quarnhost-info", the auxiliary class "quarnHostHolder" and the
  // structural class "WirroServer").
  std::string Ldif;
  bool Tls = true;         // certificates configured (StartTLS and LDAPS possible)
  bool ListenLdap = true;  // the LDAP port listens
  bool ListenLdaps = true; // the LDAPS port listens (needs Tls)
  std::string CertName = "localhost";
  // The server certificate is issued by an intermediate CA (itself issued by
  // the fixture's CA), and the server sends it with its own, as directories
  // usually do; CaPem() still gives only the root.
  bool Intermediate = false;
};

struct CertFiles {
  std::string CertPem;  // the certificate (PEM text)
  std::string KeyPem;
  std::string CaPem;    // the issuing CA's certificate
};

class Slapd {
 public:
  // Starts slapd; nullptr with the reason in `why` when slapd or openssl is
  // missing (the caller may skip) or the server does not come up. The latter
  // is a fault of the machine or of this fixture, never a reason to skip: it
  // also fails the running test.
  static std::unique_ptr<Slapd> Start(const Options& opts, std::string* why) {
    bool installed = false;
    std::unique_ptr<Slapd> s = Launch(opts, why, &installed);
    if (!s && installed) ADD_FAILURE() << "the private directory server did not start: " << *why;
    return s;
  }
  ~Slapd();

  int Port() const { return port_; }         // LDAP (StartTLS); a closed port when not listening
  int TlsPort() const { return tls_port_; }  // LDAPS; a closed port when not listening
  const std::string& Dir() const { return dir_; }
  std::string CaPem() const;        // the test CA's certificate
  std::string ServerCertPem() const;  // its own certificate first, then any intermediate
  std::string Log() const;          // slapd's log so far (connections, binds)

  // Issues a certificate for `name` from the fixture's CA, or from a new CA
  // of its own when `foreign`.
  CertFiles MakeCert(const std::string& name, bool foreign) const;

 private:
  Slapd() = default;
  // Start without the test's failure; *installed tells whether the tools are there.
  static std::unique_ptr<Slapd> Launch(const Options& opts, std::string* why, bool* installed);
  std::string dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program (argument vector, no shell) and waits; returns its exit
// status, or -1 when it could not run. Output goes to `log` when given.
int RunTool(const std::vector<std::string>& argv, const std::string& log = "");
// A loopback port that was free a moment ago.
int FreePort();
// Something accepts connections on 127.0.0.1:`port`.
bool CanConnect(int port);

}  // namespace slapdtest
