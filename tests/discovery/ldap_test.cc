// The directory walk against a real slapd with TLS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/discovery/discovery.h"
#include "sandbox.h"
#include "slapdfixture.h"

namespace discovery {
namespace {

using discoverytest::Sandbox;

// Both the proxy entry in the directory and the sandbox password file use this value, so the bind
// works by default. A test that wants it to fail rewrites only the file.
constexpr const char* kPassword = "proxy-Secret-42";

// The tree: o=corp > ou=eng > cn=localhost (the server), plus the proxy user.
// Each info text, when not empty, becomes that object's "quarnhost-info".
std::string Tree(const std::string& orgInfo, const std::string& ouInfo, const std::string& srvInfo) {
  // Adds the class and the attribute as a pair, so an object without info gets neither and stays
  // in the tree as a plain entry that the walk must pass over. The server entry below does without
  // the extra class and adds the attribute alone.
  auto holder = [](const std::string& info) {
    return info.empty() ? std::string() : "objectClass: quarnHostHolder\nquarnhost-info: " + info + "\n";
  };
  // A blank line ends an LDIF record, so each info text has to come before the one that closes its
  // object. Parents stand before their children because an entry can only be added under one that
  // exists.
  return "dn: o=corp\nobjectClass: organization\no: corp\n" + holder(orgInfo) +
         "\n"
         "dn: ou=eng,o=corp\nobjectClass: organizationalUnit\nou: eng\n" +
         holder(ouInfo) +
         "\n"
         "dn: cn=localhost,ou=eng,o=corp\nobjectClass: WirroServer\ncn: localhost\n" +
         (srvInfo.empty() ? "" : "quarnhost-info: " + srvInfo + "\n") +
         "\n"
         "dn: cn=proxy,o=corp\nobjectClass: person\ncn: proxy\nsn: proxy\nuserPassword: " +
         kPassword + "\n";
}

// Each test gets a fresh fixture, so ports, files and the slapd log start clean. Up() must succeed
// before any helper that reads slapd_ is used. Within one test the log only grows, which makes the
// order of checks matter when Discover() runs more than once.
class LdapWalk : public ::testing::Test {
 protected:
  // Starts slapd and lays out the sandbox as a server of that directory.
  bool Up(const slapdtest::Options& opts) {
    std::string why;
    slapd_ = slapdtest::Slapd::Start(opts, &why);
    if (!slapd_) {
      why_ = why;
      return false;
    }
    // Name and context together give the entry where the walk starts: localhost in OU=eng.O=corp
    // becomes cn=localhost,ou=eng,o=corp.
    sb_.Write(platform::kTlvdConf,
              "tlvd.server-name=localhost\ntlvd.server-context=OU=eng.O=corp\nbase.tree-name=TREE\n");
    // Without TLS no trust files are written, so a test that needs them has to supply its own.
    if (opts.Tls) {
      sb_.Write(platform::kServerCert, slapd_->ServerCertPem());
      sb_.Write(std::string(platform::kCaDir) + "/ca.pem", slapd_->CaPem());
    }
    const char* src = std::getenv("QUARN_SOURCE_DIR");
    const std::string tool = platform::Path(platform::kLockboxFetch);
    // copy_file does not create folders and throws when the target exists, so the parent is made
    // first and Up() can run only once per sandbox.
    std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
    std::filesystem::copy_file(std::string(src ? src : ".") + "/testbed/lockbox/lockbox_fetch", tool);
    SetCredentials("cn=proxy,o=corp", kPassword);
    // Both ports are set even when slapd does not listen on the LDAP one; that is how a test gets
    // a closed LDAP port with a working LDAPS port beside it.
    telv_.Settings.Port = slapd_->Port();
    telv_.Settings.TlsPort = slapd_->TlsPort();
    telv_.Settings.Timeout = std::chrono::seconds(5);
    return true;
  }
  // Can be called again between two Discover() calls to change what the next bind uses; the
  // directory's own entry stays as it was.
  void SetCredentials(const std::string& user, const std::string& password) {
    sb_.Write("/opt/halvern/lockbox/etc/username", user + "\n");
    sb_.Write("/opt/halvern/lockbox/etc/password", password + "\n");
  }
  // Passes the same telv_ each time, so settings changed by a test apply from the next call on,
  // and the result can also be read from telv_.QuarnInfo.
  std::pair<std::shared_ptr<QuarnInfo>, errs::error> Discover() { return DiscoveryMyQuarn("", telv_); }
  // Search bases in the order slapd saw them.
  std::vector<std::string> SearchBases() const {
    // Holds one entry per logged search, repeats included, from the start of slapd and not just
    // from the last Discover().
    std::vector<std::string> bases;
    const std::string log = slapd_->Log();
    for (size_t p = 0; (p = log.find("SRCH base=\"", p)) != std::string::npos;) {
      // Skips the 11 characters of the marker, so p stands on the first character of the DN and
      // the next find cannot match the same place again.
      p += 11;
      std::string b = log.substr(p, log.find('"', p) - p);
      // Lower case lets the tests compare against one spelling, though the configuration writes
      // OU=eng.O=corp.
      std::transform(b.begin(), b.end(), b.begin(), ::tolower);
      bases.push_back(b);
    }
    return bases;
  }
  // The space before BIND keeps UNBIND lines from matching. Once a bind is logged this stays true,
  // so a check that none happened must come before the first successful connection.
  bool SawBind() const { return slapd_->Log().find(" BIND ") != std::string::npos; }

