// The client's TLS material: CA folder, certificate and key, and the
// errors and log lines of a client that cannot be built.
#include "wire/https/tls_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "wire/https/client.h"

namespace {

// Checks how the CA folder and the client's certificate and key are loaded, first through the
// loader functions and then through Client::New, which uses the same files. Cert reads ready-made
// PEM text, the tests write it or spoiled variants into the sandbox, and the loaders are then
// judged by their counts, flags and exact error texts. Files have to be in place before a loader
// or Client::New is called.
std::string Cert(const std::string& rel) {
  std::string out;
  EXPECT_FALSE(https::ReadWholeFile(testfix::CertsDir() + "/" + rel, &out)) << rel;
  return out;
}

// Each test gets a new sandbox that already holds one CA certificate and a matching client pair;
// the tests add to these files or overwrite them. The path helpers give the real locations inside
// the sandbox.
class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
  }
  void TearDown() override { qlog::ResetForTest(); }
  std::string CaDir() const { return box_.Path("/etc/opt/halvern/certs"); }
  std::string CertFile() const { return box_.Path("/etc/ssl/servercerts/servercert.pem"); }
  std::string KeyFile() const { return box_.Path("/etc/ssl/servercerts/serverkey.pem"); }
  testfix::Sandbox box_;
};

TEST_F(TlsFilesTest, CAFolderTakesEveryCertificateOfEveryFile) {
  // A second file holding two certificates, and one holding none.
  ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/certs/b-two.pem",
                             Cert("rogue/ca.pem") + "\n" + Cert("quarnsim/cert.pem")));
  ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/certs/c-readme.txt", "not a certificate\n"));
  // A block that does not parse is skipped, as the Go pool skips it.
  ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/certs/d-broken.pem",
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  std::string pem;
  // Starts at a value no folder can yield, so a loader that left it untouched would fail the
  // check.
  int count = -1;
  ASSERT_FALSE(https::LoadCAFolder(CaDir(), &pem, &count));
  // One certificate from the sandbox's own CA file plus two from b-two.pem; the text file and the
  // broken block add none.
  EXPECT_EQ(count, 3);
  // The broken block must be missing from the collected PEM text too, not just from the count.
  EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE-----\nAAAA\n"), std::string::npos);
}

TEST_F(TlsFilesTest, CAFolderErrorsReadLikeGo) {
  std::string pem;
  int count = 0;
  errs::error err = https::LoadCAFolder(box_.Path("/nowhere"), &pem, &count);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "open " + box_.Path("/nowhere") + ": no such file or directory");

  // A subdirectory is an error, unlike a file without certificates. On Linux a directory can be
  // opened for reading but not read, hence "read" in this message where the missing folder gives
  // "open".
  ASSERT_TRUE(box_.MakeDir("/etc/opt/halvern/certs/sub"));
  err = https::LoadCAFolder(CaDir(), &pem, &count);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "read " + CaDir() + "/sub: is a directory");
}

TEST_F(TlsFilesTest, ClientIdentity) {
  struct Case {
    const char* name;
    std::string cert, key;
    // Set when the certificate itself cannot be parsed. Trouble with the key, or a key that does
    // not match, leaves it false, so callers can tell the two apart.
    bool parse_failed;
    std::string error;  // "" for success; else a part of the error text
  };
  const std::string cert = Cert("servercert.pem"), key = Cert("serverkey.pem");
  const Case cases[] = {
      {"pair", cert, key, false, ""},
      {"no PEM block", "just text\n", key, true, "no PEM block"},
      {"first block is the key", key + cert, key, true, "x509"},
      {"key of another certificate", cert, Cert("rogue/clientkey.pem"), false,
       "tls: private key does not match public key"},
      {"key file without PEM", cert, "nothing here\n", false, "failed to find any PEM data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written for every case, so nothing carries over from the one before.
    ASSERT_TRUE(box_.WriteFile("/etc/ssl/servercerts/servercert.pem", c.cert));
    ASSERT_TRUE(box_.WriteFile("/etc/ssl/servercerts/serverkey.pem", c.key, 0600));
    https::ClientIdentity id;
    bool parse_failed = false;
    errs::error err = https::LoadClientIdentity(CertFile(), KeyFile(), &id, &parse_failed);
    EXPECT_EQ(parse_failed, c.parse_failed);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Error();
      // The name comes out of the loaded certificate and must match the sandbox's server name.
      EXPECT_EQ(id.common_name, box_.ServerName());
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(c.error), std::string::npos) << err.Error();
    }
  }

  https::ClientIdentity id;
  bool parse_failed = false;
  // The last case left a good certificate in place, so the missing key file is the one thing wrong
  // here.
  errs::error err = https::LoadClientIdentity(CertFile(), box_.Path("/missing.pem"), &id, &parse_failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "open " + box_.Path("/missing.pem") + ": no such file or directory");
}

// Client::New logs the start-up lines of the agent's client set-up.
TEST_F(TlsFilesTest, NewClientLogsAsStartUpDoes) {
  // mkstemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/https-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Replaces the logger from SetUp with one that writes to the file at debug level, so that lines
  // below error level are kept as well.
  ASSERT_FALSE(qlog::QlogInit(qlog::Logger{fd, "debug", "TEST"}));

  auto [client, err] = https::Client::New(https::DefaultOptions());
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(client->CertCommonName(), box_.ServerName());
  EXPECT_EQ(client->TrustedCertCount(), 1);

  // Made after the first client, so one log holds both a successful start and a failed one.
  ASSERT_TRUE(box_.MakeDir("/etc/opt/halvern/certs/sub"));
  auto [none, err2] = https::Client::New(https::DefaultOptions());
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err2);

  std::string log;
  ASSERT_FALSE(https::ReadWholeFile(path, &log));
  // The logger lets go of the descriptor before it is closed; otherwise a later log line could go
  // to a closed or reused descriptor.
  qlog::ResetForTest();
  close(fd);
  unlink(path);

  const std::string ca_file = CaDir() + "/quarn-test-ca.pem";
  for (const std::string& want : {
           "Adding file " + ca_file + " to caCertPool in agent client ",
           "tepra server dns name from cert is " + box_.ServerName(),
           "Error while reading file " + CaDir() + "/sub with error read " + CaDir() + "/sub: is a directory",
       }) {
    // Looks for each text anywhere in the log, so prefixes, other lines and their order do not
    // matter.
    EXPECT_NE(log.find(want), std::string::npos) << "missing: " << want << "\nlog:\n" << log;
  }
}

TEST_F(TlsFilesTest, NewClientRefusesUnparsableCertificate) {
  // The key stays good, so the refusal is due to the certificate alone. The caller gets a null
  // client together with the error.
  ASSERT_TRUE(box_.WriteFile("/etc/ssl/servercerts/servercert.pem", "no certificate here\n"));
  auto [client, err] = https::Client::New(https::DefaultOptions());
  EXPECT_EQ(client, nullptr);
  ASSERT_TRUE(err);
}

}  // namespace
