// The ZooKeeper client before and around the protocol, against TLS peers of
// the test: "ZK_URI" and the credential setting, the connection attempts and
// their pauses, the certificate checks (nothing of the protocol is sent to a
// server that fails them), the choice of the TLS files, and the length checks
// on what a server answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acfg/fakeclock.h"
#include "fake_peer.h"
#include "fixture/sandbox.h"
#include "fixture/zookeeper.h"
#include "foundation/qzk/credential.h"
#include "foundation/qzk/qzk.h"
#include "foundation/qzk/tls.h"
#include "slapdfixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qzktest::FakePeer;

std::string Certs(const std::string& name) { return testfix::CertsDir() + "/" + name; }

FakePeer::Options HangUpAtOnce() {
  FakePeer::Options o;
  o.mode = FakePeer::Mode::kCloseAtOnce;
  return o;
}

// A peer's answer after the handshake: take the session request, hang up.
void TakeRequestAndHangUp(FakePeer& p, SSL* ssl) { p.Read(ssl, 49); }

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs the test in a fresh working directory.
class WorkDir {
 public:
  WorkDir() : old_(fs::current_path()) {
    std::string tmpl = (fs::temp_directory_path() / "qzk-cwd.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  ~WorkDir() {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Copies `from` to `relative` below the working directory with `mode`.
  void Put(const std::string& from, const std::string& relative, mode_t mode) const {
    fs::create_directories(fs::path(dir_ / relative).parent_path());
    fs::copy_file(from, dir_ / relative, fs::copy_options::overwrite_existing);
    ::chmod((dir_ / relative).c_str(), mode);
  }
  const fs::path& Path() const { return dir_; }

 private:
  fs::path old_;
  fs::path dir_;
};

class QzkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(testfix::InstallZooKeeperClientFiles(box_, "quarn", "pw"));
    qzk::ResetForTest();
    qzk::Settings s;
    s.clock = &clock_;
    qzk::SetSettingsForTest(s);
  }
  void TearDown() override { qzk::ResetForTest(); }

  testfix::Sandbox box_;
  acfgtest::FakeClock clock_{true};
};

TEST_F(QzkClient, EmptyServerListFailsAtOnceWithoutConnecting) {
  FakePeer peer(HangUpAtOnce());
  for (const std::optional<std::string>& uri : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>(" , ,")}) {
    SCOPED_TRACE(uri ? "\"" + *uri + "\"" : "unset");
    EnvVar env(qzk::kUriEnv, uri);
    qzk::LevelWatch w = qzk::GetLogLevelW();
    ASSERT_TRUE(w.err);
    EXPECT_EQ(w.err.Error(), "ErrConfigReadFailed: Invalid ZK details");
    EXPECT_FALSE(w.ch);
    EXPECT_EQ(qzk::ClientForTest(), nullptr);
  }
  EXPECT_EQ(peer.Accepts(), 0);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// Every attempt tries each server in turn; a failed attempt is followed by a
// pause of 3 s, also the last; the error is the last server's of the last
// attempt.
TEST_F(QzkClient, RefusedAttemptsEndWithTheLastError) {
  FakePeer hangs_up(HangUpAtOnce());
  const int closed = slapdtest::FreePort();
  EnvVar env(qzk::kUriEnv, "127.0.0.1:" + std::to_string(closed) + ", " + hangs_up.Address());
  errs::error err = qzk::InitQzk();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("ZooKeeper server " + hangs_up.Address() + ": TLS handshake failed"), std::string::npos)
      << err.Error();
  EXPECT_EQ(qzk::ErrorCode(err), qzk::kConnectionLoss);
  EXPECT_EQ(hangs_up.Accepts(), 3);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 3s, 3s}));
  EXPECT_EQ(qzk::ClientForTest(), nullptr);

  // The refused port alone: its own error.
  EnvVar only_closed(qzk::kUriEnv, "127.0.0.1:" + std::to_string(closed));
  err = qzk::InitQzk();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find(": connect: Connection refused"), std::string::npos) << err.Error();
}

