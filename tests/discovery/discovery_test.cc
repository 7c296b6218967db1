#include "foundation/discovery/discovery.h"

#include <gtest/gtest.h>

#include "sandbox.h"
#include "slapdfixture.h"

namespace discovery {
namespace {

using discoverytest::Sandbox;

TEST(SplitFDN, Table) {
  struct Case {
    std::string fdn;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {".CN=srv.OU=eng.O=corp.T=tree.", {"CN=srv", "OU=eng", "O=corp"}},
      // An escaped dot stays inside its part, backslash kept.
      {".CN=a\\.b.O=corp.T=tree.", {"CN=a\\.b", "O=corp"}},
      // An escaped backslash before a dot: the dot separates.
      {".CN=a\\\\.O=corp.T=tree.", {"CN=a\\\\", "O=corp"}},
      // A single part (no tree) is kept.
      {".CN=only.", {"CN=only"}},
      // Text after the last separator is not a part.
      {".CN=srv.O=corp.T=tree", {"CN=srv"}},
      // The character at index 0 is never a separator, whatever it is.
      {"XCN=srv.O=corp.T=t.", {"CN=srv", "O=corp"}},
      {"", {}},
      {".", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFDN(c.fdn), c.want) << c.fdn;
}

TEST(TelvServerCxt, ReadsTlvdConf) {
  struct Case {
    std::string conf;
    std::string host;     // "" when an error is expected
    std::string ldapForm;
  };
  const Case cases[] = {
      {"tlvd.server-name=srv\ntlvd.server-context=OU=eng.O=corp\nbase.tree-name=tree\n", "srv",
       "CN=srv,OU=eng,O=corp"},
      // Only the second "="-part is the name; the context keeps later "=".
      {"tlvd.server-name=a=b\ntlvd.server-context=OU=x.O=y\nbase.tree-name=T1\n", "a", "CN=a,OU=x,O=y"},
      // Later lines override earlier ones; CRLF endings are tolerated.
      {"tlvd.server-name=old\r\ntlvd.server-name=new\r\ntlvd.server-context=O=c\r\nbase.tree-name=t\r\n", "new",
       "CN=new,O=c"},
      // No context line.
      {"tlvd.server-name=srv\nbase.tree-name=tree\n", "", ""},
      // A key line without "=" sets nothing.
      {"tlvd.server-name\ntlvd.server-context=O=c\nbase.tree-name=t\n", "", ""},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.Write(platform::kTlvdConf, c.conf);
    Telv t;
    errs::error err = t.GetServerCxt();
    if (c.host.empty()) {
      ASSERT_TRUE(err) << c.conf;
      EXPECT_EQ(err.Error(),
                "Failed to get server FDN from tlvd.conf, unable to find server-name, server-context, and "
                "tree-name (one or more)");
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(t.ServerHostName, c.host);
    auto [ldap, e2] = t.GetFdnLdapFormat();
    ASSERT_FALSE(e2);
    EXPECT_EQ(ldap, c.ldapForm);
  }
}

TEST(TelvServerCxt, MissingFileAndEmptyFields) {
  Sandbox sb;
  Telv t;
  errs::error err = t.GetServerCxt();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("tlvd.conf"), std::string::npos);
  EXPECT_EQ(t.GetFdnLdapFormat().second.Error(), "FDN is empty");
  EXPECT_EQ(t.GetHostName().second.Error(), "Host name is empty");
}

TEST(RequestScheme, OnlyExactTrueSwitchesToHttp) {
  EXPECT_FALSE(NoHttpsRequested(nullptr));
  for (const char* v : {"true", "TRUE"}) EXPECT_TRUE(NoHttpsRequested(v)) << v;
  for (const char* v : {"True", "1", "yes", "", " true"}) EXPECT_FALSE(NoHttpsRequested(v)) << v;
}

// A directory reader with canned answers.
class FakeInfo : public ServerInfo {
 public:
  errs::error cxtErr;
  std::vector<std::string> servers;
  errs::error lookupErr;
  int lookups = 0;
  std::pair<TelvCxtQuarnInfo, errs::error> GetQuarninfo() override {
    ++lookups;
    return {{servers}, lookupErr};
  }
  std::pair<std::string, errs::error> GetFdnLdapFormat() override { return {"CN=s,O=c", nullptr}; }
  std::pair<std::string, errs::error> GetHostName() override { return {"s", nullptr}; }
  errs::error GetServerCxt() override { return cxtErr; }
};

TEST(DiscoveryMyQuarn, GivenServerSkipsTheDirectory) {
  Sandbox sb;
  FakeInfo info;
  info.servers = {"from-directory"};
  auto old = std::make_shared<QuarnInfo>();
  old->ConfigServers = {"stale"};
  auto [qi, err] = DiscoveryMyQuarn("cfg.example:8443", info, old);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(qi, old);
  EXPECT_EQ(info.lookups, 0);
  EXPECT_EQ(qi->ConfigServers, std::vector<std::string>{"cfg.example:8443"});
  EXPECT_EQ(qi->Fdn, "CN=s,O=c");
  EXPECT_EQ(qi->ServerName, "");  // no certificate in the sandbox
}

TEST(DiscoveryMyQuarn, ErrorsAndEmptyList) {
  Sandbox sb;
  {
    FakeInfo info;
    info.cxtErr = errs::New("no conf");
    auto [qi, err] = DiscoveryMyQuarn("", info);
    EXPECT_EQ(qi, nullptr);
    EXPECT_EQ(err.Error(), "no conf");
  }
  {
    // The lookup's error comes back with the record.
    FakeInfo info;
    info.lookupErr = errs::New("ldap down");
    auto [qi, err] = DiscoveryMyQuarn("", info);
    ASSERT_NE(qi, nullptr);
    EXPECT_EQ(err.Error(), "ldap down");
  }
  {
    // Success with no server is never handed out as success.
    FakeInfo info;
    auto [qi, err] = DiscoveryMyQuarn("", info);
    ASSERT_NE(qi, nullptr);
    EXPECT_EQ(err.Error(), "quarninfo not found");
  }
  {
    FakeInfo info;
    info.servers = {"a", "b"};
    auto [qi, err] = DiscoveryMyQuarn("", info);
    ASSERT_FALSE(err);
    EXPECT_EQ(qi->ConfigServers, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(VerifyPeerCertificate, EmptyExpectedNameFails) {
  // Checked before anything else: no name, no trust, whatever the certificate.
  errs::error err = VerifyPeerCertificate("", "", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("no expected server name"), std::string::npos) << err.Error();
}

TEST(GetServerName, CommonNameOrEmpty) {
  Sandbox sb;
  EXPECT_EQ(GetServerName(), "");  // missing
  sb.Write(platform::kServerCert, "not a certificate\n");
  EXPECT_EQ(GetServerName(), "");
  const std::string cert = platform::Path(platform::kServerCert);
  ASSERT_EQ(slapdtest::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", sb.Root() + "/k.pem",
                                "-out", cert, "-days", "1", "-subj", "/O=Org/CN=fs1.corp.example"}),
            0);
  EXPECT_EQ(GetServerName(), "fs1.corp.example");
}

}  // namespace
}  // namespace discovery
