// The agent port in the firewall, through the recording stand-ins of the
// firewall tool and systemctl laid into a sandbox root.
#include <gtest/gtest.h>

#include <string>

#include "agent/register/register.h"
#include "fixture/sandbox.h"
#include "platform/paths.h"
#include "util.h"

namespace {

constexpr const char* kConf = "/etc/sysconfig/Peltofirewall2";

// One run of OpenAgentPortIfNeeded: the port and configuration it finds, the exit statuses its
// commands meet, and what it must run and print.
struct FirewallCase {
  const char* name;
  const char* port;
  const char* conf;  // nullptr: no configuration file
  // Exit statuses for the commands in the order they are run; 0 means that no status file is
  // written for the command.
  int openStatus = 0, statusStatus = 0, stopStatus = 0, startStatus = 0;
  // Compared as a whole, so an empty text demands that no command ran, while the next field is
  // just searched for.
  const char* calls;   // what the stand-ins recorded, in order
  const char* stderr;  // a text the routines printed ("" for none checked)
};

// The commands form a chain of open, status, stop and start, and a non-zero status ends it there:
// open giving 1 leaves one call, status giving 3 leaves two, stop giving 5 leaves three. A port
// counts as listed when it is a whole word of the value, so "22 65300:65400 165300" does not list
// 65300, though the digits occur in it twice.
const FirewallCase kCases[] = {
    {"NoConfigFileCountsAsOpen", "65300", nullptr, 0, 0, 0, 0, "", "Configure firewall manually"},
    {"PortListedAmongOthers", "65300", "FW_SERVICES_EXT_TCP=\"22 65300 80\"\n", 0, 0, 0, 0, "", ""},
    {"CommentLineCountsToo", "65300", "#FW_SERVICES_EXT_TCP=\"65300\"\nFW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0,
     "", ""},
    {"PartOfAWordIsNotOpen", "65300", "FW_SERVICES_EXT_TCP=\"22 65300:65400 165300\"\n", 0, 0, 0, 0,
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n"
     "systemctl start Peltofirewall2.service\n",
     "Added agent port 65300 to firewall configuration."},
    {"OtherServiceLinesIgnored", "8443", "FW_SERVICES_EXT_UDP=\"8443\"\nFW_SERVICES_EXT_TCP=\"\"\n", 0, 0, 0, 0,
     "Peltofirewall2 open EXT TCP 8443\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n"
     "systemctl start Peltofirewall2.service\n",
     ""},
    {"OpenFailsNoRestart", "65300", "FW_SERVICES_EXT_TCP=\"22\"\n", 1, 0, 0, 0, "Peltofirewall2 open EXT TCP 65300\n",
     "Failed to open agent port 65300. Error = exit status 1"},
    {"InactiveFirewallNotRestarted", "65300", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 3, 0, 0,
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\n", "Added agent port 65300"},
    {"StopFailsNoStart", "65300", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 5, 0,
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n",
     "Failed to stop firewall after opening port! Error = exit status 5"},
    {"StartFailsReported", "65300", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 4,
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n"
     "systemctl start Peltofirewall2.service\n",
     "Failed to start firewall !! Error = exit status 4"},
    {"TooShortValueGivesNoWord", "65300", "FW_SERVICES_EXT_TCP=\"\nFW_SERVICES_EXT_TCP=\n", 0, 0, 0, 0,
     "Peltofirewall2 open EXT TCP 65300\nPeltofirewall2 status\nsystemctl stop Peltofirewall2.service\n"
     "systemctl start Peltofirewall2.service\n",
     ""},
    // Ports that are not a plain decimal number from 1 to 65535 never reach a command.
    {"NotANumber", "65300 --all", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
    {"OptionLike", "-1", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
    {"Zero", "0", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
    {"TooLarge", "65536", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
    {"Empty", "", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
    {"Signed", "+80", "FW_SERVICES_EXT_TCP=\"22\"\n", 0, 0, 0, 0, "", "not a port number"},
};

// Keeps no state of its own; the test body builds a new sandbox for each row, so recorded calls
// and status files cannot carry over.
class Firewall : public ::testing::TestWithParam<FirewallCase> {};

TEST_P(Firewall, Table) {
  const FirewallCase& c = GetParam();
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  ASSERT_TRUE(agenttest::LayFirewallStandins(box));
  // A null conf leaves the file missing, a case of its own that is taken as "port open".
  if (c.conf) ASSERT_TRUE(box.WriteFile(kConf, c.conf));
  // ASSERT_TRUE returns from the lambda and not from the test, so a failed write is reported but
  // the test body goes on.
  auto status = [&](const char* file, int v) {
    if (v) ASSERT_TRUE(box.WriteFile(std::string("/testbed/") + file, std::to_string(v)));
  };
  // The file name ends in the subcommand concerned: InactiveFirewallNotRestarted writes "3" to
  // /testbed/firewall.status.status.
  status("firewall.status.open", c.openStatus);
  status("firewall.status.status", c.statusStatus);
  status("systemctl.status.stop", c.stopStatus);
  status("systemctl.status.start", c.startStatus);

  std::string err;
  {
    // The text must be taken while the capture lives; the inner scope ends the capture before the
    // expectations run.
    agenttest::StderrCapture capture;
    agent::OpenAgentPortIfNeeded(c.port);
    err = capture.Text();
  }
  EXPECT_EQ(agenttest::FirewallCalls(box), c.calls);
  // An empty expected text is found at position 0, so those rows pass whatever was printed.
  EXPECT_NE(err.find(c.stderr), std::string::npos) << err;
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Firewall, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines of up to 64 KiB with their line end are read; a longer one is a scan
// error that ends the reading with "not open".
TEST(FirewallConfig, LongLines) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The line end counts: 65535 characters and a line feed make exactly 65536 bytes and still fit,
  // while 65536 characters are one byte too many.
  for (size_t len : {size_t{65535}, size_t{65536}, size_t{70 * 1024}}) {
    // The port is listed on the second line, so it is found only if reading gets past the long
    // one.
    ASSERT_TRUE(box.WriteFile(kConf, std::string(len, 'x') + "\nFW_SERVICES_EXT_TCP=\"65300\"\n"));
    agenttest::StderrCapture capture;
    const bool open = agent::IsPortOpen("65300");
    EXPECT_EQ(open, len < 65536) << len;
    // The scan error must appear exactly when the answer is "not open", so neither can occur
    // without the other.
    EXPECT_EQ(capture.Text().find("Error scanning file " + box.Path(kConf)) != std::string::npos, !open) << len;
  }
}

TEST(FirewallConfig, MissingFileMessageNamesFileAndPort) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  agenttest::StderrCapture capture;
  // The result is true although nothing was read: the caller then leaves the firewall alone, and
  // the message asks for manual setup.
  EXPECT_TRUE(agent::IsPortOpen("65300"));
  EXPECT_EQ(capture.Text(), "Error opening file " + box.Path(kConf) + ": error = open " + box.Path(kConf) +
                                ": no such file or directory\n. Can not open agent port 65300. Configure firewall "
                                "manually");
}

TEST(FirewallTool, MissingToolFailsTheOpen) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  agenttest::StderrCapture capture;
  EXPECT_FALSE(agent::OpenPort("65300"));
  EXPECT_FALSE(agent::IsFirewallActive());
  // Searched for and not compared as a whole, because the capture spans both calls above.
  EXPECT_NE(capture.Text().find("Failed to open agent port 65300. Error = fork/exec " +
                                box.Path("/sbin/Peltofirewall2") + ": no such file or directory, cmd output = \n"),
            std::string::npos)
      << capture.Text();
}

TEST(FirewallTool, OutputOfAFailedOpenIsShown) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  ASSERT_TRUE(agenttest::LayFirewallStandins(box));
  ASSERT_TRUE(box.WriteFile("/testbed/firewall.status.open", "2"));
  ASSERT_TRUE(box.WriteFile("/testbed/firewall.output.open", "zone EXT unknown"));
  agenttest::StderrCapture capture;
  EXPECT_FALSE(agent::OpenPort("443"));
  // The line feed after the tool's output belongs to the message: MissingToolFailsTheOpen finds it
  // even where there is no output.
  EXPECT_EQ(capture.Text(),
            "Failed to open agent port 443. Error = exit status 2, cmd output = zone EXT unknown\n. Please configure "
            "firewall manually.\n");
}

}  // namespace
