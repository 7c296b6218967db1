// The configuration push and the IPC file check of start-up.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "harness.h"
#include "platform/paths.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::kAllZero;
using namespace std::chrono_literals;

json ConfJson(const std::string& port, const std::string& enabled = "yes") {
  return {{"Agi", {{"Version", 2}, {"Fdn", "agi.fdn"}, {"AllowDataInSecure", "no"}}},
          {"Asi",
           {{"Version", 3},
            {"Fdn", "cn=srv"},
            {"Id", "id-1"},
            {"GatewayServers", {"127.0.0.9:8443"}},
            {"DataServers", {"127.0.0.10:8443"}},
            {"AgentsIsEnabled", enabled},
            {"AgtPort", port},
            {"RcAgtPort", "65001"},
            {"ScanPort", "65000"},
            {"Throttleenabled", "no"},
            {"Throttleduration", 5},
            {"Throttlefilelimit", 6},
            {"IsOfflineModeActive", "no"},
            {"LogLvl", "Debug"}}}};
}

acfg::AgtQuarnInfo Conf(const std::string& port, const std::string& enabled = "yes") {
  acfg::AgtQuarnInfo c;
  c.Agi = {2, "agi.fdn", "no"};
  c.Asi.Version = 3;
  c.Asi.Fdn = "cn=srv";
  c.Asi.Id = "id-1";
  c.Asi.GatewayServers = std::vector<std::string>{"127.0.0.9:8443"};
  c.Asi.DataServers = std::vector<std::string>{"127.0.0.10:8443"};
  c.Asi.AgentsIsEnabled = enabled;
  c.Asi.AgtPort = port;
  c.Asi.RcAgtPort = "65001";
  c.Asi.ScanPort = "65000";
  c.Asi.Throttleenabled = "no";
  c.Asi.Throttleduration = 5;
  c.Asi.Throttlefilelimit = 6;
  c.Asi.IsOfflineModeActive = "no";
  c.Asi.LogLvl = "Debug";
  return c;
}

// Records the stop commands the disabling push runs.
struct CommandLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> argvs;  // GUARDED_BY(mu)
  std::chrono::steady_clock::time_point at;      // GUARDED_BY(mu)

  agent::ServiceHooks Hooks(std::chrono::milliseconds delay) {
    agent::ServiceHooks h;
    h.disableDelay = delay;
    h.runCommand = [this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mu);
      argvs.push_back(argv);
      at = std::chrono::steady_clock::now();
      cv.notify_all();
      return std::pair<errs::error, std::string>{nullptr, ""};
    };
    return h;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return argvs.size() >= n; });
  }
};

class Config : public rpcsvctest::ServiceTest {
 protected:
  void TearDown() override {
    agent::AgentPeerPolicy().SetServerAddrs({});
    ServiceTest::TearDown();
  }
};

TEST_F(Config, PushWritesTheIpcFileAppliesAndKeepsThePort) {
  engine::SetAgentPort("65300");
  json r = Call("UpdateAgentConfig", ConfJson("65300"));
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["reply"], kAllZero);
  auto [onDisk, err] = acfg::Readconfigfile();
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(onDisk, Conf("65300"));  // every field travelled by name
  EXPECT_EQ(acfg::CurrentConfig(), Conf("65300"));
  EXPECT_EQ(engine::AgentPort(), "65300");
  EXPECT_TRUE(agent::AgentPeerPolicy().Allowed("127.0.0.9"));   // gateway server
  EXPECT_TRUE(agent::AgentPeerPolicy().Allowed("127.0.0.10"));  // data server
  EXPECT_FALSE(Logged("Agent disabled exiting..."));
  EXPECT_FALSE(Logged("Registration with the new agent port"));

  // Without an agent port nothing is registered and the port stays empty.
  engine::SetAgentPort("");
  EXPECT_EQ(Call("UpdateAgentConfig", ConfJson("65310"))["reply"], kAllZero);
  EXPECT_EQ(engine::AgentPort(), "");
  EXPECT_FALSE(Logged("Registration with the new agent port"));
}

