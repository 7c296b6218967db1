// Shared set-up of the object-store tests: a sandbox, quarnsim, an HTTPS
// client from the sandbox's certificates, an access token from quarnsim,
// and an Env whose pauses are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "storage/objstore/tasks.h"
#include "wire/https/client.h"

namespace objtest {

using nlohmann::json;
using std::chrono::milliseconds;

// The pauses a task asked for, in order.
struct PauseLog {
  std::mutex mu;
  std::vector<milliseconds> pauses;  // guarded by mu
  void Add(milliseconds d) {
    std::lock_guard lk(mu);
    pauses.push_back(d);
  }
  std::vector<milliseconds> Take() {
    std::lock_guard lk(mu);
    return std::exchange(pauses, {});
  }
};

// Makes a UUID whose bytes are all `b` but the last, which is `last`.
inline objstore::UUID Id(uint8_t b, uint8_t last = 1) {
  objstore::UUID u;
  u.b.fill(b);
  u.b[15] = last;
  return u;
}

// The bytes quarnsim makes for {"size": n, "seed": seed}.
inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(static_cast<unsigned>(i * 31 + seed));
  return s;
}

// An address nobody listens on.
inline const char* kDeadHost = "127.0.0.1:1";

class ObjStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    StartSim();
  }
  void TearDown() override { qlog::ResetForTest(); }

  void StartSim(https::ClientOptions opts = https::DefaultOptions()) {
    ASSERT_TRUE(sim_.Start());
    auto [client, err] = https::Client::New(opts);
    ASSERT_FALSE(err) << err.Error();
    client_ = client;
    std::string body;
    https::BodySink sink = https::BodySink::String(&body);
    https::Response resp;
    ASSERT_FALSE(client_->Do(https::Request::JSON(sim_.URL("/api/v1/auth/srv/gettoken"),
                                                  R"({"uid":"","name":"tepra-test-01","fdn":""})"),
                             sink, &resp));
    ASSERT_EQ(resp.status, 200) << body;
    token_ = json::parse(body)["authtoken"].get<std::string>();
    table_ = {sim_.Address(), ""};
    object_server_ = sim_.Address();
  }

  // An Env reading this test's table and object server, recording pauses.
  std::shared_ptr<objstore::Env> MakeEnv() {
    auto e = std::make_shared<objstore::Env>();
    e->address_table = [this] { return table_; };
    e->object_server = [this] { return object_server_; };
    e->pause = [p = pauses_](milliseconds d) { p->Add(d); };
    return e;
  }

  // Back to a clean server between the rows of a table.
  void ResetSim() {
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/objects", ""));
    pauses_->Take();
  }

  // Stores a chunk; answers {"size", "sha256"} of the bytes stored.
  json PutChunk(const json& spec) {
    std::string out;
    EXPECT_TRUE(sim_.Admin("PUT", "/objects/chunk", spec.dump(), &out));
    return json::parse(out, nullptr, false);
  }
  void PutFile(const json& spec) { ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", spec.dump())); }
  json Objects() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/objects", "", &out));
    return json::parse(out, nullptr, false);
  }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::shared_ptr<https::Client> client_;
  std::string token_;
  std::array<std::string, 2> table_;
  std::string object_server_;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
};

inline std::vector<milliseconds> Pauses(int n, milliseconds d) { return std::vector<milliseconds>(n, d); }

}  // namespace objtest
