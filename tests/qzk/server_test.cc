// The ZooKeeper log-level client against a real ZooKeeper server over TLS
// (one server for this binary, see fixture/zookeeper.h): the configuration
// tree and its access lists, the watch on the log level, a wrong password,
// idle sessions, server restarts, and a program that logs without a level of
// its own following the node.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "acfg/fakeclock.h"
#include "fixture/sandbox.h"
#include "fixture/zookeeper.h"
#include "foundation/qzk/qzk.h"
#include "slapdfixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "quarn";
constexpr const char* kPassword = "pw";
// printf quarn:pw | openssl sha1 -binary | base64
constexpr const char* kDigestId = "quarn:32JZYDA4+LsB7kJfsUyB58etYSw=";
constexpr const char* kLevelNode = "/dornwell/quarn/config/loglevel";

const std::vector<qzk::ACL> kDigestAcl = {{31, "digest", kDigestId}};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class QzkServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_ZOOKEEPER(zk);
    zk_ = zk;
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(testfix::InstallZooKeeperClientFiles(box_, kUser, kPassword));
    setenv(qzk::kUriEnv, zk_->SecureAddress().c_str(), 1);
    qzk::ResetForTest();
    if (!zk_->Server().Running()) {
      std::string why;
      ASSERT_TRUE(zk_->Server().Restart(&why)) << why;
    }
    ASSERT_FALSE(zk_->DeleteTree("/dornwell"));
  }
  void TearDown() override {
    qzk::ResetForTest();
    unsetenv(qzk::kUriEnv);
  }

  // Each value arriving on the channel within `limit`, until `want`.
  static std::vector<std::string> ReceiveUntil(conc::Channel<std::string>& ch, const std::string& want,
                                               std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.empty() || got.back() != want) {
      auto r = ch.ReceiveUntil(deadline);
      if (!r) break;
      got.push_back(*r.value);
    }
    return got;
  }

  testfix::ZooKeeper* zk_ = nullptr;
  testfix::Sandbox box_;
};

TEST_F(QzkServer, MissingTreeIsCreatedWithTheDigestAccessList) {
  ASSERT_FALSE(qzk::InitQzk());
  for (const qzk::TreeNode& node : qzk::kConfigTree) {
    SCOPED_TRACE(node.path);
    auto [data, err] = zk_->GetData(node.path);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(data, node.data);
    auto [acl, aerr] = zk_->GetAcl(node.path);
    ASSERT_FALSE(aerr) << aerr.Error();
    EXPECT_EQ(acl, kDigestAcl);
  }
  const struct {
    const char* path;
    std::vector<std::string> children;
  } shape[] = {
      {"/dornwell", {"quarn"}},
      {"/dornwell/quarn", {"config"}},
      {"/dornwell/quarn/config", {"loglevel", "mediavolume", "recovery"}},
      {"/dornwell/quarn/config/mediavolume", {"mediavolpath", "servername"}},
  };
  for (const auto& s : shape) EXPECT_EQ(zk_->Children(s.path).first, s.children) << s.path;

  // The server's own client: an anonymous session may not read the node;
  // after authenticating with the same user and password it may, so the
  // server derives the same identity as the access list holds.
  const std::string out = zk_->Server().Cli({std::string("get ") + kLevelNode,
                                             std::string("addauth digest ") + kUser + ":" + kPassword,
                                             std::string("get ") + kLevelNode,
                                             std::string("getAcl ") + kLevelNode});
  EXPECT_NE(out.find("Insufficient permission : " + std::string(kLevelNode)), std::string::npos) << out;
  EXPECT_NE(out.find("\nerror\n"), std::string::npos) << out;
  EXPECT_NE(out.find("'digest,'" + std::string(kDigestId) + "\n: cdrwa"), std::string::npos) << out;
}

