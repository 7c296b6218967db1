// The health check against a scripted host: which commands it runs, how it
// reads their answers, and which service decides the result.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "probe/dashboardhealth.h"

namespace {

using dashboardhealth::CheckServiceHealth;
using dashboardhealth::Host;
using dashboardhealth::ServiceStatus;
using dashboardhealth::ServiceTable;

// Tests the health check without starting a process: the clock and the command runner handed to
// CheckServiceHealth are lambdas over a map from command line to canned answer. A test fills that
// map, passes the Host from Make() along with a fresh ServiceTable(), then compares the returned
// result, the Status and Uptime written into the table, and in places the recorded command lines.
// For each service the order is is-enabled, is-active, show, ps, and the chain ends early once an
// answer settles the matter. The last test needs no host: it sets table fields by hand and checks
// the records ToServiceHealth derives from them.
platform::CommandResult Answer(std::string output, int status = 0) {
  platform::CommandResult r;
  r.exited = true;
  r.output = std::move(output);
  if (status != 0) r.err = errs::New("exit status " + std::to_string(status));
  return r;
}

// Leaves exited at its default and sets only err, so a command that never ran differs from one
// that ended with a failing status. The check must keep the two apart: is-enabled answering
// nothing with status 1 is expected to give Status 0, while a tool that cannot start gives Status
// 1.
platform::CommandResult NotRun(std::string why) {
  platform::CommandResult r;
  r.err = errs::New(std::move(why));
  return r;
}

// Answers each command line (words joined by blanks) from a script; a line
// not in the script fails as a missing tool would. Records what ran.
struct ScriptedHost {
  std::map<std::string, platform::CommandResult> script;
  std::vector<std::string> ran;
  int64_t now = 1'700'000'000;