  // Declared first and so destroyed last: the sandbox root is set before the other members exist
  // and is removed after slapd has gone.
  Sandbox sb_;
  std::unique_ptr<slapdtest::Slapd> slapd_;
  std::string why_;
  Telv telv_;
};

// Has to be a macro, since GTEST_SKIP returns from the function it stands in. The variadic form is
// needed because the commas inside Options{...} would otherwise split it into several macro
// arguments.
#define UP_OR_SKIP(...) \
  if (!Up(__VA_ARGS__)) GTEST_SKIP() << "no test directory: " << why_

TEST_F(LdapWalk, WalksUpToTheOrganisation) {
  // Only the topmost object has a value, so the walk must pass two entries without one before it
  // finds it.
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["cfg1.corp:8443","cfg2.corp"]})", "", "")});
  auto [qi, err] = Discover();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(qi->ConfigServers, (std::vector<std::string>{"cfg1.corp:8443", "cfg2.corp"}));
  EXPECT_EQ(qi->Fdn, "CN=localhost,OU=eng,O=corp");
  EXPECT_EQ(qi->ServerName, "localhost");
  EXPECT_EQ(telv_.QuarnInfo.ConfigServers, qi->ConfigServers);
  EXPECT_EQ(SearchBases(),
            (std::vector<std::string>{"cn=localhost,ou=eng,o=corp", "ou=eng,o=corp", "o=corp"}));
  // The search used the proxy user over TLS (StartTLS on the LDAP port).
  const std::string log = slapd_->Log();
  // Method 128 is the simple bind, which carries the password itself; the StartTLS request checked
  // next is what keeps it off the wire in clear.
  EXPECT_NE(log.find("BIND dn=\"cn=proxy,o=corp\" method=128"), std::string::npos) << log;
  EXPECT_NE(log.find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos);
}

TEST_F(LdapWalk, NearestValueWinsAndWalkStops) {
  // The two levels hold different values, so the result shows which one was used.
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["org"]})", "", R"({"ConfigServers":["srv"]})")});
  auto [qi, err] = Discover();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(qi->ConfigServers, std::vector<std::string>{"srv"});  // key matched without regard to case
  EXPECT_EQ(SearchBases(), std::vector<std::string>{"cn=localhost,ou=eng,o=corp"});
}

TEST_F(LdapWalk, NonJsonStopsTheWalk) {
  // The organisation holds a valid value, so going on past the broken text at ou=eng would succeed
  // and fail this test.
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["org"]})", "not json", "")});
  auto [qi, err] = Discover();
  ASSERT_TRUE(err);
  // The info object is there even when an error is returned; it is just empty.
  EXPECT_TRUE(qi->ConfigServers.empty());
  EXPECT_EQ(SearchBases(), (std::vector<std::string>{"cn=localhost,ou=eng,o=corp", "ou=eng,o=corp"}));
}

TEST_F(LdapWalk, NothingFound) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree("", "", "")});
  auto [qi, err] = Discover();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "quarninfo not found");
  // All three levels are searched before the walk gives up.
  EXPECT_EQ(SearchBases().size(), 3u);
}

TEST_F(LdapWalk, LdapsWhenTheLdapPortIsClosed) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", ""), .ListenLdap = false});
  auto [qi, err] = Discover();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(qi->ConfigServers, std::vector<std::string>{"x"});
  // No StartTLS request in the log means TLS was there from the start of the connection, on the
  // LDAPS port.
  EXPECT_EQ(slapd_->Log().find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos);
}

TEST_F(LdapWalk, NoPlainTextWhenStartTlsFails) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", ""), .Tls = false});
  // Trust material as a server would have it; the directory just has no TLS.
  auto other = slapdtest::Slapd::Start({.Ldif = Tree("", "", "")}, &why_);
  ASSERT_NE(other, nullptr) << why_;
  // With these files in place the failure has to come from StartTLS and not from a missing
  // certificate.
  sb_.Write(platform::kServerCert, other->ServerCertPem());
  sb_.Write(std::string(platform::kCaDir) + "/ca.pem", other->CaPem());
  auto [qi, err] = Discover();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("StartTLS"), std::string::npos) << err.Error();
  EXPECT_FALSE(SawBind()) << slapd_->Log();
  EXPECT_TRUE(SearchBases().empty());
}