TEST_F(QzkServer, ExistingNodesAreLeftAsTheyAre) {
  const std::vector<qzk::ACL> open_acl = {{31, "world", "anyone"}};
  const std::vector<qzk::ACL> level_acl = {{31, "digest", kDigestId}, {1, "world", "anyone"}};
  ASSERT_FALSE(zk_->Create("/dornwell", "mine", open_acl));
  ASSERT_FALSE(zk_->Create("/dornwell/quarn", "", open_acl));
  ASSERT_FALSE(zk_->Create("/dornwell/quarn/config", "", open_acl));
  ASSERT_FALSE(zk_->Create(kLevelNode, "warn", level_acl));

  qzk::LevelWatch w = qzk::GetLogLevelW();
  ASSERT_FALSE(w.err) << w.err.Error();
  EXPECT_EQ(w.level, "warn");
  EXPECT_EQ(zk_->GetData("/dornwell").first, "mine");
  EXPECT_EQ(zk_->GetAcl("/dornwell").first, open_acl);
  EXPECT_EQ(zk_->GetAcl("/dornwell/quarn/config").first, open_acl);
  EXPECT_EQ(zk_->GetData(kLevelNode).first, "warn");
  EXPECT_EQ(zk_->GetAcl(kLevelNode).first, level_acl);
  // The missing ones were made.
  for (const char* made : {"/dornwell/quarn/config/recovery", "/dornwell/quarn/config/mediavolume",
                           "/dornwell/quarn/config/mediavolume/servername"}) {
    EXPECT_EQ(zk_->GetAcl(made).first, kDigestAcl) << made;
  }
}

TEST_F(QzkServer, LevelChangesArriveOnceAndDeletionEndsTheWatch) {
  qzk::LevelWatch w = qzk::GetLogLevelW();
  ASSERT_FALSE(w.err) << w.err.Error();
  EXPECT_EQ(w.level, "error");
  ASSERT_TRUE(w.ch);
  EXPECT_EQ(qzk::RunningWatchTasksForTest(), 1);

  ASSERT_FALSE(zk_->SetData(kLevelNode, "info"));
  auto got = w.ch->ReceiveFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, "info");
  // The next value is the next change: "info" came once.
  ASSERT_FALSE(zk_->SetData(kLevelNode, "debug"));
  got = w.ch->ReceiveFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value, "debug");

  ASSERT_FALSE(zk_->DeleteTree(kLevelNode));
  EXPECT_TRUE(WaitUntil([] { return qzk::RunningWatchTasksForTest() == 0; }, 10s));
  ASSERT_FALSE(zk_->Create(kLevelNode, "trace", kDigestAcl));
  EXPECT_FALSE(w.ch->ReceiveFor(300ms)) << "the watch went on after the node was deleted";
}

TEST_F(QzkServer, WrongPasswordIsRefusedByTheServer) {
  ASSERT_FALSE(qzk::InitQzk());  // the tree, made with the right credential
  qzk::ResetForTest();
  ASSERT_TRUE(box_.WriteFile(qzk::kDefaultCredentialFile, std::string(kUser) + ":wrong\n", 0600));
  qzk::LevelWatch w = qzk::GetLogLevelW();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(qzk::ErrorCode(w.err), qzk::kNoAuth);
  EXPECT_NE(w.err.Error().find("get " + std::string(kLevelNode)), std::string::npos) << w.err.Error();
  EXPECT_NE(w.err.Error().find("NoAuth (not authorised for this node)"), std::string::npos) << w.err.Error();
  EXPECT_NE(w.err.Error().find("user name and password in " + box_.Path(qzk::kDefaultCredentialFile)),
            std::string::npos) << w.err.Error();
  EXPECT_EQ(w.err.Error().find("wrong"), std::string::npos) << "the secret is shown: " << w.err.Error();
  EXPECT_FALSE(w.ch);
  EXPECT_EQ(zk_->GetData(kLevelNode).first, "error");
}

