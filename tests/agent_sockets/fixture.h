// Test support for the agent's local sockets: a sandbox root, log lines at
// debug level in a file of the sandbox, short time limits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "agent/sockets/sockets.h"
#include "bytes.h"
#include "engine/core/state.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"

namespace socktest {

using namespace std::chrono_literals;

// Tests p before it looks at the clock, so a condition that already holds passes whatever the
// limit, and p gets one more try after the last sleep.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SocketTest : public testing::Test {
 protected:
  void SetUp() override {
    testfix::SandboxOptions options;
    options.install_certs = false;
    ASSERT_TRUE(box_.Init(options));
    engine::ResetStateForTest();
    agent::SocketLimits limits;
    // Short limits, so that a test which waits for a timeout ends within about two seconds at
    // worst.
    limits.eventIo = 400ms;
    limits.requestIo = 1s;
    limits.scannerIo = 2s;
    agent::SetLimits(limits);
    log_fd_ = ::open((box_.Root() + "/test.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    qlog::ResetForTest();
    qlog::QlogInit(qlog::Logger{log_fd_, "Debug", "UPL-AGENT"});
  }
  void TearDown() override {
    // Limits and event actions outlive the fixture object, so default-constructed ones are put
    // back for the next test.
    agent::SetLimits({});
    agent::SetEventActions({});
    // The logger lets go of the descriptor before it is closed; gtest runs this even when SetUp
    // failed, hence the check for -1.
    qlog::ResetForTest();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // A log that cannot be read counts as empty.
  std::string Log() const { return box_.ReadFile("/test.log").value_or(""); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }

  testfix::Sandbox box_;
  int log_fd_ = -1;
};

}  // namespace socktest
