// Test support for the agent's RPC service: a sandbox root, the service on a
// loopback port of its own, Go's net/rpc client (the peer) to call it, and
// the log lines written meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../gob/subprocess.h"
#include "agent/rpcsvc/service.h"
#include "engine/core/state.h"
#include "engine/dispatch/dispatch.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"

namespace rpcsvctest {

using nlohmann::json;

// Runs the Go peer's calls on one connection, optionally from `bind`;
// returns its JSON output (a list of {"error","reply"}, or {"dial_error"}).
inline json PeerCalls(uint16_t port, const json& calls, const std::string& bind = "") {
  std::vector<std::string> argv{testproc::GoBinary("rpcsvc_peer"), "call"};
  if (!bind.empty()) argv.insert(argv.end(), {"-bind", bind});
  argv.push_back("127.0.0.1:" + std::to_string(port));
  argv.push_back(calls.dump());
  std::string out;
  const int rc = testproc::Run(argv, &out);
  EXPECT_EQ(rc, 0) << out;
  json j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Init());
    engine::ResetStateForTest();
    acfg::ResetForTest();
    while (engine::JobQueue().TryReceive()) {
    }
    agent::SetServiceHooks({});
    // Log lines go to a file of the sandbox at debug level.
    log_path_ = box_.Root() + "/test.log";
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    qlog::ResetForTest();
    qlog::QlogInit(qlog::Logger{log_fd_, "Debug", "UPL-AGENT"});
    srv_ = std::make_unique<rpc::Server>();
    ASSERT_FALSE(agent::RegisterHandlers(*srv_));
    srv_->SetPeerAdmission(&agent::AdmitPeer);
    ASSERT_FALSE(srv_->Listen("127.0.0.1:0", &port_));
    srv_->Serve();
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    agent::SetServiceHooks({});
    qlog::ResetForTest();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // One call; its {"error","reply"}.
  json Call(const std::string& method, const json& arg) {
    json out = PeerCalls(port_, json::array({{{"method", method}, {"arg", arg}}}));
    if (!out.is_array() || out.size() != 1) {
      ADD_FAILURE() << out.dump();
      return json::object();
    }
    return out[0];
  }
  json Calls(const json& calls) { return PeerCalls(port_, calls); }

  std::string Log() const { return box_.ReadFile("/test.log").value_or(""); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // A mount table of Trelm volumes below the sandbox root; returns the
  // mount path of each, in order.
  std::vector<std::string> Mount(const std::vector<std::string>& volumes, const std::string& extra = "") {
    std::string table = extra;
    std::vector<std::string> paths;
    for (const auto& v : volumes) {
      paths.push_back(box_.Root() + "/media/trelm/" + v);
      EXPECT_TRUE(box_.MakeDir("/media/trelm/" + v));
      table += v + " " + paths.back() + " trelmvol rw 0 0\n";
    }
    EXPECT_TRUE(box_.WriteFile("/etc/mtab", table));
    return paths;
  }

  // Every job item on the queue now.
  std::vector<engine::WorkRequest> Queued() {
    std::vector<engine::WorkRequest> items;
    while (auto w = engine::JobQueue().TryReceive()) items.push_back(std::move(*w));
    return items;
  }

  testfix::Sandbox box_;
  std::unique_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
  std::string log_path_;
  int log_fd_ = -1;
};

// The preset reply fields as the peer shows them.
inline json Refusal(const std::string& code, const std::string& message, int status) {
  return {{"Err", true},          {"HttpErrorCode", code}, {"HttpOrigErrNil", true}, {"HttpErrorMessage", message},
          {"HttpRespCode", status}, {"JsonBytes", ""}};
}
inline const json kAllZero = {{"Err", false},          {"HttpErrorCode", ""}, {"HttpOrigErrNil", true},
                              {"HttpErrorMessage", ""}, {"HttpRespCode", 0},   {"JsonBytes", ""}};

}  // namespace rpcsvctest