TEST_F(Config, FailedIpcWriteAnswersThePresetAndChangesNothing) {
  CommandLog cmds;
  agent::SetServiceHooks(cmds.Hooks(50ms));
  engine::SetAgentPort("65300");
  // The IPC file is a symbolic link: the write refuses it.
  ASSERT_TRUE(box_.WriteFile("/tmp/elsewhere", "keep"));
  ASSERT_EQ(::symlink(box_.Path("/tmp/elsewhere").c_str(), box_.Path(platform::kIpcConfFile).c_str()), 0);
  const acfg::AgtQuarnInfo before = acfg::CurrentConfig();

  json r = Call("UpdateAgentConfig", ConfJson("65399", "no"));
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["reply"], (json{{"Err", true},
                              {"HttpErrorCode", "ErrInternalError"},
                              {"HttpOrigErrNil", true},
                              {"HttpErrorMessage", "Error while writing to agent config ipc file"},
                              {"HttpRespCode", 400},
                              {"JsonBytes", ""}}));
  EXPECT_TRUE(Logged("Error while writing to agent config ipc file"));
  EXPECT_EQ(acfg::CurrentConfig(), before);
  EXPECT_EQ(engine::AgentPort(), "65300");
  EXPECT_FALSE(agent::AgentPeerPolicy().Allowed("127.0.0.9"));
  EXPECT_EQ(box_.ReadFile("/tmp/elsewhere"), "keep");
  EXPECT_FALSE(cmds.WaitFor(1, 300ms));  // the disabling part did not run either
}

TEST_F(Config, DisablingPushAnswersAtOnceAndStopsTheAgentLater) {
  CommandLog cmds;
  agent::SetServiceHooks(cmds.Hooks(2s));
  const auto start = std::chrono::steady_clock::now();
  json r = Call("UpdateAgentConfig", ConfJson("65300", "nO"));
  EXPECT_EQ(r["reply"], kAllZero);
  {
    std::lock_guard lock(cmds.mu);
    EXPECT_TRUE(cmds.argvs.empty());  // answered before the stop
  }
  EXPECT_TRUE(Logged("Agent disabled exiting..."));
  ASSERT_TRUE(cmds.WaitFor(1, 20s));
  std::lock_guard lock(cmds.mu);
  EXPECT_GE(cmds.at - start, 2s);
  EXPECT_EQ(cmds.argvs[0], (std::vector<std::string>{platform::Path("/usr/bin/systemctl"), "stop",
                                                     "tepra-quarn-agent.service"}));
}

TEST_F(Config, FailedStopCommandIsLoggedWithItsOutput) {
  // The service manager's stand-in: records its arguments, says why and fails.
  ASSERT_TRUE(box_.WriteFile("/usr/bin/systemctl",
                             "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\necho unit busy\nexit 3\n", 0755));
  agent::ServiceHooks h;
  h.disableDelay = 100ms;
  agent::SetServiceHooks(h);
  EXPECT_EQ(Call("UpdateAgentConfig", ConfJson("65300", "NO"))["reply"], kAllZero);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Logged("Failed to stop agent") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Logged("Failed to stop agent exit status 3 unit busy")) << Log();
  EXPECT_EQ(box_.ReadFile("/usr/bin/systemctl.calls"), "stop tepra-quarn-agent.service\n");
}

TEST_F(Config, IpcFileIsWrittenOnlyWhenItDiffers) {
  const std::string file = box_.Path(platform::kIpcConfFile);
  auto mtime = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mtime;
  };
  auto age = [&] {
    struct utimbuf old {1000000000, 1000000000};
    ::utime(file.c_str(), &old);
  };
  const acfg::AgtQuarnInfo conf = Conf("65300");
  // No file: written.
  ASSERT_FALSE(agent::CheckAndUpdateIPCConf(conf));
  EXPECT_EQ(acfg::Readconfigfile().first, conf);
  // The same configuration: not touched.
  age();
  ASSERT_FALSE(agent::CheckAndUpdateIPCConf(conf));
  EXPECT_EQ(mtime(), 1000000000);
  // One list element differs: written.
  acfg::AgtQuarnInfo other = conf;
  other.Asi.DataServers = std::vector<std::string>{"127.0.0.11:8443"};
  ASSERT_FALSE(agent::CheckAndUpdateIPCConf(other));
  EXPECT_EQ(acfg::Readconfigfile().first, other);
  // A file that does not decode: written.
  ASSERT_TRUE(box_.WriteFile(platform::kIpcConfFile, "{not json", 0600));
  ASSERT_FALSE(agent::CheckAndUpdateIPCConf(conf));
  EXPECT_EQ(acfg::Readconfigfile().first, conf);
  // The write fails: its error is returned.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
  EXPECT_TRUE(agent::CheckAndUpdateIPCConf(conf));
}

}  // namespace
