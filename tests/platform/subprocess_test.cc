/*
 * Runs real shell commands through RunCommand and checks the record it returns: error text,
 * captured output and the flags that tell how the run ended. A time limit, an output limit and a
 * stop request all end the tool with "signal: killed", so only the flags tell them apart. Scripts
 * that must be cut short sleep for 30 seconds or write without end, which makes a run that merely
 * waited for them stand out.
 */
#include "platform/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(RunCommand, OutcomesHaveGoTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    platform::CommandOptions limits;
    const char* wantErr;  // "" for none
    // A null pointer marks the output-limit case, where the size and the first bytes are checked
    // instead of the whole text.
    const char* wantOut;
    // True for any normal exit, also with a non-zero status. False when a signal ended the tool or
    // it never started.
    bool wantExited;
    bool wantTimedOut;
  } cases[] = {
      {"success", {"/bin/sh", "-c", "echo out"}, {}, "", "out\n", true, false},
      {"exit status", {"/bin/sh", "-c", "echo out; exit 3"}, {}, "exit status 3", "out\n", true, false},
      {"standard error dropped", {"/bin/sh", "-c", "echo err >&2; echo out"}, {}, "", "out\n", true, false},
      {"standard input is empty", {"/bin/sh", "-c", "cat; echo done"}, {}, "", "done\n", true, false},
      {"missing program", {"/nonexistent/tool", "x"}, {}, "fork/exec /nonexistent/tool: no such file or directory",
       "", false, false},
      {"ended by a signal", {"/bin/sh", "-c", "echo a; kill -TERM $$"}, {}, "signal: terminated", "a\n", false,
       false},
      {"time limit", {"/bin/sh", "-c", "echo a; sleep 30"}, {.timeout = 200ms}, "signal: killed", "a\n", false, true},
      // The limit also holds for a tool that closed its output and runs on.
      {"time limit after the output closed", {"/bin/sh", "-c", "exec >&-; sleep 30"}, {.timeout = 200ms},
       "signal: killed", "", false, true},
      {"output limit", {"/bin/sh", "-c", "yes"}, {.max_output = 1000}, "signal: killed",
       nullptr, false, false},
      {"standard input given", {"/bin/sh", "-c", "cat; echo"}, {.input = "dummy reader"}, "", "dummy reader\n",
       true, false},
      {"standard input not read", {"/bin/sh", "-c", "echo ok"}, {.input = std::string(1 << 20, 'x')}, "", "ok\n",
       true, false},
      {"found in PATH", {"sh", "-c", "echo p"}, {.search_path = true}, "", "p\n", true, false},
      {"a bare name without PATH", {"sh", "-c", "echo p"}, {}, "fork/exec sh: no such file or directory", "", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const platform::CommandResult r = platform::RunCommand(c.argv, c.limits);
    // The bound lies below the scripts' 30-second sleep, so waiting for the sleep to finish would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(r.err ? r.err.Error() : "", c.wantErr);
    if (c.wantOut != nullptr) {
      EXPECT_EQ(r.output, c.wantOut);
    } else {
      // The output is cut to exactly the limit, 1000 bytes here, although the tool would go on
      // writing "y" lines forever.
      EXPECT_EQ(r.output.size(), c.limits.max_output);
      EXPECT_EQ(r.output.substr(0, 4), "y\ny\n");
    }
    EXPECT_EQ(r.exited, c.wantExited);
    EXPECT_EQ(r.timed_out, c.wantTimedOut);
    EXPECT_EQ(r.truncated, c.wantOut == nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // "fork/exec" error is the one outcome in which the tool counts as not started.
    EXPECT_EQ(r.started, std::string(c.wantErr).rfind("fork/exec", 0) != 0);
  }
}

// A tool stopped at its time limit takes the processes it started with it.
TEST(RunCommand, TimeLimitEndsTheToolsWholeGroup) {
  // The shell prints the process id of its background sleep before it waits, so the id is in the
  // output well before the limit strikes. The sleep is a separate process that killing the shell
  // alone would leave running.
  const platform::CommandResult r =
      platform::RunCommand({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {.timeout = 300ms});
  ASSERT_EQ(r.err.Error(), "signal: killed");
  // stoi stops at the newline after the number.
  const pid_t helper = std::stoi(r.output);
  // Gone, or a zombie waiting for the reaper of orphans.
  bool alive = true;
  // The kill takes effect asynchronously, so the helper gets up to 100 waits of 10 ms, about a
  // second, to disappear.
  for (int i = 0; i < 100 && alive; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    // In /proc stat the state letter follows the program name in parentheses. The name may itself
    // contain a parenthesis, so the search takes the last one and skips it and the space. An empty
    // text means that the process is gone.
    alive = !s.empty() && s.substr(s.rfind(')') + 2, 1) != "Z";
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive) << "helper " << helper << " still runs";
}

// Standard error kept apart from the output when asked for, under the same
// limit; a tool that writes lots of both is never held up by either pipe.
TEST(RunCommand, StandardErrorKept) {
  struct Case {
    const char* name;
    const char* script;
    const char* wantOut;
    const char* wantErrOut;
    const char* wantErr;
  } cases[] = {
      {"both streams", "echo out; echo err >&2", "out\n", "err\n", ""},
      {"error output only, failing", "echo nope >&2; exit 2", "", "nope\n", "exit status 2"},
      {"error output closed before the output", "exec 2>&-; echo out", "out\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::CommandResult r = platform::RunCommand({"/bin/sh", "-c", c.script}, {.keep_stderr = true});
    EXPECT_EQ(r.output, c.wantOut);
    EXPECT_EQ(r.error_output, c.wantErrOut);
    EXPECT_EQ(r.err ? r.err.Error() : "", c.wantErr);
  }
  // 300000 bytes are more than a Linux pipe holds by default. Reading one stream to its end before
  // the other would leave the tool blocked on the full pipe and both sides waiting.
  const platform::CommandResult big = platform::RunCommand(
      {"/bin/sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"}, {.keep_stderr = true});
  EXPECT_FALSE(big.err);
  EXPECT_EQ(big.output.size(), 300000u);
  EXPECT_EQ(big.error_output.size(), 300000u);
  // Standard error alone can reach the limit: nothing is written to the output, yet the tool is
  // killed and 1000 bytes are kept.
  const platform::CommandResult capped =
      platform::RunCommand({"/bin/sh", "-c", "yes >&2"}, {.max_output = 1000, .keep_stderr = true});
  EXPECT_EQ(capped.err.Error(), "signal: killed");
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.error_output.size(), 1000u);
}

// A stop request ends a tool at once, whether it still writes or has closed
// its output; a stop asked before the start ends it right away.
TEST(RunCommand, StopEndsTheTool) {
  // The first script keeps its output open, so the stop must interrupt a read. The second closes
  // it, so the stop must interrupt the wait for the exit.
  for (const char* script : {"echo a; sleep 30", "exec >&-; sleep 30"}) {
    SCOPED_TRACE(script);
    std::stop_source stop;
    // Declared after the stop source it refers to, so it is joined before that source is
    // destroyed.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const platform::CommandResult r = platform::RunCommand({"/bin/sh", "-c", script}, {.stop = stop.get_token()});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(r.err.Error(), "signal: killed");
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
  }
  // The token is already triggered when the command starts, so no later event arrives to wake the
  // wait.
  std::stop_source early;
  early.request_stop();
  const platform::CommandResult r = platform::RunCommand({"/bin/sh", "-c", "sleep 30"}, {.stop = early.get_token()});
  EXPECT_TRUE(r.stopped);
  // An untouched stop changes nothing.
  std::stop_source unused;
  // A token that could still be triggered must not mark a normal run as stopped.
  const platform::CommandResult ok = platform::RunCommand({"/bin/sh", "-c", "echo x"}, {.stop = unused.get_token()});
  EXPECT_FALSE(ok.err);
  EXPECT_FALSE(ok.stopped);
  EXPECT_EQ(ok.output, "x\n");
}

}  // namespace
