// Shared set-up of the recall tests: a sandbox with two emulated volumes
// (PRIM receives recalled files, SEC holds the stubs), quarnsim holding the
// chunks and chunk lists, the agent's HTTPS client, token and configuration
// pointing at it, the share-mode database, and the recall pools.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/state.h"
#include "engine/recall/recall.h"
#include "engine/recallpools/recallpools.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/discovery/agtconfig.h"
#include "foundation/gojson.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "platform/wirrostat.h"
#include "storage/objstore/tasks.h"
#include "volume.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace recalltest {

using nlohmann::json;
using objstore::UUID;

inline std::string Sha256(std::string_view s) { return objstore::Sha256Hex(s); }

inline std::string Base64(std::string_view s) {
  std::string out;
  gojson::detail::AppendBase64(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

inline void PutLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A stub signature: identity, time, modifier, EABlob, chunk identities.
inline std::string Signature(const UUID& fileId, uint64_t chunkSize, uint64_t fileSize, const std::vector<UUID>& ids) {
  std::string s(reinterpret_cast<const char*>(fileId.b.data()), 16);
  PutLE(s, 1700000000, 8);
  s += std::string(72, '\x07');
  PutLE(s, chunkSize, 8);
  PutLE(s, fileSize, 8);
  s.append(reinterpret_cast<const char*>(fileId.b.data()), 16);
  PutLE(s, 1, 4);
  for (const UUID& id : ids) s.append(reinterpret_cast<const char*>(id.b.data()), 16);
  return s;
}

inline std::optional<std::string> GetAttr(const std::string& path, const char* name) {
  const ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<size_t>(n), '\0');
  const ssize_t m = ::lgetxattr(path.c_str(), name, v.data(), v.size());
  if (m < 0) return std::nullopt;
  v.resize(static_cast<size_t>(m));
  return v;
}

inline std::optional<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Creates an empty file (or leaves one that exists).
inline void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

inline bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// One stub made for a test, with what the server holds for it.
struct Stub {
  std::string rel;     // path below both mount points
  std::string stub;    // on SEC
  std::string target;  // on PRIM
  std::string data;    // the original bytes
  UUID fileId;
  uint64_t chunkSize = 0;
  std::vector<UUID> chunks;  // in offset order
};

struct StubSpec {
  size_t size = 10;
  uint64_t chunkSize = 4;
  size_t sigChunks = 50;     // identities named in the signature (at most the chunk count)
  bool storeList = true;     // quarnsim keeps the chunk list
  bool storeChunks = true;   // quarnsim keeps the chunks
};

class RecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, LogLevel(), "TEST"}));
    ASSERT_TRUE(box_.Init());
    ASSERT_TRUE(sim_.Start());
    std::string err;
    ASSERT_TRUE(prim_.Start(box_.Root(), "PRIM", &err)) << err;
    ASSERT_TRUE(sec_.Start(box_.Root(), "SEC", &err)) << err;

    auto [client, cerr] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(cerr) << cerr.Error();
    engine::SetAgentHTTPClient(client);
    acfg::AgtQuarnInfo cfg;
    ASSERT_FALSE(discovery::UnmarshalAgtQuarnInfo(sim_.Config(), cfg));
    acfg::ApplyNewConfig(cfg);
    rest_ = std::make_unique<https::RestAdapter>(client);
    ASSERT_FALSE(qjwtclient::GetMyToken(engine::AgentToken(), {rest_.get(), sim_.Address(), box_.ServerName()}));
    sharemode::OpenDatabaseAt(box_.Path("/var/lib/samba/locking.tdb"));

    engine::InitRecallDispatcher();
    auto objEnv = std::make_shared<objstore::Env>();
    objEnv->pause = [](std::chrono::milliseconds) {};  // retries without waiting
    objEnv->list_wake = std::chrono::milliseconds(500);
    objEnv->list_max_wakes = 6;
    engine::SetRecallEnvForTest({objEnv, std::chrono::milliseconds(20)});
  }

  void TearDown() override {
    engine::StopRecallDispatcher();
    engine::SetRecallEnvForTest({});
    qjwtclient::ResetForTest();
    acfg::ResetForTest();
    engine::ResetStateForTest();
    sharemode::CloseDatabaseForTest();
    qlog::ResetForTest();
  }

  virtual const char* LogLevel() const { return "error"; }

  // Makes a file's stub on SEC and the server's data for it.
  Stub MakeStub(const std::string& rel, const StubSpec& spec) {
    Stub s;
    s.rel = rel;
    s.stub = sec_.mount_point() + "/" + rel;
    s.target = prim_.mount_point() + "/" + rel;
    s.chunkSize = spec.chunkSize;
    s.data.resize(spec.size);
    for (char& c : s.data) c = static_cast<char>(rng_());
    s.fileId = NewId();
    const size_t count = (spec.size + spec.chunkSize - 1) / spec.chunkSize;
    json list = json::array();
    for (size_t i = 0; i < count; ++i) {
      s.chunks.push_back(NewId());
      const std::string bytes = s.data.substr(i * spec.chunkSize, spec.chunkSize);
      if (spec.storeChunks) {
        EXPECT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                               json{{"chunkid", s.chunks.back().String()}, {"data", Base64(bytes)}}.dump()));
      }
      list.push_back({{"chunkid", s.chunks.back().String()}, {"offset", i + 1}});
    }
    if (spec.storeList) {
      EXPECT_TRUE(sim_.Admin("PUT", "/objects/file", json{{"fileid", s.fileId.String()}, {"chunks", list}}.dump()));
    }
    const std::vector<UUID> named(s.chunks.begin(), s.chunks.begin() + std::min(spec.sigChunks, count));
    WriteStub(s.stub, spec.size, Signature(s.fileId, spec.chunkSize, spec.size, named));
    return s;
  }

  // A sparse stub with the given signature and its migrated bit set.
  void WriteStub(const std::string& path, size_t size, const std::string& sig) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    if (!sig.empty()) {
      ASSERT_EQ(::lsetxattr(path.c_str(), ".cbvsig", sig.data(), sig.size(), 0), 0);
    }
    ASSERT_FALSE(wirrostat::SetMigrateBit(path, true));
  }

  UUID NewId() {
    UUID u;
    for (auto& b : u.b) b = static_cast<uint8_t>(rng_());
    return u;
  }

  std::string Recall(const Stub& s, uint64_t runId = 7) {
    return engine::RecallFile(s.target, s.stub, runId, prim_.mount_point());
  }

  // Requests the server logged for exactly `path`.
  json LogOf(const std::string& path) {
    json out = json::array();
    for (const auto& e : sim_.Log(path))
      if (e["path"] == path) out.push_back(e);
    return out;
  }

  json Objects() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/objects", "", &out));
    return json::parse(out, nullptr, false);
  }

  // Chunk identities the server was asked to delete, in request order.
  std::vector<std::string> DeletedChunks() {
    std::vector<std::string> out;
    const json o = Objects();
    for (const auto& d : o["deletedChunks"])
      for (const auto& c : d["chunkids"]) out.push_back(c["chunkid"]);
    return out;
  }

  // Checks the state a failed recall must leave: stub intact, no work file,
  // no target, nothing deleted at the server.
  void ExpectUntouched(const Stub& s) {
    EXPECT_TRUE(Exists(s.stub));
    EXPECT_EQ(GetAttr(s.stub, ".cbvsig").has_value(), true);
    EXPECT_FALSE(Exists(s.target + ".download"));
    EXPECT_FALSE(Exists(s.target));
    const json o = Objects();
    EXPECT_TRUE(o["deletedFiles"].is_null() || o["deletedFiles"].empty()) << o.dump();
    EXPECT_TRUE(o["deletedChunks"].is_null() || o["deletedChunks"].empty()) << o.dump();
  }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  trelmfs::VolumeMount prim_, sec_;  // after the sandbox: unmounted first
  std::unique_ptr<https::RestAdapter> rest_;
  std::mt19937_64 rng_{42};
};

}  // namespace recalltest
