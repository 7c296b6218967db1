// The main every test binary shares: a skip passes on a developer's machine,
// and fails the run, named with its reason, when CI=true.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/subprocess.h"

namespace {

// One run of the probe binary. The name becomes part of the gtest test name, so it must be unique
// and hold no spaces or dashes.
struct Case {
  const char* name;
  const char* filter;
  const char* ci;  // nullptr: CI unset
  bool fails;
  // Each entry is searched for as a substring, in no set order; an empty list leaves only the exit
  // status and the check on passing cases.
  std::vector<std::string> says;  // lines the output holds
};

class TestMain : public testing::TestWithParam<Case> {};

// Runs the probe as a child process, because the exit status and report of a whole test binary are
// what is checked.
TEST_P(TestMain, ExitStatusAndReport) {
  const Case& c = GetParam();
  const char* build = std::getenv("QUARN_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (c.ci) {
    argv.push_back(std::string("CI=") + c.ci);
  } else {
    // Drops a CI inherited from the caller; otherwise SkipOnADeveloperMachine would fail when this
    // test itself runs under CI=true.
    argv.insert(argv.end(), {"-u", "CI"});
  }
  argv.push_back(std::string(build) + "/tests/testmain_probe");
  argv.push_back(std::string("--gtest_filter=") + c.filter);
  const platform::CommandResult r = platform::RunCommand(argv, {.timeout = std::chrono::seconds(60)});
  // These two are fatal because a probe that never ran or did not exit could pass for the failure
  // a case expects.
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.exited) << r.err.Error() << "\n" << r.output;
  EXPECT_EQ(!r.err.IsNil(), c.fails) << r.err.Error() << "\n" << r.output;
  for (const std::string& s : c.says) EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
  if (!c.fails) {
    EXPECT_EQ(r.output.find("CI=true allows no skip"), std::string::npos) << r.output;
  }
}

// Ends with the text Probe.Skips gives GTEST_SKIP, so the two change together.
const char* const kSkipLine = "Probe.Skips was skipped, and CI=true allows no skip: no widget on this machine";

INSTANTIATE_TEST_SUITE_P(
    Cases, TestMain,
    testing::Values(
        Case{"SkipOnADeveloperMachine", "Probe.Skips", nullptr, false, {"[  SKIPPED ] Probe.Skips"}},
        Case{"SkipWithCIFalse", "Probe.Skips", "false", false, {}},
        Case{"SkipInCI", "Probe.Skips", "true", true, {kSkipLine, "  Probe.Skips: no widget on this machine"}},
        Case{"SkipInCIUpperCase", "Probe.Skips", "TRUE", true, {kSkipLine}},
        Case{"SkipAmongPassesInCI", "Probe.Passes:Probe.Skips", "true", true, {kSkipLine}},
        Case{"PassInCI", "Probe.Passes", "true", false, {"[  PASSED  ] 1 test"}},
        Case{"FailureStaysAFailure", "Probe.Fails", nullptr, true, {"failed on purpose"}},
        Case{"DisabledTestIsNoSkipInCI", "Probe.Passes:Probe.DISABLED_NeverRuns", "true", false, {}},
        Case{"SuiteSkippedInSetUpInCI", "SkippedSuite.*", "true", true,
             {"  SkippedSuite (the whole suite): the whole suite needs a widget"}},
        Case{"DirectoryThatDoesNotStartFailsEverywhere", "Probe.DirectoryThatDoesNotStart", nullptr, true,
             {"the private directory server did not start: slapadd failed"}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
