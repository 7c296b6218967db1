/*
 * Runs short shell scripts and plain programs through RunBin and checks the line it picks from
 * their output or the error it gives instead. With an empty prefix the first line is the answer;
 * with a prefix, a matching line is looked for and only part of it comes back. The later tests set
 * one limit at a time, on time, total output or line length, and expect an error even when some
 * output was already there.
 */
#include "foundation/discovery/runbin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

namespace discovery {
namespace {

// The script travels as a single argument to sh -c, so its quotes and pipes are read by that shell
// alone.
std::pair<errs::error, std::string> Sh(std::string_view prefix, const std::string& script,
                                       const RunLimits& limits = {}) {
  return RunBin(prefix, "/bin/sh", {"-c", script}, limits);
}

TEST(RunBin, PicksTheLine) {
  struct Case {
    std::string prefix, script, want, err;
  };
  // An empty err marks a case that must succeed. In the prefix case "a.b" is passed over, and "key
  // x.y.z" gives ".y.z", the text from its first dot on.
  const Case cases[] = {
      {"", "printf 'cn=proxy,o=corp\\nsecond\\n'", "cn=proxy,o=corp", ""},
      {"", "printf 'crlf\\r\\n'", "crlf", ""},
      {"", "printf 'no newline'", "no newline", ""},
      // The exit status is not examined.
      {"", "echo out; exit 3", "out", ""},
      {"key", "printf 'a.b\\nkey x.y.z\\n'", ".y.z", ""},
      {"", "true", "", "String not found"},
      {"key", "echo other", "", "String not found"},
      // Arguments are passed as they are: no shell sees them.
      {"", "echo \"$0\"", "/bin/sh", ""},
  };
  for (const auto& c : cases) {
    auto [err, line] = Sh(c.prefix, c.script);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.script << ": " << err.Error();
      EXPECT_EQ(line, c.want) << c.script;
    } else {
      ASSERT_TRUE(err) << c.script;
      EXPECT_EQ(err.Error(), c.err);
    }
  }
}

TEST(RunBin, ArgumentsAreNotInterpreted) {
  auto [err, line] = RunBin("", "/bin/echo", {"$(id); `id` | x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(line, "$(id); `id` | x");
}

TEST(RunBin, MissingProgram) {
  // A program that cannot be started has its own error, distinct from the "String not found" of
  // one that ran and printed nothing.
  auto [err, line] = RunBin("", "/nonexistent/lockbox_fetch", {"username"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("no such file or directory"), std::string::npos) << err.Error();
}

TEST(RunBin, BoundedInTimeAndReaped) {
  RunLimits limits;
  limits.Timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  // The child forks a grandchild that holds the pipe open: the whole group
  // is killed at the deadline.
  auto [err, line] = Sh("", "echo first; sleep 30 & sleep 30", limits);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("no answer within"), std::string::npos) << err.Error();
  // Ten seconds lies between the 300 ms deadline and the 30 s sleeps, so waiting for either sleep
  // to end would fail here.
  EXPECT_LT(took, std::chrono::seconds(10));
  // Nothing of ours is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunBin, BoundedInSize) {
  RunLimits limits;
  // The script never stops by itself and its lines are one letter long, so the total size is what
  // trips, not the line length.
  limits.MaxOutput = 1000;
  auto [err, line] = Sh("", "yes", limits);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("output larger than"), std::string::npos);

  RunLimits lines;
  // The line has 13 characters against a limit of 10; it is refused whole, not cut to fit.
  lines.MaxLine = 10;
  auto [err2, line2] = Sh("", "echo 0123456789abc", lines);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Error(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace discovery