// The credential is a setting of the program: without a sound one the
// client opens no connection at all.
TEST_F(QzkClient, CredentialFileIsCheckedBeforeAnyConnection) {
  FakePeer peer(HangUpAtOnce());
  EnvVar env(qzk::kUriEnv, peer.Address());
  const std::string path = box_.Path(qzk::kDefaultCredentialFile);
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no file
    mode_t mode;
    uid_t owner;
    const char* error_part;
  } cases[] = {
      {"missing", std::nullopt, 0600, 0, "No such file or directory"},
      {"readable by the group", "quarn:pw\n", 0640, 0, "has mode 0640; it must be readable by root only"},
      {"readable by others", "quarn:pw\n", 0604, 0, "has mode 0604"},
      {"owned by another user", "quarn:pw\n", 0600, 65534, "is owned by uid 65534, not by root"},
      {"no colon", "quarnpw\n", 0600, 0, "no \":\"; expected \"user:password\""},
      {"empty user", ":pw\n", 0600, 0, "the user name is empty"},
      {"empty password", "quarn:\n", 0600, 0, "the password is empty"},
      {"two lines", "quarn:pw\nother:pw\n", 0600, 0, "more than one line"},
      {"too large", std::string(5000, 'x'), 0600, 0, "is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) {
      if (testfix::InCI()) FAIL() << "changing a file's owner needs root";
      continue;
    }
    fs::remove(path);
    if (c.content) {
      ASSERT_TRUE(box_.WriteFile(qzk::kDefaultCredentialFile, *c.content, c.mode));
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    }
    errs::error err = qzk::InitQzk();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("ZooKeeper credential"), std::string::npos) << err.Error();
    EXPECT_NE(err.Error().find(c.error_part), std::string::npos) << err.Error();
    EXPECT_EQ(err.Error().find("pw\n"), std::string::npos) << "the secret is shown: " << err.Error();
  }
  EXPECT_EQ(peer.Accepts(), 0);

  // The variable names another file; a sound credential lets the client dial.
  const std::string other = box_.Path("/etc/other.cred");
  ASSERT_TRUE(box_.WriteFile("/etc/other.cred", "quarn:a:b\n", 0600));
  EnvVar named(qzk::kCredentialEnv, other);
  EXPECT_EQ(qzk::CredentialFile(), other);
  auto [cred, cerr] = qzk::ReadCredential();
  ASSERT_FALSE(cerr) << cerr.Error();
  EXPECT_EQ(cred.user, "quarn");
  EXPECT_EQ(cred.password, "a:b");  // only the first colon splits
  qzk::Settings s;
  s.clock = &clock_;
  s.attempts = 1;
  qzk::SetSettingsForTest(s);
  EXPECT_TRUE(qzk::InitQzk());
  EXPECT_EQ(peer.Accepts(), 1);
}

TEST(QzkDigest, IdentityIsUserAndBase64OfSha1) {
  qzk::Credential c;
  c.user = "quarn";
  c.password = "pw";
  EXPECT_EQ(c.AuthText(), "quarn:pw");
  // printf quarn:pw | openssl sha1 -binary | base64
  EXPECT_EQ(c.DigestId(), "quarn:32JZYDA4+LsB7kJfsUyB58etYSw=");
}

