// Helpers of the agent start-up tests: child processes with their output in
// files, standard error captured in-process, the firewall stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "fixture/sandbox.h"

namespace agenttest {

// A child process started from an argument vector (no shell); its standard
// output and error go to files. The destructor kills what still runs.
class Proc {
 public:
  Proc() = default;
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // `env` entries ("NAME=value") are added to this process's environment.
  testing::AssertionResult Start(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env = {});
  // The exit status (128 + signal number for a signalled end), or nullopt
  // when it still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// Runs a program to its end; {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Collects what this process writes on standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();  // what was written so far

 private:
  int saved_ = -1;
  std::string path_;
};

// Lays the firewall tool and systemctl stand-ins into the sandbox root.
testing::AssertionResult LayFirewallStandins(const testfix::Sandbox& box);
// The calls the stand-ins recorded, one per line ("" when none).
std::string FirewallCalls(const testfix::Sandbox& box);

// Polls `cond` every 20 ms until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace agenttest