TEST_F(QzkServer, ServersAreTriedInTurn) {
  acfgtest::FakeClock clock(true);
  qzk::Settings s;
  s.clock = &clock;
  qzk::SetSettingsForTest(s);
  const std::string down = "127.0.0.1:" + std::to_string(slapdtest::FreePort());
  setenv(qzk::kUriEnv, (down + "," + zk_->SecureAddress()).c_str(), 1);
  qzk::LevelWatch w = qzk::GetLogLevelW();
  ASSERT_FALSE(w.err) << w.err.Error();
  EXPECT_EQ(w.level, "error");
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(qzk::ClientForTest()->Current()->Server(), zk_->SecureAddress());
}

// The server grants the 1 s asked for (its tick is 500 ms) and ends a
// session that stays silent that long; the client's pings keep an idle
// session alive for many times that.
TEST_F(QzkServer, PingsKeepAnIdleSessionAlive) {
  qzk::ConnOptions pinging;
  qzk::ConnOptions silent;
  silent.send_pings = false;
  auto [live, err] = qzk::Conn::Open(zk_->SecureAddress(), testfix::ZooKeeper::ClientTLS(), pinging);
  ASSERT_FALSE(err) << err.Error();
  auto [quiet, qerr] = qzk::Conn::Open(zk_->SecureAddress(), testfix::ZooKeeper::ClientTLS(), silent);
  ASSERT_FALSE(qerr) << qerr.Error();
  EXPECT_EQ(live->SessionTimeout(), 1000ms);
  EXPECT_EQ(quiet->SessionTimeout(), 1000ms);
  const int64_t session = live->SessionId();
  const auto start = std::chrono::steady_clock::now();

  // The silent session ends at the server's hand ...
  EXPECT_TRUE(WaitUntil([&] { return !quiet->Alive(); }, 20s));
  EXPECT_NE(quiet->CloseReason().Error().find("connection closed by the server"), std::string::npos)
      << quiet->CloseReason().Error();
  // ... while the pinging one, just as idle, outlives eight time-outs.
  std::this_thread::sleep_until(start + 8 * live->SessionTimeout());
  ASSERT_TRUE(live->Alive()) << live->CloseReason().Error();
  auto [exists, eerr] = live->Exists("/");
  EXPECT_FALSE(eerr) << eerr.Error();
  EXPECT_TRUE(exists);
  EXPECT_EQ(live->SessionId(), session);
}

// A server restart ends the connection: the watch opens a new session and
// goes on following the node; and a set-up that meets a server on its way
// back succeeds with a later attempt.
TEST_F(QzkServer, ServerRestartsAreSurvived) {
  qzk::Settings s;
  // Four minutes of attempts: a restarted server under a loaded machine
  // (other tests under a sanitizer, a build beside them) can take more than a
  // minute to answer again.
  s.attempts = 960;
  s.pause = 250ms;
  qzk::SetSettingsForTest(s);
  qzk::LevelWatch w = qzk::GetLogLevelW();
  ASSERT_FALSE(w.err) << w.err.Error();
  const int64_t first_session = qzk::ClientForTest()->Current()->SessionId();

  std::string why;
  ASSERT_TRUE(zk_->Server().Restart(&why)) << why;
  ASSERT_FALSE(zk_->SetData(kLevelNode, "info"));
  // The re-read after the lost connection may come before the change
  // ("error") or after it.
  const std::vector<std::string> got = ReceiveUntil(*w.ch, "info", 270s);
  if (got.empty()) {
    // What the client holds now: a watch that gave up may leave no session.
    const std::shared_ptr<qzk::Conn> now = qzk::ClientForTest()->Current();
    const errs::error end = qzk::LastWatchEndForTest();
    FAIL() << "no level arrived; watch tasks running: " << qzk::RunningWatchTasksForTest() << "; "
           << (end ? "the last watch ended with: " + end.Error() : std::string("no watch ended")) << "; "
           << (now ? "the last session ended with: " + now->CloseReason().Error() : std::string("no session held"));
  }
  EXPECT_EQ(got.back(), "info");
  for (const auto& v : got) EXPECT_TRUE(v == "error" || v == "info") << v;
  EXPECT_NE(qzk::ClientForTest()->Current()->SessionId(), first_session);
  EXPECT_EQ(qzk::RunningWatchTasksForTest(), 1);

  // A fresh set-up while the server is down and on its way back.
  qzk::ResetForTest();
  qzk::SetSettingsForTest(s);
  zk_->Server().Stop();
  std::jthread restarter([&] {
    std::this_thread::sleep_for(300ms);
    std::string rwhy;
    EXPECT_TRUE(zk_->Server().Restart(&rwhy)) << rwhy;
  });
  qzk::LevelWatch again = qzk::GetLogLevelW();
  restarter.join();
  ASSERT_FALSE(again.err) << again.err.Error();
  EXPECT_EQ(again.level, "info");  // the data outlived both restarts
}

