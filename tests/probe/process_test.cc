// The real vitalsprobe in a sandbox root, against the systemctl stand-in
// (its units scripted per case) and the real ps: its exit status, what it
// prints, and the health file, byte for byte as Go's indenting encoder
// writes the same record (the Go oracle).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_startup/util.h"
#include "fixture/sandbox.h"
#include "platform/paths.h"

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kHealthFile = "/etc/opt/halvern/quarnagent/quarnagent_health.json";
constexpr const char* kUnits = "/testbed/systemctl.units";

std::string BuildDir() {
  const char* b = std::getenv("QUARN_BUILD_DIR");
  return b ? b : ".";
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The bytes Go writes for `record` (the oracle's output).
std::string GoHealthFile(const ordered_json& record) {
  const auto r = agenttest::RunToEnd({BuildDir() + "/go/probe_oracle", record.dump()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

ordered_json Child(const std::string& name, bool healthy, int64_t since) {
  ordered_json c{{"serviceName", name}, {"status", healthy ? "Healthy" : "Unhealthy"}, {"runningSince", since}};
  c["additionalInfo"] = healthy ? ordered_json() : ordered_json::array({name, "Common_DaemonService2"});
  c["children"] = nullptr;
  return c;
}

class ProbeProcess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(agenttest::LayFirewallStandins(box_));
    // The process table is the real one.
    ASSERT_TRUE(box_.MakeDir("/usr/bin"));
    fs::create_symlink("/usr/bin/ps", box_.Path("/usr/bin/ps"));
    // A real process for the units' main process; it started between these
    // two instants.
    startedAfter_ = WallSeconds();
    ASSERT_TRUE(sleeper_.Start({"/bin/sleep", "120"}));
    startedBefore_ = WallSeconds();
    pid_ = std::to_string(sleeper_.Pid());
  }

  // Writes the stand-in's unit states; "PID" stands for the sleeper's.
  void Units(std::string lines) {
    for (size_t at; (at = lines.find("PID")) != std::string::npos;) lines.replace(at, 3, pid_);
    ASSERT_TRUE(box_.WriteFile(kUnits, lines));
  }

  agenttest::RunResult RunProbe(const std::vector<std::string>& env = {}) {
    agenttest::Proc p;
    agenttest::RunResult r;
    if (!p.Start({BuildDir() + "/bin/vitalsprobe"}, env)) return r;
    const auto st = p.Wait(std::chrono::seconds(60));
    r.status = st.value_or(-1);
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
  }

  std::optional<std::string> Health() const { return box_.ReadFile(kHealthFile); }
  std::string Calls() const { return agenttest::FirewallCalls(box_); }

  testfix::Sandbox box_;
  agenttest::Proc sleeper_;
  std::string pid_;
  double startedAfter_ = 0, startedBefore_ = 0;
};

constexpr const char* kA = "Quarn Migration Agent";
constexpr const char* kS = "Quarn Scanner Agent";
constexpr const char* kR = "Quarn Recall Agent";

TEST_F(ProbeProcess, HealthFileForEachStateOfTheUnits) {
  struct Want {
    const char* name;
    bool healthy;
    bool running;  // runningSince is the sleeper's start (else 0)
  };
  struct Case {
    const char* name;
    const char* units;       // the stand-in's state; nullptr: no systemctl at all
    const char* before;      // the health file before the run; nullptr: none
    bool written;            // false: the file stays as it was
    bool topHealthy;
    std::vector<Want> children;
    std::vector<std::string> env = {};
  } cases[] = {
      {"all healthy",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled active PID\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, true, {{kA, true, true}, {kS, true, true}, {kR, true, true}}},
      {"scanner inactive",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled inactive 0\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, false, {{kA, true, true}, {kS, false, false}, {kR, true, true}}},
      {"recall disabled: nothing written",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled inactive 0\n"
       "tepra-quarn-recall-agent disabled inactive 0\n",
       "previous health", false, false, {}},
      {"recall disabled, no file before",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled active PID\n"
       "tepra-quarn-recall-agent disabled inactive 0\n",
       nullptr, false, false, {}},
      {"agent disabled and scanner inactive: the later setter wins",
       "tepra-quarn-agent disabled inactive 0\ntepra-quarn-scanner enabled failed 0\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, false, {{kA, false, false}, {kS, false, false}, {kR, true, true}}},
      {"show fails for an active unit",
       "tepra-quarn-agent enabled active -\ntepra-quarn-scanner enabled active PID\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, false, {{kA, true, false}, {kS, true, true}, {kR, true, true}}},
      {"a unit systemctl does not have",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-recall-agent.service enabled active PID\n",
       nullptr, true, true, {{kA, true, true}, {kS, true, false}, {kR, true, true}}},
      {"static and masked units count as healthy",
       "tepra-quarn-agent static active PID\ntepra-quarn-scanner masked inactive 0\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, true, {{kA, true, false}, {kS, true, false}, {kR, true, true}}},
      {"an old longer file leaves no bytes behind",
       "tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled active PID\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       "{\n  \"serviceName\": \"an older and much longer health record than the new one, "
       "padded                                                                          \"\n}",
       true, true, {{kA, true, true}, {kS, true, true}, {kR, true, true}}},
      // Without a service manager no daemon can be shown to run.
      {"no systemctl", nullptr, nullptr, true, false, {{kA, false, false}, {kS, false, false}, {kR, false, false}}},
      // A service manager that does not answer is stopped after its time
      // limit (shortened here by the time scale to 3 s, which the tools
      // that do answer keep within on a loaded machine).
      {"systemctl hangs for the agent",
       "tepra-quarn-agent hang active PID\ntepra-quarn-scanner enabled active PID\n"
       "tepra-quarn-recall-agent enabled active PID\n",
       nullptr, true, false, {{kA, false, false}, {kS, true, true}, {kR, true, true}},
       {"QUARN_TEST_TIME_SCALE=10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(box_.Path(kHealthFile), ec);
    fs::remove(box_.Path(kUnits), ec);
    if (c.units != nullptr) {
      Units(c.units);
      ASSERT_TRUE(agenttest::LayFirewallStandins(box_));
    } else {
      fs::remove(box_.Path("/usr/bin/systemctl"), ec);
    }
    if (c.before != nullptr) {
      ASSERT_TRUE(box_.WriteFile(kHealthFile, c.before));
    }

    const agenttest::RunResult r = RunProbe(c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // nothing printed when the file is written
    const auto health = Health();
    if (!c.written) {
      EXPECT_EQ(health, c.before ? std::optional<std::string>(c.before) : std::nullopt);
      continue;
    }
    ASSERT_TRUE(health.has_value());

    // The start times the probe found, checked against the sleeper's, then
    // the whole file against Go's bytes for the expected record.
    const auto got = ordered_json::parse(*health, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << *health;
    ordered_json want{{"serviceName", "Dornwell Tepra Quarn Client"},
                      {"status", c.topHealthy ? "Healthy" : "Unhealthy"},
                      {"runningSince", 0},
                      {"additionalInfo", nullptr},
                      {"children", ordered_json::array()}};
    for (size_t i = 0; i < c.children.size(); ++i) {
      const Want& w = c.children[i];
      int64_t since = 0;
      if (w.running) {
        since = got["children"][i].value("runningSince", int64_t{0});
        // The clock and ps's elapsed time are whole seconds, and on a loaded
        // machine ps may answer a few seconds after the probe read the
        // clock: the start is found to within that.
        EXPECT_GT(since, startedAfter_ - 4) << w.name;
        EXPECT_LT(since, startedBefore_ + 4) << w.name;
      }
      want["children"].push_back(Child(w.name, w.healthy, since));
    }
    EXPECT_EQ(*health, GoHealthFile(want));
  }
}

TEST_F(ProbeProcess, AsksTheServiceManagerWithTheUnitNamesAlone) {
  Units("tepra-quarn-agent enabled active PID\ntepra-quarn-scanner enabled inactive 0\n");
  const agenttest::RunResult r = RunProbe();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Calls(),
            "systemctl is-enabled tepra-quarn-agent\n"
            "systemctl is-active tepra-quarn-agent\n"
            "systemctl show tepra-quarn-agent --property MainPID\n"
            "systemctl is-enabled tepra-quarn-scanner\n"
            "systemctl is-active tepra-quarn-scanner\n"
            "systemctl is-enabled tepra-quarn-recall-agent\n");
}

// A new file is made with mode 0666 less the creation mask; a file that is
// there keeps its mode and is replaced whole by a new file, never rewritten
// in place, and nothing else is left in the folder.
TEST_F(ProbeProcess, HealthFileIsReplacedWholeAndKeepsItsMode) {
  Units("tepra-quarn-agent enabled active PID\n");
  const mode_t savedMask = ::umask(027);
  agenttest::RunResult r = RunProbe();
  ::umask(savedMask);
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(box_.Path(kHealthFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::chmod(box_.Path(kHealthFile).c_str(), 0604), 0);
  ASSERT_EQ(::stat(box_.Path(kHealthFile).c_str(), &st), 0);
  const ino_t oldInode = st.st_ino;
  // A reader holding the old file keeps reading the old content whole.
  std::ifstream reader(box_.Path(kHealthFile), std::ios::binary);
  const std::string before = *Health();
  Units("tepra-quarn-agent enabled inactive 0\n");
  r = RunProbe();
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(::stat(box_.Path(kHealthFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_NE(st.st_ino, oldInode);
  EXPECT_NE(*Health(), before);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(reader)), {}), before);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(box_.Path("/etc/opt/halvern/quarnagent")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quarnagent_health.json"});
}

// The folder of the health file cannot be written: the probe prints the
// line for the case (no line end) and ends with status 1; an existing file
// stays as it was.
TEST_F(ProbeProcess, FolderNotWritableGivesItsLineAndStatus1) {
  Units("tepra-quarn-agent enabled active PID\n");
  const std::string dir = box_.Path("/etc/opt/halvern/quarnagent");
  const std::string path = box_.Path(kHealthFile);
  struct Case {
    const char* before;  // nullptr: no file
    std::string want;
  } cases[] = {
      {nullptr, "Error Creating " + path},
      {"previous health", "Error Opening " + path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::error_code ec;
    fs::remove(path, ec);
    if (c.before != nullptr) {
      ASSERT_TRUE(box_.WriteFile(kHealthFile, c.before));
    }
    agenttest::RunResult r;
    if (::geteuid() == 0) {
      // Root writes through any mode bits: the folder is mounted read-only
      // for the probe alone, in a mount namespace of its own.
      agenttest::Proc p;
      ASSERT_TRUE(p.Start({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                           "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"", "sh",
                           dir, BuildDir() + "/bin/vitalsprobe"}));
      r.status = p.Wait(std::chrono::seconds(60)).value_or(-1);
      r.out = p.Stdout();
      r.err = p.Stderr();
    } else {
      ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
      r = RunProbe();
      ::chmod(dir.c_str(), 0755);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(Health(), c.before ? std::optional<std::string>(c.before) : std::nullopt);
  }
}

}  // namespace
