// Test support for the agent's local sockets: a sandbox root, log lines at
// debug level in a file of the sandbox, short time limits, and helpers for
// exact byte images.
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
#include "engine/core/state.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"

namespace socktest {

using namespace std::chrono_literals;

// Lower-case hex of bytes, and bytes of hex.
inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// `s` in a field of `n` bytes, zero-filled.
inline std::string Field(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, '\0');
  return out;
}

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
    agent::SetLimits({});
    agent::SetEventActions({});
    qlog::ResetForTest();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  std::string Log() const { return box_.ReadFile("/test.log").value_or(""); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }

  testfix::Sandbox box_;
  int log_fd_ = -1;
};

}  // namespace socktest