TEST_F(LdapWalk, UntrustedDirectoryNeverSeesTheBind) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", "")});
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* errPart;
  };
  // The name the directory must prove is taken from the local server certificate, so swapping that
  // file for one made out to other.test is enough to make the real directory fail the check.
  const Case cases[] = {
      {"wrong name", [&] { sb_.Write(platform::kServerCert, slapd_->MakeCert("other.test", false).CertPem); },
       "not trusted for \"other.test\""},
      {"foreign CA", [&] {
         sb_.Write(std::string(platform::kCaDir) + "/ca.pem", slapd_->MakeCert("localhost", true).CaPem);
       },
       "not trusted"},
      {"no server certificate", [&] { sb_.Write(platform::kServerCert, "garbage\n"); }, "no certificate"},
  };
  for (const auto& c : cases) {
    // Restores good files first, so each case breaks exactly one thing and nothing carries over
    // from the case before.
    sb_.Write(platform::kServerCert, slapd_->ServerCertPem());
    sb_.Write(std::string(platform::kCaDir) + "/ca.pem", slapd_->CaPem());
    c.setup();
    auto [qi, err] = Discover();
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Error().find(c.errPart), std::string::npos) << c.what << ": " << err.Error();
    EXPECT_FALSE(SawBind()) << c.what;
  }
  // The same directory with the right trust material is fine.
  sb_.Write(platform::kServerCert, slapd_->ServerCertPem());
  sb_.Write(std::string(platform::kCaDir) + "/ca.pem", slapd_->CaPem());
  auto [qi, err] = Discover();
  EXPECT_FALSE(err) << err.Error();
  // Must come last: this run does bind, and the log would then spoil every check above that no
  // bind was seen.
  EXPECT_TRUE(SawBind());
}

// A directory whose certificate comes from an intermediate CA sends that CA
// with its own certificate; only the root is in the CA folder. Both ways of
// connecting build the path through the chain the directory sent.
TEST_F(LdapWalk, CertificateFromAnIntermediateCa) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", ""), .Intermediate = true});
  struct Row {
    const char* name;
    bool ldaps;  // the LDAP port is closed: LDAP over TLS on the LDAPS port
  };
  for (const Row row : {Row{"StartTLS", false}, Row{"LDAP over TLS", true}}) {
    SCOPED_TRACE(row.name);
    // A free port has no listener, so the connection there is refused and TlsPort, still set by
    // Up(), is used instead.
    telv_.Settings.Port = row.ldaps ? slapdtest::FreePort() : slapd_->Port();
    auto [qi, err] = Discover();
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(qi->ConfigServers, std::vector<std::string>{"x"});
  }
  EXPECT_TRUE(SawBind());
}

TEST_F(LdapWalk, CredentialsAreCheckedAndNeverShown) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", "")});
  // An empty password would make an anonymous bind: refused before binding.
  SetCredentials("cn=proxy,o=corp", "");
  auto [qi1, err1] = Discover();
  ASSERT_TRUE(err1);
  // Checked before the second attempt, which does reach the directory and leaves a bind in the
  // log.
  EXPECT_FALSE(SawBind());

  SetCredentials("cn=proxy,o=corp", "Wrong-Pass-987");
  auto [qi2, err2] = Discover();
  ASSERT_TRUE(err2);
  // Code 49 is LDAP's invalidCredentials, so this password was really sent and turned down by the
  // directory.
  EXPECT_NE(err2.Error().find("Result Code 49"), std::string::npos) << err2.Error();
  EXPECT_EQ(err2.Error().find("Wrong-Pass-987"), std::string::npos);
  EXPECT_TRUE(SearchBases().empty());
}

TEST_F(LdapWalk, DeadDirectoryIsBoundedInTime) {
  UP_OR_SKIP(slapdtest::Options{.Ldif = Tree(R"({"configServers":["x"]})", "", "")});
  // A listener that accepts (the kernel completes the handshake) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname reads it back into the same
  // struct for the settings below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Only the LDAP port is moved. TlsPort still leads to the live slapd, so the expected error also
  // shows that silence on the first port does not end in a successful answer from the second.
  telv_.Settings.Port = ntohs(a.sin_port);
  telv_.Settings.Timeout = std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto [qi, err] = Discover();
  EXPECT_TRUE(err);
  // The bound is far above the one-second timeout, so a slow machine passes while a hang does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ::close(fd);
}

}  // namespace
}  // namespace discovery
