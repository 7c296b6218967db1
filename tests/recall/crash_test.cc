// Crash safety: a process recalling a few hundred files is killed with
// SIGKILL; afterwards every file is either its stub (which still recalls) or
// the original bytes at its path, never a half-written target.
//
// The test runs this binary again as the recalling child (CrashChild, a
// disabled test that only the test itself runs).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.h"
#include "recall_fixture.h"

extern char** environ;

namespace recalltest {
namespace {

constexpr const char* kChildEnv = "QUARN_RECALL_CRASH_CHILD";

// The child: recalls every listed stub with eight threads until killed.
TEST(CrashChild, DISABLED_RecallsUntilKilled) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of RecallCrash.KillDuringRecalls";
  std::ifstream in(spec);
  std::string simAddr, serverName, prim, configPath;
  std::getline(in, simAddr);
  std::getline(in, serverName);
  std::getline(in, prim);
  std::getline(in, configPath);
  std::vector<std::pair<std::string, std::string>> files;
  for (std::string stub, target; std::getline(in, stub) && std::getline(in, target);) files.emplace_back(stub, target);

  ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "CHILD"}));
  auto [client, cerr] = https::Client::New(https::DefaultOptions());
  ASSERT_FALSE(cerr) << cerr.Error();
  engine::SetAgentHTTPClient(client);
  std::ifstream cfgIn(configPath);
  const std::string cfgText((std::istreambuf_iterator<char>(cfgIn)), std::istreambuf_iterator<char>());
  acfg::AgtQuarnInfo cfg;
  ASSERT_FALSE(discovery::UnmarshalAgtQuarnInfo(cfgText, cfg));
  acfg::ApplyNewConfig(cfg);
  https::RestAdapter rest(client);
  ASSERT_FALSE(qjwtclient::GetMyToken(engine::AgentToken(), {&rest, simAddr, serverName}));
  sharemode::OpenDatabaseAt(platform::Path("/var/lib/samba/locking.tdb"));
  engine::InitRecallDispatcher();
  engine::SetRecallEnvForTest({nullptr, std::chrono::milliseconds(20)});
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) engine::RecallFile(files[i].second, files[i].first, 1, prim);
    });
  }
}

class RecallCrash : public RecallTest {};

TEST_F(RecallCrash, KillDuringRecalls) {
  constexpr int kFiles = 200;
  std::vector<Stub> stubs;
  for (int i = 0; i < kFiles; ++i) stubs.push_back(MakeStub("c" + std::to_string(i), {3 * 4096 + 100, 4096, 2}));

  const std::string configPath = box_.Path("/tmp-crash-config.json");
  const std::string specPath = box_.Path("/tmp-crash-spec.txt");
  {
    std::ofstream(configPath) << sim_.Config();
    std::ofstream spec(specPath);
    spec << sim_.Address() << "\n" << box_.ServerName() << "\n" << prim_.mount_point() << "\n" << configPath << "\n";
    for (const Stub& s : stubs) spec << s.stub << "\n" << s.target << "\n";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=CrashChild.DISABLED_RecallsUntilKilled";
  const std::string disabled = "--gtest_also_run_disabled_tests";
  const std::string envLine = std::string(kChildEnv) + "=" + specPath;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(envLine.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                  const_cast<char*>(disabled.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;  // the child's log lines are of no use here
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);

  // Kill it once part of the files are recalled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto recalled = [&] {
    int n = 0;
    for (const Stub& s : stubs) n += Exists(s.target) ? 1 : 0;
    return n;
  };
  while (recalled() < kFiles / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const int before = recalled();
  EXPECT_LT(before, kFiles) << "the child finished before it was killed";
  std::printf("killed with %d of %d files recalled\n", before, kFiles);

  // Every target that exists holds the original bytes; where there is none,
  // the stub is there.
  for (const Stub& s : stubs) {
    if (Exists(s.target)) {
      EXPECT_EQ(Sha256(ReadAll(s.target).value_or("")), Sha256(s.data)) << s.target;
    } else {
      EXPECT_TRUE(Exists(s.stub)) << s.stub;
    }
  }
  // Recall again: every stub left recalls to the original bytes. The chunk
  // lists get the agent's own time limit here: eight recalls at once on a
  // loaded machine may take longer than the short one of the other tests.
  engine::SetRecallEnvForTest({nullptr, std::chrono::milliseconds(20)});
  std::atomic<size_t> next{0};
  std::vector<std::string> results(stubs.size());
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < stubs.size();) {
          if (Exists(stubs[i].stub)) results[i] = Recall(stubs[i]);
        }
      });
    }
  }
  for (size_t i = 0; i < stubs.size(); ++i) EXPECT_EQ(results[i], "") << stubs[i].stub;
  for (const Stub& s : stubs) {
    EXPECT_EQ(Sha256(ReadAll(s.target).value_or("")), Sha256(s.data)) << s.target;
    EXPECT_FALSE(Exists(s.stub)) << s.stub;
    EXPECT_FALSE(Exists(s.target + ".download")) << s.target;
  }
}

}  // namespace
}  // namespace recalltest
