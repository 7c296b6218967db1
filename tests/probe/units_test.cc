// The service units as `cmake --install` lays them out: one for each daemon
// that the health probe asks about, named as the probe names it, starting the
// installed program, and accepted by systemd's own checker.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "agent_startup/util.h"
#include "probe/dashboardhealth.h"

namespace {

namespace fs = std::filesystem;

// Installs the build tree into a new temporary prefix for every test, then inspects the unit files
// found there. ServiceTable() supplies the names to look for, which ties the installed units to
// what the probe asks systemctl. One test parses the units with UnitKeys and compares single keys;
// the other hands the same files to systemd-analyze. Both depend on QUARN_CMAKE_COMMAND and
// QUARN_BUILD_DIR from the environment.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The [Section] Key=value lines of a unit; a key given twice keeps the last.
std::map<std::string, std::string> UnitKeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::ifstream in(path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    // Splits at the first '=', so a value may contain more of them. Under [Unit],
    // "Description=Quarn Scanner Agent" is stored as "[Unit]Description".
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys[section + line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

class Units : public testing::Test {
 protected:
  void SetUp() override {
    const std::string cmake = Env("QUARN_CMAKE_COMMAND");
    ASSERT_FALSE(cmake.empty()) << "QUARN_CMAKE_COMMAND is not set (run under ctest)";
    std::string tmpl = (fs::temp_directory_path() / "quarn-install.XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl itself, so prefix_ can be built only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    prefix_ = tmpl + "/usr/local";
    const auto r = agenttest::RunToEnd({cmake, "--install", Env("QUARN_BUILD_DIR"), "--prefix", prefix_},
                                       std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    unitDir_ = prefix_ + "/lib/systemd/system";
  }
  void TearDown() override {
    std::error_code ec;
    // Climbs two levels, from <temp>/usr/local to <temp>, so a change to the prefix depth in SetUp
    // must be matched here. This also runs after a failed install, and the error code keeps a
    // failed removal from throwing.
    if (!prefix_.empty()) fs::remove_all(fs::path(prefix_).parent_path().parent_path(), ec);
  }

  std::string prefix_, unitDir_;
};

TEST_F(Units, OneUnitPerProbedDaemonStartingTheInstalledProgram) {
  const std::map<std::string, std::string> programs = {
      {"tepra-quarn-agent", "quarnagents"},
      {"tepra-quarn-scanner", "quarnscanner"},
      {"tepra-quarn-recall-agent", "quarnrecall"},
  };
  const std::map<std::string, std::string> stopSignal = {
      {"tepra-quarn-agent", "SIGTERM"},
      {"tepra-quarn-scanner", "SIGTERM"},
      {"tepra-quarn-recall-agent", "SIGINT"},  // the recall daemon stops in order on SIGINT only
  };
  const auto table = dashboardhealth::ServiceTable();
  // Equal sizes catch a program without a probed service; at() below throws for a service without
  // a program, which fails the test.
  ASSERT_EQ(table.size(), programs.size());
  for (const auto& s : table) {
    SCOPED_TRACE(s.ServiceName);
    const std::string unit = unitDir_ + "/" + s.ServiceName + ".service";
    ASSERT_TRUE(fs::exists(unit));
    auto keys = UnitKeys(unit);
    // A missing key reads as an empty string through [], so it fails the comparison.
    EXPECT_EQ(keys["[Unit]Description"], s.DisplayName);
    const std::string program = prefix_ + "/sbin/" + programs.at(s.ServiceName);
    // The whole value must equal the path, so an added argument would fail too.
    EXPECT_EQ(keys["[Service]ExecStart"], program);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    EXPECT_EQ(keys["[Service]KillSignal"], stopSignal.at(s.ServiceName));
    EXPECT_EQ(keys["[Service]Restart"], "on-failure");
    EXPECT_NE(keys["[Service]ExecStartPre"].find("/var/opt/halvern/log/quarnagent"), std::string::npos);
    EXPECT_EQ(keys["[Install]WantedBy"], "multi-user.target");
  }
  // The other two read the configuration file that the agent writes.
  EXPECT_NE(UnitKeys(unitDir_ + "/tepra-quarn-scanner.service")["[Unit]After"].find("tepra-quarn-agent.service"),
            std::string::npos);
  EXPECT_NE(UnitKeys(unitDir_ + "/tepra-quarn-recall-agent.service")["[Unit]After"].find("tepra-quarn-agent.service"),
            std::string::npos);
  // UnitKeys keeps only the last ExecStartPre, so the agent's last such line must name both this
  // folder and the log folder checked above.
  EXPECT_NE(UnitKeys(unitDir_ + "/tepra-quarn-agent.service")["[Service]ExecStartPre"].find(
                "/etc/opt/halvern/quarnagent"),
            std::string::npos);
}

TEST_F(Units, SystemdAcceptsTheUnits) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  ASSERT_EQ(::access(analyze.c_str(), X_OK), 0) << "systemd-analyze is missing: install systemd (scripts/setup.sh)";
  std::vector<std::string> argv{analyze, "verify"};
  for (const auto& s : dashboardhealth::ServiceTable()) argv.push_back(unitDir_ + "/" + s.ServiceName + ".service");
  const auto r = agenttest::RunToEnd(argv, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The checker can print warnings and still exit with 0, so silence is required as well.
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