TEST(QzkAddress, ServerListAndHostPort) {
  {
    EnvVar env(qzk::kUriEnv, " zk1:2281 ,[::1]:2282,, zk3 ");
    EXPECT_EQ(qzk::ServersFromEnv(), (std::vector<std::string>{"zk1:2281", "[::1]:2282", "zk3"}));
  }
  const struct {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"zk1:2281", true, "zk1", "2281"},   {"127.0.0.1:9", true, "127.0.0.1", "9"},
      {"zk1", true, "zk1", "2181"},        {"[::1]:2281", true, "::1", "2281"},
      {"[::1]", true, "::1", "2181"},      {"::1", false, "", ""},
      {"zk1:", false, "", ""},             {":2281", false, "", ""},
      {"zk1:port", false, "", ""},         {"zk1:70000", false, "", ""},
      {"zk1:0", false, "", ""},            {"[::1", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(qzk::SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

// A server whose certificate the client must not trust: nothing of the
// protocol reaches it.
TEST_F(QzkClient, UntrustedServerIsRefusedBeforeAnyProtocolByte) {
  const struct {
    const char* name;
    std::string cert, key;
    std::string host;  // dialled as
    const char* error_part;
  } cases[] = {
      {"signed by an unknown CA", Certs("rogue/cert.pem"), Certs("rogue/key.pem"), "127.0.0.1",
       "unable to get local issuer certificate"},
      // The agent's certificate is signed by the trusted CA but names
      // tepra-test-01 and 127.0.0.1, not "localhost".
      {"for another name", Certs("servercert.pem"), Certs("serverkey.pem"), "localhost", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer({FakePeer::Mode::kTls, c.cert, c.key, {}});
    EnvVar env(qzk::kUriEnv, c.host + ":" + std::to_string(peer.Port()));
    qzk::Settings s;
    s.clock = &clock_;
    s.attempts = 1;
    qzk::SetSettingsForTest(s);
    errs::error err = qzk::InitQzk();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find("certificate refused: " + std::string(c.error_part)), std::string::npos)
        << err.Error();
    EXPECT_GE(peer.Accepts(), 1);
    EXPECT_EQ(peer.Handshakes(), 0);
    EXPECT_EQ(peer.AppBytes(), 0u);
  }
  // The same peer with the right name: the handshake completes and the
  // session request follows.
  FakePeer good({FakePeer::Mode::kTls, Certs("servercert.pem"), Certs("serverkey.pem"), TakeRequestAndHangUp});
  EnvVar env(qzk::kUriEnv, good.Address());
  EXPECT_TRUE(qzk::InitQzk());
  EXPECT_EQ(good.Handshakes(), 1);
  EXPECT_EQ(good.AppBytes(), 49u);  // the framed session request
}

// A CA file in the working directory is used only when it is owned by root
// and nobody else may write it; otherwise the configuration folder's is.
TEST_F(QzkClient, WorkingDirectoryFilesMustBeTrustworthy) {
  WorkDir wd;
  const std::string config_ca = box_.Path(std::string(qzk::kConfigDir) + qzk::kCaFile);
  // The peer's certificate chains to the rogue CA: only a rogue CA file
  // taken from the working directory lets the handshake pass.
  FakePeer peer({FakePeer::Mode::kTls, Certs("rogue/cert.pem"), Certs("rogue/key.pem"), TakeRequestAndHangUp});
  EnvVar env(qzk::kUriEnv, peer.Address());
  qzk::Settings s;
  s.clock = &clock_;
  s.attempts = 1;
  qzk::SetSettingsForTest(s);
  const struct {
    const char* name;
    bool present;
    mode_t mode;
    uid_t owner;
    bool local_used;
  } cases[] = {
      {"absent", false, 0644, 0, false},
      {"root's, read-only for others", true, 0644, 0, true},
      {"root's, private", true, 0600, 0, true},
      {"writable by the group", true, 0664, 0, false},
      {"writable by others", true, 0646, 0, false},
      {"owned by another user", true, 0644, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) {
      if (testfix::InCI()) FAIL() << "changing a file's owner needs root";
      continue;
    }
    fs::remove_all(wd.Path() / "certs");
    if (c.present) {
      wd.Put(Certs("rogue/ca.pem"), qzk::kCaFile, c.mode);
      ASSERT_EQ(::chown(qzk::kCaFile, c.owner, 0), 0);
    }
    EXPECT_EQ(qzk::ChooseFile(qzk::kCaFile), c.local_used ? qzk::kCaFile : config_ca);
    // The client certificate is not in the working directory: the
    // configuration folder's is used.
    EXPECT_EQ(qzk::ChooseFile(qzk::kCertFile), box_.Path(std::string(qzk::kConfigDir) + qzk::kCertFile));
    const int before = peer.Handshakes();
    errs::error err = qzk::InitQzk();
    ASSERT_TRUE(err);  // the peer speaks no ZooKeeper
    EXPECT_EQ(peer.Handshakes() - before, c.local_used ? 1 : 0) << err.Error();
    if (!c.local_used) {
      EXPECT_NE(err.Error().find("certificate refused"), std::string::npos) << err.Error();
    }
  }

  // Both missing: the error names the configuration folder's file and why
  // the working directory's was passed over.
  fs::remove_all(wd.Path() / "certs");
  wd.Put(Certs("rogue/ca.pem"), qzk::kCaFile, 0666);
  fs::remove(config_ca);
  auto [tls, err] = qzk::initTLS();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("reading the trusted CA file: open " + config_ca + ": No such file or directory"),
            std::string::npos) << err.Error();
  EXPECT_NE(err.Error().find("passed over: certs/rootCAs/SSCert.pem has mode 0666"), std::string::npos)
      << err.Error();
}

TEST_F(QzkClient, TLSFileErrorsNameTheFile) {
  const std::string dir = std::string(qzk::kConfigDir);
  const struct {
    const char* name;
    const char* file;
    std::string content;
    const char* error_part;
  } cases[] = {
      {"CA file without certificates", qzk::kCaFile, "not a certificate\n", "no CA certificate in "},
      {"certificate file without a certificate", qzk::kCertFile, "", "no certificate in "},
      {"key file without a key", qzk::kKeyFile, "junk", "no private key in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testfix::InstallZooKeeperClientFiles(box_, "quarn", "pw"));
    ASSERT_TRUE(box_.WriteFile(dir + c.file, c.content, 0600));
    auto [tls, err] = qzk::initTLS();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Error().find(std::string(c.error_part) + box_.Path(dir + c.file)), std::string::npos)
        << err.Error();
  }
  // A key of another pair.
  ASSERT_TRUE(testfix::InstallZooKeeperClientFiles(box_, "quarn", "pw"));
  ASSERT_TRUE(box_.CopyIn(Certs("rogue/clientkey.pem"), dir + qzk::kKeyFile, 0600));
  auto [tls, err] = qzk::initTLS();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("does not belong to the certificate"), std::string::npos) << err.Error();
}

// A ZooKeeper server of the test's own, enough for the log-level client: the
// session answer, the auth, pings, and exists and get-data of any node,
// present and holding "level<n>" on the n-th connection. Connections 2 to
// 1 + `auth_drops` hang up on the auth, the `drops` after them on their
// get-data; the first answers its get-data and hangs up, which ends the watch
// it set.
class DroppingZk {
 public:
  DroppingZk(int drops, int auth_drops) : drops_(drops), auth_drops_(auth_drops) {}

  void Serve(FakePeer& p, SSL* ssl) {
    const int n = ++connections_;
    const bool drop_auth = n > 1 && n <= 1 + auth_drops_;
    const bool drop_get = n > 1 + auth_drops_ && n <= 1 + auth_drops_ + drops_;
    std::string session;
    if (!p.Read(ssl, 49, &session)) return;
    qzk::Writer answer;
    answer.Int(0).Int(30000).Long(100 + n).Buffer(std::string(16, 'p')).Bool(false);
    if (!p.Write(ssl, answer.Frame())) return;
    for (;;) {
      std::string length, body;
      if (!p.Read(ssl, 4, &length)) return;
      if (!p.Read(ssl, static_cast<size_t>(qzk::Reader(length).Int()), &body)) return;
      qzk::Reader r(body);
      const int32_t xid = r.Int();
      const int32_t op = r.Int();
      if ((op == qzk::kOpAuth && drop_auth) || (op == qzk::kOpGetData && drop_get)) return;
      qzk::Writer reply;
      reply.Int(xid).Long(n).Int(qzk::kOk);
      if (op == qzk::kOpExists || op == qzk::kOpGetData) {
        if (op == qzk::kOpGetData) reply.Buffer("level" + std::to_string(n));
        reply.Long(0).Long(0).Long(0).Long(0).Int(0).Int(0).Int(0).Long(0).Int(0).Int(0).Long(0);  // status
      }
      if (!p.Write(ssl, reply.Frame())) return;
      if (op == qzk::kOpGetData && n == 1) return;
    }
  }
  int Connections() const { return connections_.load(); }

 private:
  const int drops_;
  const int auth_drops_;
  std::atomic<int> connections_{0};
};

// The watch's read after its session ended may meet a server that takes a
// new session and drops it again, before or after the credential: such
// losses are retried, after the pause, up to the attempts of a connection;
// past them the watch ends.
TEST_F(QzkClient, WatchOutlivesSessionsLostDuringItsReRead) {
  const struct {
    int drops;       // on the get-data
    int auth_drops;  // on the credential, before those
    const char* delivered;  // "" nothing
    std::vector<std::chrono::nanoseconds> pauses;
  } cases[] = {
      {0, 0, "level2", {}},
      {1, 0, "level3", {}},
      {2, 0, "level4", {3s}},
      {3, 0, "", {3s}},
      {0, 1, "level3", {3s}},
      {0, 2, "level4", {3s, 3s}},
      {1, 1, "level4", {3s}},
      {0, 3, "", {3s, 3s, 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("connections dropped on the get-data: " + std::to_string(c.drops) +
                 ", on the credential: " + std::to_string(c.auth_drops));
    qzk::ResetForTest();
    acfgtest::FakeClock clock(true);
    qzk::Settings s;
    s.clock = &clock;
    qzk::SetSettingsForTest(s);
    DroppingZk zk(c.drops, c.auth_drops);
    FakePeer peer({FakePeer::Mode::kTls, Certs("servercert.pem"), Certs("serverkey.pem"),
                   [&](FakePeer& p, SSL* ssl) { zk.Serve(p, ssl); }});
    EnvVar env(qzk::kUriEnv, peer.Address());
    qzk::LevelWatch w = qzk::GetLogLevelW();
    ASSERT_FALSE(w.err) << w.err.Error();
    EXPECT_EQ(w.level, "level1");
    if (*c.delivered) {
      auto r = w.ch->ReceiveUntil(std::chrono::steady_clock::now() + 60s);
      ASSERT_TRUE(r.value);
      EXPECT_EQ(*r.value, c.delivered);
      EXPECT_EQ(qzk::RunningWatchTasksForTest(), 1);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (qzk::RunningWatchTasksForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(qzk::RunningWatchTasksForTest(), 0);
      EXPECT_EQ(qzk::ErrorCode(qzk::LastWatchEndForTest()), qzk::kConnectionLoss)
          << qzk::LastWatchEndForTest().Error();
      EXPECT_FALSE(w.ch->TryReceive());
      EXPECT_EQ(zk.Connections(), 1 + c.drops + c.auth_drops);
    }
    EXPECT_EQ(clock.Sleeps(), c.pauses);
    qzk::ResetForTest();  // before the peer goes
  }
}

// What a server answers is length-checked before it is read: a frame above
// 1 MiB or below the fixed part of its record ends the connection with an
// error, at once, whatever follows.
TEST(QzkFrames, BadLengthsFromTheServerEndTheConnection) {
  const std::string session_answer = [] {
    qzk::Writer w;
    w.Int(0).Int(1000).Long(42).Buffer(std::string(16, 'p')).Bool(false);
    return w.Frame();
  }();
  auto length = [](int32_t n) { return qzk::Writer().Int(n).Bytes(); };
  const struct {
    const char* name;
    std::string session;  // the answer to the session request
    std::string reply;    // the answer to the first request after it ("" none)
    const char* error_part;
  } cases[] = {
      {"session answer of 2 GiB", length(0x7fffffff), "", "bad frame length 2147483647"},
      {"session answer just above 1 MiB", length((1 << 20) + 1), "", "bad frame length 1048577"},
      {"session answer shorter than its fixed part", length(12) + std::string(12, '\0'), "", "bad frame length 12"},
      {"negative session answer length", length(-7), "", "bad frame length -7"},
      {"reply of 1 GiB", session_answer, length(1 << 30), "bad frame length 1073741824"},
      {"reply shorter than its header", session_answer, length(8) + std::string(8, '\0'), "bad frame length 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer({FakePeer::Mode::kTls, Certs("zookeeper/cert.pem"), Certs("zookeeper/key.pem"),
                   [&](FakePeer& p, SSL* ssl) {
                     if (!p.Read(ssl, 49) || !p.Write(ssl, c.session)) return;
                     std::string request_length;
                     if (c.reply.empty() || !p.Read(ssl, 4, &request_length)) return;
                     qzk::Reader r(request_length);
                     if (!p.Read(ssl, static_cast<size_t>(r.Int())) || !p.Write(ssl, c.reply)) return;
                     std::string rest;
                     p.Read(ssl, 1, &rest);  // until the client hangs up
                   }});
    const auto start = std::chrono::steady_clock::now();
    auto [conn, err] = qzk::Conn::Open(peer.Address(), testfix::ZooKeeper::ClientTLS(), {});
    if (c.reply.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Error().find(c.error_part), std::string::npos) << err.Error();
    } else {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(conn->SessionId(), 42);
      auto [exists, cerr] = conn->Exists("/a");
      ASSERT_TRUE(cerr);
      EXPECT_NE(cerr.Error().find(c.error_part), std::string::npos) << cerr.Error();
      EXPECT_FALSE(conn->Alive());
      EXPECT_EQ(conn->Exists("/a").second.Error(), cerr.Error());  // closed for good
    }
    // Refused on the length alone: no waiting for the bytes announced.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