  Host Make() {
    Host h;
    h.systemctl = "systemctl";
    h.ps = "ps";
    h.now = [this] { return now; };
    // Both lambdas hold this, so the ScriptedHost must stay in place for as long as the Host is
    // used. The script is looked up at call time, so entries added after Make() still count.
    h.run = [this](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      // Recorded before the lookup, so a command without a scripted answer shows up in ran as
      // well.
      ran.push_back(line);
      auto it = script.find(line);
      return it != script.end() ? it->second : NotRun("fork/exec " + argv[0] + ": no such file or directory");
    };
    return h;
  }
};

constexpr const char* kAgent = "tepra-quarn-agent";
constexpr const char* kScanner = "tepra-quarn-scanner";
constexpr const char* kRecall = "tepra-quarn-recall-agent";

// The script of one unit that is enabled and active with main process `pid`.
void Running(ScriptedHost& h, const std::string& unit, const std::string& pid) {
  // Assignment replaces an earlier answer, so a test may call this first and then overwrite a
  // single line. The ps answer is left to the caller, because its key depends on the pid.
  h.script["systemctl is-enabled " + unit] = Answer("enabled\n");
  h.script["systemctl is-active " + unit] = Answer("active\n");
  h.script["systemctl show " + unit + " --property MainPID"] = Answer("MainPID=" + pid + "\n");
}

TEST(CheckServiceHealth, AskSystemctlThenPsWithExactArguments) {
  ScriptedHost h;
  Running(h, kAgent, "101");
  Running(h, kScanner, "102");
  Running(h, kRecall, "103");
  // Each service has its own pid and elapsed time, so an uptime stored with the wrong service
  // would show.
  h.script["ps -p 101 -o etimes"] = Answer("ELAPSED\n     10\n");
  h.script["ps -p 102 -o etimes"] = Answer("ELAPSED\n     20\n");
  h.script["ps -p 103 -o etimes"] = Answer("ELAPSED\n 86400\n");
  auto services = ServiceTable();
  EXPECT_EQ(CheckServiceHealth(services, h.Make()), 0);
  EXPECT_EQ(h.ran, (std::vector<std::string>{
                       "systemctl is-enabled tepra-quarn-agent",
                       "systemctl is-active tepra-quarn-agent",
                       "systemctl show tepra-quarn-agent --property MainPID",
                       "ps -p 101 -o etimes",
                       "systemctl is-enabled tepra-quarn-scanner",
                       "systemctl is-active tepra-quarn-scanner",
                       "systemctl show tepra-quarn-scanner --property MainPID",
                       "ps -p 102 -o etimes",
                       "systemctl is-enabled tepra-quarn-recall-agent",
                       "systemctl is-active tepra-quarn-recall-agent",
                       "systemctl show tepra-quarn-recall-agent --property MainPID",
                       "ps -p 103 -o etimes",
                   }));
  // Uptime is a start instant, not a duration: 1700000000 - 10 gives 1699999990 for the agent.
  EXPECT_EQ(services[0].Uptime, h.now - 10);
  EXPECT_EQ(services[1].Uptime, h.now - 20);
  EXPECT_EQ(services[2].Uptime, h.now - 86400);
  for (const auto& s : services) EXPECT_EQ(s.Status, 0) << s.ServiceName;
}

// How the answers of "show" and ps become the start time of the agent.
TEST(CheckServiceHealth, ReadsTheMainProcessAndItsElapsedTime) {
  struct Case {
    const char* name;
    platform::CommandResult show;
    const char* psLine;  // the ps command expected, or "" when none may run
    platform::CommandResult ps;
    int64_t wantUptimeBack;  // now - Uptime; -1: Uptime stays 0
    int wantResult;
  } cases[] = {
      {"plain", Answer("MainPID=77\n"), "ps -p 77 -o etimes", Answer("ELAPSED\n   42\n"), 42, 0},
      {"blanks around the answer", Answer("  MainPID=77 \t\n"), "ps -p 77 -o etimes", Answer("ELAPSED\n5\n"), 5, 0},
      {"ps fails (no such process)", Answer("MainPID=77\n"), "ps -p 77 -o etimes", Answer("ELAPSED\n", 1), -1, 0},
      // A second field that does not parse counts as 0 elapsed seconds.
      {"elapsed not a number", Answer("MainPID=77\n"), "ps -p 77 -o etimes", Answer("ELAPSED\n 1:05\n"), 0, 0},
      {"ps prints only its heading", Answer("MainPID=77\n"), "ps -p 77 -o etimes", Answer("ELAPSED\n"), -1, 0},
      {"no main process", Answer("MainPID=\n"), "", {}, -1, 0},
      {"main process not a number", Answer("MainPID=-e\n"), "", {}, -1, 0},
      // The unit itself stays healthy; the result says something is wrong.
      {"show fails", Answer("", 1), "", {}, -1, 1},
      {"show cannot run", NotRun("signal: killed"), "", {}, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    // The pid "0" is a placeholder; the next line replaces the show answer with that of the case.
    Running(h, kAgent, "0");
    h.script["systemctl show tepra-quarn-agent --property MainPID"] = c.show;
    if (*c.psLine) h.script[c.psLine] = c.ps;
    // A static unit is settled by is-enabled with Status 0 and leaves the result alone, so the
    // result and the count of ps runs below come from the agent only.
    h.script["systemctl is-enabled tepra-quarn-scanner"] = Answer("static\n");
    h.script["systemctl is-enabled tepra-quarn-recall-agent"] = Answer("static\n");
    auto services = ServiceTable();
    EXPECT_EQ(CheckServiceHealth(services, h.Make()), c.wantResult);
    EXPECT_EQ(services[0].Status, 0);
    // Zero and -1 differ here: "1:05" counts as 0 seconds and gives Uptime == now, whereas a
    // failed ps or a bare heading leaves Uptime at 0.
    EXPECT_EQ(services[0].Uptime, c.wantUptimeBack < 0 ? 0 : h.now - c.wantUptimeBack);
    size_t psRuns = 0;
    // rfind with position 0 can match only at the start of the line, and the comparison adds 0 or
    // 1.
    for (const auto& line : h.ran) psRuns += line.rfind("ps ", 0) == 0;
    EXPECT_EQ(psRuns, *c.psLine ? 1u : 0u);
  }
}

// Each service's own status and the result: the value set last wins.
TEST(CheckServiceHealth, TheLastServiceToSetTheResultDecidesIt) {
  enum Unit { kRunning, kInactive, kDisabled, kUnknown, kStatic, kNoManager, kDisabledExit0 };
  struct Case {
    Unit agent, scanner, recall;
    int wantResult;
    int wantStatus[3];
  } cases[] = {
      {kRunning, kRunning, kRunning, 0, {0, 0, 0}},
      {kRunning, kInactive, kRunning, 1, {0, 1, 0}},
      {kRunning, kInactive, kDisabled, 2, {0, 1, 2}},
      {kDisabled, kInactive, kRunning, 1, {2, 1, 0}},
      {kInactive, kDisabled, kRunning, 2, {1, 2, 0}},
      {kUnknown, kStatic, kRunning, 0, {0, 0, 0}},
      // No answer at all from the service manager: not active.
      {kNoManager, kRunning, kRunning, 1, {1, 0, 0}},
      {kNoManager, kDisabled, kUnknown, 2, {1, 2, 0}},
      // The exit status of is-enabled is not looked at.
      {kDisabledExit0, kRunning, kRunning, 2, {2, 0, 0}},
  };
  // A healthy service does not reset the result. With {kDisabled, kInactive, kRunning} the agent
  // sets 2, the scanner overwrites it with 1 and the recall agent sets nothing, so 1 is returned;
  // swapping the first two gives 2. The larger value has no precedence.
  for (const auto& c : cases) {
    ScriptedHost h;
    // units, names and wantStatus share the order of ServiceTable(), since the checks below pair
    // them by index.
    const Unit units[] = {c.agent, c.scanner, c.recall};
    const char* names[] = {kAgent, kScanner, kRecall};
    for (int i = 0; i < 3; ++i) {
      const std::string u = names[i];
      switch (units[i]) {
        case kRunning:
          Running(h, u, "1");
          break;
        case kInactive:
          h.script["systemctl is-enabled " + u] = Answer("enabled\n");
          h.script["systemctl is-active " + u] = Answer("inactive\n", 3);
          break;
        case kDisabled:
          // No is-active answer is scripted, because "disabled" already settles the unit with
          // Status 2.
          h.script["systemctl is-enabled " + u] = Answer("disabled\n", 1);
          break;
        case kDisabledExit0:
          h.script["systemctl is-enabled " + u] = Answer("disabled\n");
          break;
        case kUnknown:
          // Failure with empty output stands for a unit the manager does not know, which is
          // expected to count as healthy.
          h.script["systemctl is-enabled " + u] = Answer("", 1);
          break;
        case kStatic:
          h.script["systemctl is-enabled " + u] = Answer("static\n");
          break;
        case kNoManager:
          break;  // not scripted: the tool cannot be started
      }
    }
    // Every running unit was given pid 1, so this one entry answers ps for all of them.
    h.script["ps -p 1 -o etimes"] = Answer("ELAPSED\n 3\n");
    auto services = ServiceTable();
    EXPECT_EQ(CheckServiceHealth(services, h.Make()), c.wantResult)
        << c.agent << " " << c.scanner << " " << c.recall;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(services[i].Status, c.wantStatus[i]) << names[i];
  }
}

// Both non-zero states, 2 and 1, become "Unhealthy", and the records carry display names instead
// of unit names. A healthy record has no AdditionalInfo at all, which is not the same as an empty
// list.
TEST(ToServiceHealth, UnhealthyServicesNameThemselvesAndTheMessageKey) {
  std::vector<ServiceStatus> services = ServiceTable();
  services[0].Status = 2;
  services[1].Status = 1;
  services[2].Uptime = 1234;
  const auto records = dashboardhealth::ToServiceHealth(services);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].ServiceName, "Quarn Migration Agent");
  EXPECT_EQ(records[0].Status, "Unhealthy");
  EXPECT_EQ(records[0].AdditionalInfo, (std::vector<std::string>{"Quarn Migration Agent", "Common_DaemonService2"}));
  EXPECT_EQ(records[1].AdditionalInfo, (std::vector<std::string>{"Quarn Scanner Agent", "Common_DaemonService2"}));
  EXPECT_EQ(records[2].ServiceName, "Quarn Recall Agent");
  EXPECT_EQ(records[2].Status, "Healthy");
  EXPECT_EQ(records[2].Uptime, 1234);
  EXPECT_FALSE(records[2].AdditionalInfo.has_value());
  for (const auto& r : records) EXPECT_FALSE(r.Children.has_value());
}

}  // namespace