// A child process with pipes to its standard input and error.
class Program {
 public:
  Program(const std::string& exe, const std::string& out_file) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }
  ~Program() {
    if (in_ >= 0) ::close(in_);
    ::close(err_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a command and waits for its acknowledgement on standard error.
  bool Do(const std::string& cmd, const std::string& ack, std::chrono::milliseconds limit = 30s) {
    const std::string line = cmd + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_text_.find(ack + "\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{err_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      err_text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int Quit() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int err_ = -1;
  std::string err_text_;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  std::fclose(f);
  return lines;
}

// The lines written for one "log TAG" command.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(" " + tag + "\"") != std::string::npos) out.push_back(l);
  }
  return out;
}

// A program that logs without a level of its own takes it from the node and
// follows its changes.
TEST_F(QzkServer, ProgramWithoutALevelFollowsTheNode) {
  const std::string out = box_.Path("/prog.out");
  Program prog(testfix::BuildDir() + "/tests/qzk_loglevel_prog", out);
  ASSERT_TRUE(prog.Do("log 1", "done 1"));
  // The tree was made with "error".
  EXPECT_EQ(LinesOf(Lines(out), "1"), std::vector<std::string>{"level=\"error\" msg=\"error 1\""});
  EXPECT_EQ(zk_->GetData(kLevelNode).first, "error");

  ASSERT_FALSE(zk_->SetData(kLevelNode, "info"));
  int tag = 2;
  for (;; ++tag) {
    ASSERT_TRUE(prog.Do("log " + std::to_string(tag), "done " + std::to_string(tag)));
    if (LinesOf(Lines(out), std::to_string(tag)).size() > 1) break;
    ASSERT_LT(tag, 1000) << "the level did not change";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LinesOf(Lines(out), std::to_string(tag)),
            (std::vector<std::string>{"level=\"info\" msg=\"info " + std::to_string(tag) + "\"",
                                      "level=\"warning\" msg=\"warning " + std::to_string(tag) + "\"",
                                      "level=\"error\" msg=\"error " + std::to_string(tag) + "\""}));

  ASSERT_FALSE(zk_->SetData(kLevelNode, "debug"));
  for (++tag;; ++tag) {
    ASSERT_TRUE(prog.Do("log " + std::to_string(tag), "done " + std::to_string(tag)));
    if (LinesOf(Lines(out), std::to_string(tag)).size() > 3) break;
    ASSERT_LT(tag, 2000) << "the level did not change";
    std::this_thread::sleep_for(10ms);
  }
  const auto debug_lines = LinesOf(Lines(out), std::to_string(tag));
  ASSERT_EQ(debug_lines.size(), 4u);
  EXPECT_EQ(debug_lines[0].rfind("level=\"debug\" msg=\"debug " + std::to_string(tag) + "\" source=\"loglevel_prog.cc:main:", 0), 0u)
      << debug_lines[0];
  EXPECT_EQ(prog.Quit(), 0);
  for (const auto& l : Lines(out)) EXPECT_EQ(l.find("Error is"), std::string::npos) << l;
}

}  // namespace
