// On-access recall end to end: stubs made by the agent's own migration are
// read with cat on the emulated volume; the kernel module stand-in turns the
// reads into device requests and the daemon's request processing brings the
// data in from quarnsim.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "daemon_harness.h"
#include "storage/objstore/errors.h"

namespace recalldtest {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1 << 20;

class RecallTest : public DaemonTest {
 protected:
  // Whole files of up to 200 MiB: the lines of every event would only slow them down.
  const char* LogLevel() const override { return "info"; }
  // The file is an ordinary file again: no migrated bit, its bytes in the
  // volume's own copy, its modification time as the stub had it.
  void ExpectRecalled(const Made& m, const struct stat& before) {
    ASSERT_TRUE(agenttest::Eventually([&] { return !IsStub(m.stub); }));
    struct stat after {};
    ASSERT_EQ(::stat(m.stub.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const std::string backing = sec_.backing() + m.stub.substr(sec_.mount_point().size());
    const int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0) << "no data in the volume's copy";
    ::close(fd);
    // Read again: from the volume, without the kernel module.
    const size_t requests = ModuleLog().size();
    EXPECT_EQ(Cat(m.stub).sha, m.sha);
    EXPECT_EQ(ModuleLog().size(), requests);
  }
  // The file download responses of a file.
  std::vector<json> FileAnswers(const UUID& file) {
    std::vector<json> out;
    for (const json& r : Records("reply", file))
      if (r.value("funid", 0) == 3) out.push_back(r);
    return out;
  }
  std::set<std::string> Downloaded() {
    auto v = DownloadedChunks();
    return {v.begin(), v.end()};
  }
  bool ServerRecordDeleted(const UUID& file) {
    for (const auto& e : LogOf("/api/v1/objects/delete")) {
      const json body = json::parse(e["body"].get<std::string>(), nullptr, false);
      if (body.value("fileid", "") == file.String()) return true;
    }
    return false;
  }
};

TEST_F(RecallTest, CatOfMigratedStubsGivesTheOriginalBytes) {
  StartDaemon();
  const struct {
    const char* name;
    size_t size;
    int64_t chunkKiB;
    size_t sigIds;     // chunk identities left in the signature (0: as migrated)
    bool listFetched;  // the rest of the list comes from the server
  } cases[] = {
      {"one byte", 1, 4096, 0, false},
      {"one chunk", 4 * kMiB, 4096, 0, false},
      {"ten million bytes", 10000000, 4096, 0, false},
      {"fifty-one chunks and seven bytes", 51 * 4 * kMiB + 7, 4096, 0, true},
      {"three of ten identities", 9 * kMiB + 12345, 1024, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = MakeStub(c.name, c.size, c.chunkKiB);
    if (c.sigIds != 0) TrimSignature(m, c.sigIds);
    ASSERT_TRUE(IsStub(m.stub));
    struct stat before {};
    ASSERT_EQ(::stat(m.stub.c_str(), &before), 0);
    ASSERT_TRUE(sim_.ClearLog());

    const CatResult r = Cat(m.stub);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_EQ(r.sha, m.sha);
    ExpectRecalled(m, before);
    EXPECT_EQ(Downloaded(), std::set<std::string>(m.chunks.begin(), m.chunks.end()));
    EXPECT_EQ(LogOf("/api/v1/objects/get_chunkinfo").size(), c.listFetched ? 1u : 0u);
    // The first request carried the signature; the file was answered with 0.
    const auto requests = Records("request", m.fileId);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0]["first"]);
    // The extent count, the time, the modifier, the EABlob and the identities.
    EXPECT_EQ(requests[0]["miscLen"], 8 + 8 + 72 + 36 + 16 * m.sigIds.size());
    const auto files = FileAnswers(m.fileId);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["status"], 0);
    // Ten seconds (here two) after the recall the server's record of the file goes.
    EXPECT_TRUE(agenttest::Eventually([&] { return ServerRecordDeleted(m.fileId); }));
  }
}

