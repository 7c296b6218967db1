// The chunk step against quarnsim: what each answer of the server makes of a
// chunk, the retries and pauses, the hosts tried, and the step's contract
// (exactly one result, the buffer back, the wait group done).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>

#include "migrate_fixture.h"

namespace migtest {
namespace {

using engine::ChunkInfo;

class UploadChunkTest : public MigrateTest {
 protected:
  ChunkInfo Upload(const std::string& data, int64_t offset, uint64_t run = 7, uint32_t tier = 3) {
    return UploadOne(data, offset, run, tier);
  }
};

struct Row {
  const char* name;
  const char* script;  // fault steps for upload_chunk, or ""
  int busyLimit;       // MigratePauses::chunkBusyLimit
  int32_t status;
  size_t attempts;
  std::vector<milliseconds> pauses;
};

TEST_F(UploadChunkTest, AnswersRetriesAndPauses) {
  const milliseconds s1(1000), s2(2000);
  // An answer whose body is longer than the 64 KiB the step reads of a reply.
  auto longBody = [](int status) {
    return json::array({{{"status", status}, {"body", std::string((64 << 10) + 1, 'x')}}}).dump();
  };
  const std::string busyLong = longBody(503), failedLong = longBody(500), refusedLong = longBody(400);
  const std::vector<Row> rows = {
      {"accepted", "", 150, 0, 1, {}},
      {"refused 400", R"([{"status":400}])", 150, 5, 1, {}},
      {"refused 429", R"([{"status":429}])", 150, 5, 1, {}},
      {"server failure 500", R"([{"status":500}])", 150, 4, 1, {}},
      {"a redirect is a failure", R"([{"status":302}])", 150, 4, 1, {}},
      {"511 is no success", R"([{"status":511,"body":"{\"chunkid\":\"x\"}"}])", 150, 4, 1, {}},
      {"200 with a body that is not JSON", R"([{"malformed":true}])", 150, 6, 1, {}},
      {"200 without a chunk identity", R"([{"status":200,"body":"{}"}])", 150, 6, 1, {}},
      {"busy three times, then accepted", R"([{"status":503,"count":3}])", 150, 0, 4, Repeat(3, s2)},
      {"504 counts as busy", R"([{"status":504,"count":2}])", 150, 0, 3, Repeat(2, s2)},
      {"busy beyond the bound", R"([{"status":503,"count":-1}])", 2, 4, 3, Repeat(2, s2)},
      {"no answer at all: 12 attempts", R"([{"drop":true,"count":-1}])", 150, 2, 12, Repeat(11, s1)},
      {"no answer twice, then accepted", R"([{"drop":true,"count":2}])", 150, 0, 3, Repeat(2, s1)},
      // The status decides, however long the body.
      {"busy with a long body, then accepted", busyLong.c_str(), 150, 0, 2, Repeat(1, s2)},
      {"server failure with a long body", failedLong.c_str(), 150, 4, 1, {}},
      {"refusal with a long body", refusedLong.c_str(), 150, 5, 1, {}},
  };
  const std::string data = Pattern(5000, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    engine::Pauses().chunkBusyLimit = row.busyLimit;
    if (*row.script) ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", row.script));
    ChunkInfo got = Upload(data, 8192);
    EXPECT_EQ(got.ChunkUploadStatus, row.status);
    EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), row.attempts);
    EXPECT_EQ(pauses_->Take(), row.pauses);
    if (row.status == 0) {
      EXPECT_EQ(got.Offset, 8192);
      EXPECT_EQ(got.ChunkNo.size(), 36u);
      json up = Uploads();
      EXPECT_EQ(up["bytes"], data.size()) << up.dump();
    } else {
      EXPECT_EQ(got.ChunkNo, "");
      EXPECT_EQ(got.Offset, 0);
    }
  }
}

