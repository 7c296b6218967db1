// Shared set-up of the migration tests: a sandbox, quarnsim, the agent's
// HTTPS client and token as start-up makes them, the server addresses
// pointing at quarnsim, and pauses that are recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/state.h"
#include "engine/core/upload_pool.h"
#include "engine/migrate/migrate.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace migtest {

using nlohmann::json;
using std::chrono::milliseconds;

// An address nobody listens on.
inline constexpr const char* kDeadHost = "127.0.0.1:1";

// The pauses the code asked for, in order.
struct PauseLog {
  std::mutex mu;
  std::vector<milliseconds> pauses;  // guarded by mu
  bool cut = false;                  // every pause reports a shutdown
  bool Add(milliseconds d) {
    std::lock_guard lk(mu);
    pauses.push_back(d);
    return !cut;
  }
  std::vector<milliseconds> Take() {
    std::lock_guard lk(mu);
    return std::exchange(pauses, {});
  }
};

inline std::vector<milliseconds> Repeat(int n, milliseconds d) { return std::vector<milliseconds>(n, d); }

// The bytes of a test file: a pattern that differs at every offset within 251.
inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(sim_.Start());
    auto [client, err] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(err) << err.Error();
    engine::SetAgentHTTPClient(client);
    adapter_ = std::make_unique<https::RestAdapter>(client);
    ASSERT_FALSE(qjwtclient::GetMyToken(engine::AgentToken(), {adapter_.get(), sim_.Address(), box_.ServerName()}));
    SetServers({sim_.Address()}, {});
    engine::Pauses().sleeper = [p = pauses_](milliseconds d) { return p->Add(d); };
  }
  void TearDown() override {
    qjwtclient::ResetForTest();
    engine::Pauses() = engine::MigratePauses{};
    engine::ResetStateForTest();
    acfg::ResetForTest();
    qlog::ResetForTest();
  }

  // Gateways and data servers as a configuration push sets them: the data
  // server (or the gateway) first in the address table, the gateway second.
  void SetServers(std::vector<std::string> gateways, std::vector<std::string> data) {
    acfg::AgtQuarnInfo cfg = acfg::InitialConfig();
    cfg.Asi.GatewayServers = std::move(gateways);
    if (!data.empty()) cfg.Asi.DataServers = std::move(data);
    acfg::ApplyNewConfig(cfg);
  }

  // Back to a clean server between the rows of a table.
  void ResetSim() {
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/objects", ""));
    ASSERT_TRUE(sim_.Admin("DELETE", "/uploads", ""));
    pauses_->Take();
  }

  // Runs the chunk step for `data` and returns its single result; checks the
  // step's contract: one result, the buffer given back, the wait group done.
  engine::ChunkInfo UploadOne(const std::string& data, int64_t offset, uint64_t run = 7, uint32_t tier = 3) {
    auto results = std::make_shared<conc::Channel<engine::ChunkInfo>>(2);
    auto wg = std::make_shared<conc::WaitGroup>();
    wg->Add(1);
    engine::ChunkRequest req;
    req.File = "/vol/dir/file";
    req.Chunksize = static_cast<int64_t>(data.size());
    req.Offset = offset;
    req.RunId = run;
    req.TierId = tier;
    req.Wg = wg;
    req.Chunks = results;
    req.BufferPtr = engine::GetUploadBuffer();
    std::memcpy(req.BufferPtr->data(), data.data(), data.size());
    engine::UploadChunk(req);
    EXPECT_TRUE(wg->WaitFor(std::chrono::seconds(0))) << "wait group not done";
    EXPECT_FALSE(req.BufferPtr) << "buffer not given back";
    std::optional<engine::ChunkInfo> got = results->TryReceive();
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(results->TryReceive().has_value()) << "more than one result";
    return got.value_or(engine::ChunkInfo{"", 0, -1});
  }

  // Uploads n chunks of a few bytes; their results in offset order.
  std::vector<engine::ChunkInfo> UploadChunks(int n, uint64_t run = 7) {
    std::vector<engine::ChunkInfo> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(UploadOne(Pattern(100 + i, i), 100 * i, run));
      EXPECT_EQ(out.back().ChunkUploadStatus, 0);
    }
    return out;
  }
  static std::vector<engine::ChunkCommitInfo> Entries(const std::vector<engine::ChunkInfo>& chunks) {
    std::vector<engine::ChunkCommitInfo> e;
    for (size_t i = 0; i < chunks.size(); ++i) e.push_back({chunks[i].ChunkNo, static_cast<int64_t>(i + 1)});
    return e;
  }

  json Uploads() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/uploads", "", &out));
    return json::parse(out, nullptr, false);
  }
  json Objects() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/objects", "", &out));
    return json::parse(out, nullptr, false);
  }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  std::unique_ptr<https::RestAdapter> adapter_;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
};

}  // namespace migtest
