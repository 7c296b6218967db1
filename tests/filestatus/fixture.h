// Set-up of the file-status tests: files migrated by the agent's own
// migration step from PRIM to quarnsim (stub on SEC), then put back on PRIM
// while the server keeps their chunks, as an on-access read of a stub leaves
// them. PRIM is tiered with SEC; the agent's RPC service answers Go's net/rpc
// client (the server's side) on a port of its own; the TTL pool runs the
// queued checks and reports them to quarnsim. The agent's log goes to a file
// of the sandbox at debug level.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../recall/migrate_fixture.h"
#include "../rpcsvc/harness.h"
#include "agent/rpcsvc/service.h"
#include "engine/filestatus/filestatus.h"
#include "engine/stub/stub.h"
#include "engine/stub/stub_internal.h"
#include "wire/rpc/server.h"

namespace fstest {

using nlohmann::json;
using recalltest::Exists;
using recalltest::ReadAll;
using recalltest::Sha256;

// A file that is back on PRIM while the server holds its chunks.
struct Restored {
  std::string name;
  std::string path;  // on PRIM: d/<name>
  std::string stub;  // where the stub was and will be: SEC/d/<name>
  std::string data;
  std::string fileId;
  json chunks;  // the server's list: [{"ChunkID","Offset","Hash"}...]
};

class FileStatusTest : public recalltest::MigratedRecallTest {
 protected:
  void SetUp() override {
    MigratedRecallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_fd_ = ::open((box_.Root() + "/agent.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    qlog::ResetForTest();
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{log_fd_, "Debug", "UPL-AGENT"}));
    engine::Steps steps;
    steps.UploadChunk = engine::UploadChunk;
    steps.TTLCheck = [](engine::TTLRequest& t) { engine::ProcessTTLRequest(t); };
    engine::InstallSteps(steps);
    // The tier: PRIM's marker names SEC.
    ASSERT_EQ(::mkdir((prim_.mount_point() + "/._YOLVAR").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Put(prim_.mount_point() + "/._YOLVAR/.vol.quarn", "PRIM SEC\n"));
    srv_ = std::make_unique<rpc::Server>();
    ASSERT_FALSE(agent::RegisterHandlers(*srv_));
    ASSERT_FALSE(srv_->Listen("127.0.0.1:0", &port_));
    srv_->Serve();
  }

  void TearDown() override {
    engine::SetFileStatusHooksForTest({});
    engine::SetPrimaryUnlinkForTest({});
    if (srv_) srv_->Stop();
    MigratedRecallTest::TearDown();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // Writes `data` at d/<name> on PRIM, migrates it with chunks of `chunkKiB`
  // and puts its bytes back on PRIM (times set to known values) with no stub
  // on SEC; the server keeps the file's chunks and list.
  Restored MigrateAndRestore(const std::string& name, const std::string& data, int64_t chunkKiB) {
    Restored r;
    r.name = name;
    r.data = data;
    r.stub = Migrate(name, data, chunkKiB);
    r.path = prim_.mount_point() + "/d/" + name;
    auto [id, err] = engine::GetFileID(r.stub);
    EXPECT_FALSE(err) << err.Error();
    r.fileId = id;
    r.chunks = ChunkList(id);
    EXPECT_EQ(::unlink(r.stub.c_str()), 0);
    Put(r.path, data);
    return r;
  }

  // A file of PRIM the server never saw, with the list it would have.
  Restored Unmigrated(const std::string& name, const std::string& data, int64_t chunkKiB) {
    engine::Flags().chunksize = chunkKiB;
    Restored r;
    r.name = name;
    r.data = data;
    r.path = prim_.mount_point() + "/d/" + name;
    r.stub = sec_.mount_point() + "/d/" + name;
    r.fileId = NewId().String();
    r.chunks = json::array();
    const size_t size = static_cast<size_t>(chunkKiB) * 1024;
    for (size_t off = 0, n = 1; off < data.size(); off += size, ++n) {
      r.chunks.push_back({{"ChunkID", NewId().String()}, {"Offset", n}, {"Hash", Md5Base64(data.substr(off, size))}});
    }
    Put(r.path, data);
    return r;
  }

  static std::string Md5Base64(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    return recalltest::Base64(std::string_view(reinterpret_cast<const char*>(md), n));
  }

  // The file's bytes at `path`, with atime and mtime set to fixed values.
  void Put(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const timespec times[2] = {{1600000000, 111}, {1500000000, 222}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }

  json ChunkList(const std::string& fileId) {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/chunklist?fileid=" + fileId, "", &out));
    return json::parse(out, nullptr, false);
  }

  static json Request(const Restored& r, const json& chunks) {
    return {{"FileId", r.fileId}, {"FilePath", {"d"}}, {"VolumeName", "PRIM"}, {"Name", r.name}, {"ChunkInfos", chunks}};
  }

  // One call through Go's net/rpc client; the reply as the peer shows it.
  json Call(const std::string& method, const json& arg) {
    json out = rpcsvctest::PeerCalls(port_, json::array({{{"method", method}, {"arg", arg}}}));
    if (!out.is_array() || out.size() != 1) {
      ADD_FAILURE() << out.dump();
      return json::object();
    }
    EXPECT_EQ(out[0].value("error", ""), "");
    return out[0]["reply"];
  }

  static json Answer(bool modified) {
    return {{"Err", false},           {"HttpErrorCode", ""}, {"HttpOrigErrNil", true}, {"HttpErrorMessage", ""},
            {"HttpRespCode", 200},    {"JsonBytes", modified ? R"({"modified":true})" : R"({"modified":false})"}};
  }
  static json QueuedReply() {
    return {{"Err", false},        {"HttpErrorCode", ""}, {"HttpOrigErrNil", true}, {"HttpErrorMessage", ""},
            {"HttpRespCode", 200}, {"JsonBytes", ""}};
  }

  // The reports quarnsim accepted so far.
  json Reports() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/ttl", "", &out));
    return json::parse(out, nullptr, false);
  }

  // Waits until the queued check of `r` has ended (its registration is gone)
  // after at least `reports` reports were accepted or refused; false on time-out.
  bool WaitQueued(const Restored& r, size_t reports = 0) {
    return WaitFor([&] {
      return !engine::IsTTLRunningForThisFile(r.fileId, r.name) &&
             sim_.Log("/api/v1/policy/ttl/update_ttl_info").size() >= reports;
    });
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The report body quarnsim kept for `r`, as the agent sent it.
  static std::string ReportText(const Restored& r, bool failed, bool modified) {
    return json{{"fileid", r.fileId},         {"path", {"d"}},       {"volname", "PRIM"},
                {"name", r.name},             {"err", failed ? json::object() : json(nullptr)},
                {"modified", modified}}
        .dump();
  }

  // The stub signature of `stub`, decoded.
  static engine::StubSignature Signature(const std::string& stub) {
    auto value = recalltest::GetAttr(stub, engine::kCbvsigAttr);
    EXPECT_TRUE(value.has_value()) << stub;
    auto [sig, err] = engine::DecodeStubSignature(value.value_or(""));
    EXPECT_FALSE(err) << err.Error();
    return sig;
  }

  // The file became a stub that names the server's chunks in offset order
  // and recalls to the original bytes.
  void ExpectStubbedAndRecalled(const Restored& r) {
    EXPECT_FALSE(Exists(r.path)) << "the primary stayed";
    ASSERT_TRUE(Exists(r.stub)) << "no stub";
    const engine::StubSignature sig = Signature(r.stub);
    EXPECT_EQ(sig.FileID.String(), r.fileId);
    EXPECT_EQ(sig.Blob.FileSize, r.data.size());
    EXPECT_EQ(sig.Blob.ChunkSize, static_cast<uint64_t>(engine::Flags().chunksize * 1024));
    std::vector<std::pair<int64_t, std::string>> byOffset;
    for (const auto& c : r.chunks) byOffset.emplace_back(c["Offset"].get<int64_t>(), c["ChunkID"].get<std::string>());
    std::sort(byOffset.begin(), byOffset.end());
    ASSERT_EQ(sig.ChunkIDs.size(), std::min<size_t>(byOffset.size(), 50));
    for (size_t i = 0; i < sig.ChunkIDs.size(); ++i) EXPECT_EQ(sig.ChunkIDs[i].String(), byOffset[i].second) << i;
    EXPECT_EQ(engine::RecallFile(r.path, r.stub, 9, prim_.mount_point()), "");
    EXPECT_EQ(Sha256(ReadAll(r.path).value_or("")), Sha256(r.data));
  }

  // The primary holds `data` and no stub was left.
  void ExpectKept(const Restored& r, const std::string& data) {
    EXPECT_EQ(ReadAll(r.path).value_or("<missing>"), data);
    EXPECT_FALSE(Exists(r.stub)) << "a stub was left";
  }

  std::string Log() const { return box_.ReadFile("/agent.log").value_or(""); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  std::unique_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
  int log_fd_ = -1;
};

}  // namespace fstest