// The request as the server sees it; quarnsim recomputes the MD5 of the body
// and refuses the chunk when the header's checksum differs.
TEST_F(UploadChunkTest, RequestCarriesChecksumTokenAndArguments) {
  for (size_t n : {size_t{1}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(n);
    ResetSim();
    ChunkInfo got = Upload(Pattern(n, static_cast<int>(n)), 0, 18446744073709551615ull, 4294967295u);
    ASSERT_EQ(got.ChunkUploadStatus, 0);
    json log = sim_.Log("/api/v1/objects/upload_chunk");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], 200);
    EXPECT_EQ(log[0]["bodySize"], n);
    EXPECT_EQ(log[0]["headers"]["Content-Type"][0], "binary/octet-stream");
    EXPECT_EQ(log[0]["headers"]["Authorization"][0], engine::AgentToken().Get());
    const std::string arg = log[0]["headers"]["Vorn-Arg"][0];
    EXPECT_EQ(arg.rfind(R"({"runid":18446744073709551615,"tierid":4294967295,"checksum":")", 0), 0u) << arg;
    EXPECT_EQ(arg.size(), std::string(R"({"runid":18446744073709551615,"tierid":4294967295,"checksum":""})").size() + 24)
        << "Base64 of 16 bytes is 24 characters with its padding: " << arg;
  }
}

// Transport failures move to the table's second host after five attempts;
// a busy answer sends the next attempt to the first host again.
TEST_F(UploadChunkTest, SecondHostAfterFiveFailedAttempts) {
  testfix::QuarnSim second;
  ASSERT_TRUE(second.Start());
  SetServers({second.Address()}, {sim_.Address()});  // table: [sim_, second]
  ASSERT_EQ(acfg::ServerAddressTable()[0], sim_.Address());
  ASSERT_EQ(acfg::ServerAddressTable()[1], second.Address());

  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"drop":true,"count":-1}])"));
  ASSERT_TRUE(second.Script("/api/v1/objects/upload_chunk", R"([{"drop":true,"count":-1}])"));
  EXPECT_EQ(Upload("abc", 0).ChunkUploadStatus, 2);
  EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), 5u);
  EXPECT_EQ(second.Log("/api/v1/objects/upload_chunk").size(), 7u);
  EXPECT_EQ(pauses_->Take(), Repeat(11, milliseconds(1000)));

  // Five drops on the first host, a 503 from the second, then the first again.
  ResetSim();
  ASSERT_TRUE(second.ClearFaults());
  ASSERT_TRUE(second.ClearLog());
  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"drop":true,"count":5}])"));
  ASSERT_TRUE(second.Script("/api/v1/objects/upload_chunk", R"([{"status":503}])"));
  EXPECT_EQ(Upload("abc", 0).ChunkUploadStatus, 0);
  EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), 6u);
  EXPECT_EQ(second.Log("/api/v1/objects/upload_chunk").size(), 1u);
}

// A stopped run or a shutting-down agent ends the waits on a busy server.
TEST_F(UploadChunkTest, BusyWaitEndsOnStopAndShutdown) {
  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"status":503,"count":-1}])"));
  {
    std::lock_guard lk(engine::RunningJobsMu());
    engine::RunningJobs()[7] = engine::jobinfo{7, 0, "stopped", "vol", ""};
  }
  EXPECT_EQ(Upload("abc", 0, 7).ChunkUploadStatus, 4);
  EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), 1u);
  EXPECT_TRUE(pauses_->Take().empty());

  ResetSim();
  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"status":503,"count":-1}])"));
  pauses_->cut = true;
  EXPECT_EQ(Upload("abc", 0, 8).ChunkUploadStatus, 4);
  EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), 1u);

  ResetSim();
  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"drop":true,"count":-1}])"));
  EXPECT_EQ(Upload("abc", 0, 8).ChunkUploadStatus, 2);
  EXPECT_EQ(sim_.Log("/api/v1/objects/upload_chunk").size(), 1u);
}

// A fault inside the step (here memory running out while it waits to retry a
// busy server) still gives the file its one result, the buffer back and the
// wait group done: the file worker waits for exactly these.
TEST_F(UploadChunkTest, FaultInsideTheStepStillAnswersTheFile) {
  ASSERT_TRUE(sim_.Script("/api/v1/objects/upload_chunk", R"([{"status":503}])"));
  engine::Pauses().sleeper = [](milliseconds) -> bool { throw std::bad_alloc(); };
  EXPECT_EQ(Upload("abc", 0).ChunkUploadStatus, engine::kChunkNotSent);
}

