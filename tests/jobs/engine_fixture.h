// Shared set-up of the job-run and metadata tests: a sandbox with two
// emulated volumes (VOL1 the primary, SEC1 its secondary, paired by the tier
// marker), the management-file emulator reporting both as mounted, quarnsim
// with the agent's HTTPS client, token and configuration pointing at it, and
// the log written to a file the test can read. Pauses of the retry loops are
// recorded instead of slept.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "engine/core/state.h"
#include "engine/jobs/jobs.h"
#include "engine/metadata/metadata.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/discovery/agtconfig.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/wirrostat.h"
#include "volume.h"
#include "wire/https/client.h"
#include "wire/https/rest_adapter.h"

namespace enginetest {

using nlohmann::json;
using std::chrono::milliseconds;

// Wires the engine's process-wide state to simulated services and gives tests ways to look at the
// result. SetUp depends on its order: sandbox and log first, then the server and the mounts, then
// the client, configuration and token that need the running server. A test runs engine code and
// reads back the log text, the request bodies the server received, or extended attributes.
// TearDown resets the global state so that the next test starts afresh.
inline constexpr const char* kPutMetadata = "/api/v1/objects/put_metadata";
inline constexpr const char* kJobStatus = "/api/v1/policy/jobs/agent_update_job_status";

// The pauses the retry loops asked for.
struct PauseLog {
  // Makes Add and Take usable from different threads, in case a retry loop runs beside the test.
  std::mutex mu;
  std::vector<milliseconds> pauses;  // guarded by mu
  void Add(milliseconds d) {
    std::lock_guard lk(mu);
    pauses.push_back(d);
  }
  // Returns the list and empties it under one lock, so each pause is handed out once and none is
  // lost in between.
  std::vector<milliseconds> Take() {
    std::lock_guard lk(mu);
    return std::exchange(pauses, {});
  }
};

inline std::optional<std::string> GetAttr(const std::string& path, const char* name) {
  // A size of 0 asks for the length alone. The second call does the reading: a value that has
  // shrunk meanwhile is cut to m, and one that has grown makes the call fail. A missing attribute
  // and any other failure both give nullopt, while an attribute without content gives an empty
  // string.
  const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<size_t>(n), '\0');
  const ssize_t m = ::getxattr(path.c_str(), name, v.data(), v.size());
  if (m < 0) return std::nullopt;
  v.resize(static_cast<size_t>(m));
  return v;
}

