// A sandbox with the testbed's certificates, quarnsim over TLS, and the
// collector client pointed at it with a token the server issued. One server
// per test binary; each test starts from an empty collector store and no
// fault scripts. Log lines go to a file the tests can read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner_collector/sim_client.h"

namespace colltest {

class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = std::make_unique<testfix::Sandbox>();
    ASSERT_TRUE(box_->Init());
    sim_ = std::make_unique<testfix::QuarnSim>();
    ASSERT_TRUE(sim_->Start());
    log_path_ = box_->Root() + "/test.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{log_fd_, "debug", "VRSCANNER"}));
    // Five seconds per call: room for a loaded machine, short enough for
    // the time-limit case.
    ASSERT_TRUE(ConnectToSim(*box_, *sim_, std::chrono::milliseconds(5000)));
  }

  // The start-up after discovery again (the client as it is).
  static errs::error Connect() {
    discovery::QuarnInfo info;
    info.ConfigServers = {sim_->Address()};
    info.Fdn = "CN=scantest.OU=eng.O=quarnsim";
    return scanner::collector::ConnectCollector(info, nullptr, std::make_shared<acfg::DoneQueue>());
  }

  static void TearDownTestSuite() {
    scanner::collector::StopConfigWatcher();
    sim_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    qlog::ResetForTest();
    box_.reset();
  }

  void SetUp() override {
    ResetCollector(*sim_);
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
  }

  static nlohmann::json Store() { return CollectorStore(*sim_); }
  static std::string Logs() { return ReadWhole(log_path_); }

  static inline std::unique_ptr<testfix::Sandbox> box_;
  static inline std::unique_ptr<testfix::QuarnSim> sim_;
  static inline std::string log_path_;
  static inline int log_fd_ = -1;
};

}  // namespace colltest