// Without a client the request is never built: status 2 at once, no retry.
TEST_F(UploadChunkTest, NoClientIsNotRetried) {
  engine::SetAgentHTTPClient(nullptr);
  EXPECT_EQ(Upload("abc", 0).ChunkUploadStatus, 2);
  EXPECT_TRUE(pauses_->Take().empty());
}

// A chunk the worker reads itself from the open file: only a full read of
// exactly its range is sent; a file that ends inside the chunk (it shrank
// after the file step sized it) or no file at all sends nothing.
TEST_F(UploadChunkTest, ChunkReadFromTheFileIsSentOnlyWhenReadInFull) {
  const std::string content = Pattern(10000, 3);
  char tmpl[] = "/tmp/quarn-upload-read-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct Row {
    const char* name;
    int fd;
    int64_t offset, len;
    int32_t status;
  };
  const std::vector<Row> rows = {
      {"a whole chunk from the middle", fd, 4096, 4096, engine::kChunkUploaded},
      {"the last chunk, the exact remainder", fd, 8192, 1808, engine::kChunkUploaded},
      {"the file ends inside the chunk", fd, 8192, 4096, engine::kChunkUnread},
      {"the chunk lies past the end", fd, 16384, 10, engine::kChunkUnread},
      {"no open file", -1, 0, 10, engine::kChunkUnread},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    auto results = std::make_shared<conc::Channel<ChunkInfo>>(2);
    auto wg = std::make_shared<conc::WaitGroup>();
    wg->Add(1);
    engine::ChunkRequest req;
    req.File = "/vol/dir/file";
    req.F = row.fd;
    req.ReadChunk = true;
    req.Chunksize = row.len;
    req.Offset = row.offset;
    req.RunId = 7;
    req.Wg = wg;
    req.Chunks = results;
    req.BufferPtr = engine::GetUploadBuffer();
    std::memset(req.BufferPtr->data(), 'Z', req.BufferPtr->size());  // stale bytes of an earlier chunk
    engine::UploadChunk(req);
    EXPECT_TRUE(wg->WaitFor(std::chrono::seconds(0))) << "wait group not done";
    EXPECT_FALSE(req.BufferPtr) << "buffer not given back";
    std::optional<ChunkInfo> got = results->TryReceive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ChunkUploadStatus, row.status);
    json log = sim_.Log("/api/v1/objects/upload_chunk");
    if (row.status != engine::kChunkUploaded) {
      EXPECT_EQ(log.size(), 0u) << "a chunk not read in full was sent";
      EXPECT_EQ(got->ChunkNo, "");
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["bodySize"], row.len);
    // quarnsim refuses a body whose MD5 differs from the header's: the
    // checksum of the file's own range proves the body was those bytes.
    const std::string want = engine::MD5Base64(content.data() + row.offset, static_cast<size_t>(row.len));
    const std::string arg = log[0]["headers"]["Vorn-Arg"][0];
    EXPECT_NE(arg.find(want), std::string::npos) << arg;
    EXPECT_EQ(got->Offset, row.offset);
  }
  ::close(fd);
}

TEST(ChunkSizeFlag, RefusesSizesRecallCannotRead) {
  struct {
    int64_t kib;
    bool ok;
  } const rows[] = {{4096, true}, {1, true}, {1024, true}, {4097, false}, {8192, false}, {0, false}, {-4, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kib);
    engine::Flags().chunksize = r.kib;
    errs::error err = engine::CheckChunkSizeFlag();
    EXPECT_EQ(err.IsNil(), r.ok) << err.Error();
  }
  engine::ResetStateForTest();
}

TEST(ChunkArray, SortsByOffset) {
  std::vector<ChunkInfo> c = {{"c", 8, 0}, {"a", 0, 0}, {"d", 12, 0}, {"b", 4, 0}};
  engine::SortChunkArray(c);
  std::string order;
  for (const auto& x : c) order += x.ChunkNo;
  EXPECT_EQ(order, "abcd");
}

}  // namespace
}  // namespace migtest