inline void SetAttr(const std::string& path, const char* name, std::string_view value) {
  // Flags of 0 create the attribute or replace it, so a test may set the same name again.
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

// Writes a file of `size` bytes (made dense, so its physical size covers it).
inline void WriteFile(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Real bytes are written because extending the file with ftruncate would leave a hole that takes
  // up no blocks.
  std::string data(size, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(size));
  ::close(fd);
}

// Makes one level and fails if the directory is already there.
inline void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Makes the emulator present exactly this status record for `path`.
inline void PresentRecord(const std::string& path, uint64_t attributes, uint64_t logical, uint64_t physical,
                          size_t bytes = wirrostat::kV1Size) {
  wirrostat::zyv_wirrostat_v1 r;
  r.Yvs_byteorder = wirrostat::kByteOrderMark;
  r.Yvs_version = 1;
  r.Yvs_file_attributes = attributes;
  r.Yvs_size_logical = logical;
  r.Yvs_size_physical = physical;
  // Both times are fixed, so the record depends on the arguments alone.
  r.Yvs_modified = 1700000000;
  r.Yvs_accessed = 1700000000;
  std::string v = wirrostat::EncodeV1(r);
  // A size below the encoded length cuts the record off and a larger one adds zero bytes, which
  // lets a test present a record of the wrong length.
  v.resize(bytes);
  SetAttr(path, "trelmvol.present.yolvar.wirrostat", v);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unavailable returns the reason, or an empty string when the mounts can be used. GTEST_SKIP
    // leaves SetUp at once, but TearDown still runs.
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(box_.Init());
    log_path_ = box_.Root() + "/test.log";
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{log_fd_, "debug", "TEST"}));
    ASSERT_TRUE(sim_.Start());
    std::string err;
    ASSERT_TRUE(emu_.Start(box_.Root(), &err)) << err;
    ASSERT_TRUE(prim_.Start(box_.Root(), "VOL1", &err)) << err;
    ASSERT_TRUE(sec_.Start(box_.Root(), "SEC1", &err)) << err;
    // The model names the mount points, so both volumes must have been started.
    LoadModel("mounted");
    MakeDir(prim_.mount_point() + "/._YOLVAR");
    WriteMarker("VOL1 SEC1\n");

    auto [client, cerr] = https::Client::New(https::DefaultOptions());
    ASSERT_FALSE(cerr) << cerr.Error();
    engine::SetAgentHTTPClient(client);
    // The configuration comes from the simulator itself, so what the agent is told and what the
    // server serves agree.
    acfg::AgtQuarnInfo cfg;
    ASSERT_FALSE(discovery::UnmarshalAgtQuarnInfo(sim_.Config(), cfg));
    acfg::ApplyNewConfig(cfg);
    ASSERT_FALSE(qlog::SetLogLevel("debug"));  // the configuration brings its own level
    rest_ = std::make_unique<https::RestAdapter>(client);
    // The token is fetched from the simulator through rest_, so the server, client and adapter
    // must exist by now.
    ASSERT_FALSE(qjwtclient::GetMyToken(engine::AgentToken(), {rest_.get(), sim_.Address(), box_.ServerName()}));
    // The hook holds its own share of the pause log, so the log stays alive for as long as the
    // engine keeps the hook.
    engine::SetMetadataRetryPauseForTest([p = pauses_](milliseconds d) { p->Add(d); });
    engine::SetReportPauseForTest([p = pauses_](milliseconds d) { p->Add(d); });
  }

  void TearDown() override {
    engine::SetMetadataRetryPauseForTest({});
    engine::SetReportPauseForTest({});
    qjwtclient::ResetForTest();
    acfg::ResetForTest();
    engine::ResetStateForTest();
    qlog::ResetForTest();
    // Still -1 when SetUp skipped or failed before opening the log. The logger has been reset
    // above, so it no longer uses this descriptor.
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // A test can call this again with another state for VOL1; SEC1 stays mounted.
  void LoadModel(const std::string& primaryState) {
    // nlohmann turns a brace list of pairs that start with a string into an object, so the extra
    // braces around each volume are what make "volumes" an array of objects.
    json model = {{"pools", {{{"name", "P1"}}}},
                  {"volumes",
                   {{{"name", "VOL1"}, {"pool", "P1"}, {"state", primaryState}, {"mountPoint", prim_.mount_point()}},
                    {{"name", "SEC1"}, {"pool", "P1"}, {"state", "mounted"}, {"mountPoint", sec_.mount_point()}}}}};
    ASSERT_TRUE(emu_.Load(model));
  }

  void WriteMarker(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file on
    // return. Opening it truncates, so a new marker replaces the old one.
    std::ofstream(prim_.mount_point() + "/._YOLVAR/.vol.quarn") << text;
  }

  // The log so far.
  std::string LogText() const {
    // Opened anew on every call, so the result includes lines written since the last one.
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(std::string_view text) const { return LogText().find(text) != std::string::npos; }

  // Bodies of the requests received on `path`, in order.
  std::vector<json> Bodies(const char* path) {
    std::vector<json> out;
    // The log holds each body as a string, which needs a parse of its own. With exceptions off, a
    // body that is not JSON becomes a discarded value and keeps its place in the order.
    for (const json& e : sim_.Log(path)) out.push_back(json::parse(e["body"].get<std::string>(), nullptr, false));
    return out;
  }
  // The bodies as received, for checks on key order or spacing, which parsing would lose.
  std::vector<std::string> RawBodies(const char* path) {
    std::vector<std::string> out;
    for (const json& e : sim_.Log(path)) out.push_back(e["body"].get<std::string>());
    return out;
  }
  json Metadata() {
    std::string out;
    EXPECT_TRUE(sim_.Admin("GET", "/metadata", "", &out));
    return json::parse(out, nullptr, false);
  }
  // Lets one test start a second round with no scripted faults, log entries, metadata, job status
  // or recorded pauses. The agent's token and configuration are left as they are.
  void ResetServer() {
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.ClearLog());
    ASSERT_TRUE(sim_.Admin("DELETE", "/metadata", ""));
    ASSERT_TRUE(sim_.Admin("DELETE", "/jobstatus", ""));
    pauses_->Take();
  }

  const std::string& P() const { return prim_.mount_point(); }
  const std::string& S() const { return sec_.mount_point(); }

  testfix::Sandbox box_;
  testfix::QuarnSim sim_;
  trelmfs::Emulator emu_;
  trelmfs::VolumeMount prim_, sec_;  // after the sandbox: unmounted first
  std::unique_ptr<https::RestAdapter> rest_;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
  std::string log_path_;
  int log_fd_ = -1;
};

}  // namespace enginetest
