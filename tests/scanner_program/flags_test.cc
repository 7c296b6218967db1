// quarnscanner's command line against Go's own flag package (the peer's
// "flags" command), the interval's default from SCAN_INTERVAL_DAYS, and the
// values refused at start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../agent_startup/util.h"
#include "../gob/subprocess.h"
#include "scanner/program/flags.h"

namespace {

using scanner::program::getScanIntervalFromEnv;
using scanner::program::ParseFlags;
using scanner::program::ScannerFlags;

// Sets or unsets one environment variable for the enclosing scope and puts the former state back
// at the end of it, also when an ASSERT leaves the test early. A null value means unset, which is
// not the same as the empty string.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before the change below, since setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive this object.
  const char* name_;
  // Without a value when the variable was not set before; the destructor then unsets it instead of
  // leaving it empty.
  std::optional<std::string> old_;
};

// No results stand here, because the peer's answer to the same list is the expectation. Some rows
// turn on Go's rules: "010" is octal, so 8; 18446744073709551616 is 2^64, one past the largest
// uint64; a boolean flag takes no separate value, so "false" after -filterMirlShadow is a plain
// argument; and parsing stops at "rest", leaving -threads=3 unread.
const std::vector<std::vector<std::string>> kArgLists = {
    {},
    {"-interval=3600"},
    {"--interval", "0x10"},
    {"-interval=010"},
    {"-interval=1_000"},
    {"-interval=-1"},
    {"-interval=+5"},
    {"-interval=18446744073709551616"},
    {"-interval=99999999999999999999x"},
    {"-interval=ten"},
    {"-interval"},
    {"-threads", "3"},
    {"-threads=4096"},
    {"-threads=1.5"},
    {"-threshold=12.5"},
    {"-threshold", "0x1p-2"},
    {"-threshold=1e400"},
    {"-threshold=5e-1"},
    {"-threshold=abc"},
    {"-threshold=1_0"},
    {"-threshold=1__0"},
    {"-threshold=_1"},
    {"-threshold=1.5_0"},
    {"-threshold=nan(1)"},
    {"-threshold= 5"},
    {"-filterMirlShadow=false"},
    {"-filterMirlShadow", "false"},
    {"-filterMirlShadow=maybe"},
    {"-bogus"},
    {"-h"},
    {"--help"},
    {"rest", "-threads=3"},
};

// The whole object is compared with the peer's JSON, so a key missing or spelled differently on
// one side fails the test.
nlohmann::json Values(const ScannerFlags& f) {
  return {{"interval", f.interval},
          {"threads", f.threads},
          {"threshold", f.threshold},
          {"filterMirlShadow", f.filterMirlShadow}};
}

TEST(Flags, AgreeWithGosFlagPackage) {
  // A value inherited from the caller's environment could change the default interval, and with it
  // the values and the usage text.
  EnvVar env(scanner::program::kScanIntervalEnv, nullptr);
  for (const auto& args : kArgLists) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    std::vector<std::string> argv{testproc::GoBinary("scanner_program_peer"), "flags"};
    argv.insert(argv.end(), args.begin(), args.end());
    const agenttest::RunResult go = agenttest::RunToEnd(argv);
    ASSERT_NE(go.status, -1) << "oracle did not run";

    ScannerFlags flags;
    std::string diag;
    const goflag::Outcome outcome = ParseFlags(args, "quarnscanner", flags, diag);
    // Go's flag package exits with 2 on a bad command line and with 0 after help, so kHelp and kOk
    // both map to 0 here.
    EXPECT_EQ(outcome == goflag::Outcome::kBad ? 2 : 0, go.status) << shown;
    EXPECT_EQ(diag, go.err) << shown;
    // Help also exits with 0 but prints no values, and parsing empty output as JSON would throw.
    if (outcome == goflag::Outcome::kOk && go.status == 0 && !go.out.empty())
      EXPECT_EQ(Values(flags), nlohmann::json::parse(go.out)) << shown;
    EXPECT_EQ(outcome == goflag::Outcome::kHelp, go.status == 0 && go.out.empty()) << shown;
  }
}