TEST_F(RecallTest, AReadGetsItsOwnChunksFirst) {
  // One ordinary download worker: without priority a chunk far in the file
  // would come last.
  DaemonOptions o;
  o.recall = 1;
  StartDaemon(o);
  const size_t size = 60 * kMiB + 7;  // 61 chunks: the signature names 50
  const struct {
    const char* name;
    uint64_t offset;
    size_t chunk;
  } cases[] = {
      {"middle", 30 * kMiB + 100, 30},
      {"end", size - 3, 60},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = MakeStub("f" + std::to_string(++n), size, 1024, true);
    ASSERT_EQ(m.chunks.size(), 61u);
    ASSERT_TRUE(sim_.ClearLog());
    auto [bytes, err] = ReadAt(m.stub, c.offset, 3);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(bytes, m.data.substr(c.offset, 3));
    const auto order = DownloadedChunks();
    const auto at = std::find(order.begin(), order.end(), m.chunks[c.chunk]);
    ASSERT_NE(at, order.end());
    // Among the first downloads (the file's first chunk also goes ahead).
    EXPECT_LT(at - order.begin(), c.chunk == 60 ? 10 : 3) << "position of chunk " << c.chunk;
  }
}

TEST_F(RecallTest, ServerFaultsGiveAnIOErrorAndLeaveTheStub) {
  StartDaemon();
  // How a test breaks the server for a file, and mends it again.
  struct Fault {
    const char* name;
    size_t sigIds;  // 0: as migrated
    std::function<void(const Made&)> set;
  };
  auto chunk = [](const Made& m, size_t i) { return m.data.substr(i * kMiB, kMiB); };
  const Fault cases[] = {
      {"a chunk answered 500", 0,
       [&](const Made&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"status":500,"count":-1}])"));
       }},
      {"a chunk with a wrong checksum", 0,
       [&](const Made& m) {
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                                json{{"chunkid", m.chunks[1]},
                                     {"data", recalltest::Base64(chunk(m, 1))},
                                     {"checksum", std::string(64, '0')}}
                                    .dump()));
       }},
      {"the chunk list refused", 1,
       [&](const Made&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/get_chunkinfo", R"([{"status":400,"count":-1}])"));
       }},
      {"the server gone mid-file", 0,
       [&](const Made&) {
         ASSERT_TRUE(sim_.Script("/api/v1/objects/download_chunk", R"([{"delayMs":1},{"drop":true,"count":-1}])"));
       }},
      {"a chunk list that names a chunk twice and another never", 1,
       [&](const Made& m) {
         const json c0 = {{"chunkid", m.chunks[0]}, {"offset", 1}};
         ASSERT_TRUE(sim_.Admin("PUT", "/objects/file",
                                json{{"fileid", m.fileId.String()}, {"chunks", {c0, c0, c0, c0}}}.dump()));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made m = MakeStub("fault" + std::to_string(++n), 4 * kMiB + 99, 1024, true);
    if (c.sigIds != 0) TrimSignature(m, c.sigIds);
    ASSERT_TRUE(sim_.ClearLog());
    c.set(m);
    const CatResult bad = Cat(m.stub);
    EXPECT_NE(bad.status, 0);
    EXPECT_EQ(bad.bytes, 0u) << "bytes given out of a failed recall";
    EXPECT_NE(bad.err.find("Input/output error"), std::string::npos) << bad.err;
    // The recall's own answer is the failure. A read the kernel sends while
    // the failed recall is still being closed is answered as a duplicate
    // request; no answer is a success.
    const auto status = [](const json& a) { return a.value("status", int64_t{-1}); };
    ASSERT_TRUE(agenttest::Eventually([&] {
      const auto answers = FileAnswers(m.fileId);
      return std::any_of(answers.begin(), answers.end(), [&](const json& a) { return status(a) == 1; });
    }));
    for (const json& a : FileAnswers(m.fileId))
      EXPECT_TRUE(status(a) == 1 || status(a) == objstore::kErrDuplicateRequest) << a.dump();
    EXPECT_TRUE(IsStub(m.stub));

    // Mended, the next read recalls the file.
    ASSERT_TRUE(sim_.ClearFaults());
    ASSERT_TRUE(sim_.Admin("PUT", "/objects/chunk",
                           json{{"chunkid", m.chunks[1]}, {"data", recalltest::Base64(chunk(m, 1))}}.dump()));
    json list = json::array();
    for (size_t i = 0; i < m.chunks.size(); ++i) list.push_back({{"chunkid", m.chunks[i]}, {"offset", i + 1}});
    ASSERT_TRUE(sim_.Admin("PUT", "/objects/file", json{{"fileid", m.fileId.String()}, {"chunks", list}}.dump()));
    const CatResult good = Cat(m.stub);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.sha, m.sha);
    EXPECT_TRUE(agenttest::Eventually([&] { return !IsStub(m.stub); }));
  }
}

}  // namespace
}  // namespace recalldtest