TEST(Flags, IntervalDefaultFromTheEnvironmentInDays) {
  constexpr uint64_t kWeek = 7 * 86400;
  const struct {
    const char* value;  // nullptr: unset
    uint64_t want;      // seconds
  } cases[] = {
      {nullptr, kWeek},
      {"", kWeek},
      {"abc", kWeek},
      {"-1", kWeek},
      {"+1", kWeek},
      {"1.5", kWeek},
      {" 1", kWeek},
      {"1", 86400},
      {"30", 30 * 86400},
      {"0", 0},
      // Seconds the loop's clock cannot hold are no usable setting.
      {"106751", 106751ull * 86400},
      {"106752", kWeek},
      {"99999999999999999999999", kWeek},
  };
  // The upper bound is a signed 64-bit count of nanoseconds, about 9223372036 seconds: 106751 days
  // are 9223286400 s and fit, 106752 days are 9223372800 s and fall back to the week.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EnvVar env(scanner::program::kScanIntervalEnv, c.value);
    EXPECT_EQ(getScanIntervalFromEnv(), c.want);
    ScannerFlags flags;
    std::string diag;
    // The environment reader passes 0 through as it is; ParseFlags is what refuses it, which the
    // next test covers.
    if (c.want != 0) {
      EXPECT_EQ(ParseFlags({}, "quarnscanner", flags, diag), goflag::Outcome::kOk) << diag;
      EXPECT_EQ(flags.interval, c.want);
      // The usage names the default that applies.
      EXPECT_NE(ParseFlags({"-h"}, "quarnscanner", flags, diag), goflag::Outcome::kOk);
      EXPECT_NE(diag.find("(default " + std::to_string(c.want) + ")"), std::string::npos) << diag;
    }
  }
}

// An interval is a count of seconds; 0 would leave the periodic loop without
// a period, so it is refused with a line that says why.
TEST(Flags, UnusableValuesAreRefused) {
  const struct {
    const char* env;
    std::vector<std::string> args;
    const char* line;  // the first line written to standard error
  } cases[] = {
      {nullptr, {"-interval=0"}, "invalid value \"0\" for flag -interval: the interval must be at least 1 second"},
      {"0", {}, "invalid scan interval 0: SCAN_INTERVAL_DAYS=\"0\" gives no interval; set it to 1 or more days, or give "
                "-interval in seconds"},
      {nullptr,
       {"-interval=9223372037"},
       "invalid value \"9223372037\" for flag -interval: the interval must be at most 9223372036 seconds"},
      {nullptr, {"-threads=0"}, "invalid value \"0\" for flag -threads: the number of threads must be 1 to 4096"},
      {nullptr, {"-threads=-3"}, "invalid value \"-3\" for flag -threads: the number of threads must be 1 to 4096"},
      {nullptr, {"-threads=4097"}, "invalid value \"4097\" for flag -threads: the number of threads must be 1 to 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EnvVar env(scanner::program::kScanIntervalEnv, c.env);
    ScannerFlags flags;
    std::string diag;
    EXPECT_EQ(ParseFlags(c.args, "quarnscanner", flags, diag), goflag::Outcome::kBad);
    // The reason must come first, with the usage text starting on a line of its own after it.
    EXPECT_EQ(diag.substr(0, diag.find('\n')), c.line);
    EXPECT_NE(diag.find("\nUsage of quarnscanner:\n"), std::string::npos) << diag;
  }
  // With the environment at 0, an interval given on the command line applies.
  EnvVar env(scanner::program::kScanIntervalEnv, "0");
  // The 0 can be refused only once the arguments are read: the same environment fails with no
  // arguments in the table above.
  ScannerFlags flags;
  std::string diag;
  EXPECT_EQ(ParseFlags({"-interval=60"}, "quarnscanner", flags, diag), goflag::Outcome::kOk) << diag;
  EXPECT_EQ(flags.interval, 60u);
}

}  // namespace
