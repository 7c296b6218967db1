// Chunk download against quarnsim: retry rule over the address table,
// checksum checks, buffer limits and buffers going back to their pool.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "objstore_fixture.h"

namespace objtest {
namespace {

using objstore::kErrContactingVorn;
using objstore::kErrLocal;
using objstore::kErrRefused;
using objstore::kSuccess;

constexpr const char* kPath = "/api/v1/objects/download_chunk";
constexpr milliseconds kShort{100};

class DownloadTest : public ObjStoreTest {
 protected:
  objstore::DownloadChunkInputT Input(objstore::UUID chunk, uint64_t index = 3) {
    objstore::DownloadChunkInputT in;
    in.ChunkOffsetInd = index;
    in.FileID = Id(0xf1);
    in.RequestID = Id(0xe1);
    in.ChunkID = chunk;
    in.ChunkPool = pool_;
    in.Client = client_;
    in.AuthToken = token_;
    return in;
  }

  // Runs one download to the end and returns its output.
  objstore::DownloadChunkOutputT Download(objstore::UUID chunk, uint64_t index = 3) {
    auto [reply, result] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
    objstore::NewDownloadChunkTask(Input(chunk, index), std::move(reply), MakeEnv())->Execute();
    auto out = result.Wait();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : objstore::DownloadChunkOutputT{};
  }

  std::shared_ptr<objstore::ChunkPool> pool_ = objstore::ChunkPool::New();
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Nanoseconds since the epoch of a time as Go writes it in JSON
// ("2006-01-02T15:04:05.999999999Z07:00"); -1 when it does not read.
int64_t UnixNanos(const std::string& t) {
  std::tm tm{};
  int used = 0;
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &used) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  size_t i = static_cast<size_t>(used);
  int64_t ns = 0;
  if (i < t.size() && t[i] == '.') {
    int digits = 0;
    for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
      if (digits < 9) {
        ns = ns * 10 + (t[i] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) ns *= 10;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int hh = 0, mm = 0;
    std::sscanf(t.c_str() + i + 1, "%d:%d", &hh, &mm);
    offset = (t[i] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
  }
  return (static_cast<int64_t>(::timegm(&tm)) - offset) * 1000000000 + ns;
}

// One row: the address table ("SIM" is quarnsim, "SIM2" a second quarnsim,
// "DEAD" nobody), the chunk as stored (on both servers), a fault script for
// the first server, and what the download must do.
struct DownloadRow {
  const char* name;
  std::array<const char*, 2> hosts;
  json chunk;               // extra keys of the stored chunk; null: chunk not stored
  std::string script;       // fault steps for the download path, or ""
  bool upper_digest;        // send the right digest in upper-case letters
  int32_t code;
  int requests;             // requests quarnsim receives
  std::vector<milliseconds> pauses;
  size_t size;              // bytes delivered on success
  const char* text;         // part of the error text
  int requests2 = 0;        // requests the second quarnsim receives, after the first's
};

TEST_F(DownloadTest, RetriesHostsAndChecksChunks) {
  const objstore::UUID chunk = Id(0xc1, 0x42);
  const size_t kBuf = objstore::kChunkBufSize;
  // A failed status whose body is longer than the chunk buffer.
  auto bigBody = [&](int status) {
    return json::array({{{"status", status}, {"body", std::string(kBuf + 1, 'x')}}}).dump();
  };
  const std::vector<DownloadRow> rows = {
      {"first host unreachable, second answers", {"DEAD", "SIM"}, json::object({{"size", 1000}}), "", false,
       kSuccess, 1, Pauses(4, kShort), 1000, ""},
      {"both hosts unreachable: the second gets one try", {"DEAD", "DEAD"}, json::object({{"size", 10}}), "", false,
       kErrContactingVorn, 0, Pauses(4, kShort), 0, "Error sending download request for chunkID: "},
      {"503 eight times", {"SIM", ""}, json::object({{"size", 10}}), R"([{"status":503,"count":8}])", false,
       kErrContactingVorn, 8, Pauses(7, kShort), 0, "err: 503, server-message: "},
      {"504 seven times, then the chunk", {"SIM", ""}, json::object({{"size", 10}}), R"([{"status":504,"count":7}])",
       false, kSuccess, 8, Pauses(7, kShort), 10, ""},
      {"400 refuses at once", {"SIM", ""}, json::object({{"size", 10}}), R"([{"status":400,"body":"no way"}])",
       false, kErrRefused, 1, {}, 0, "err: 400, server-message: no way"},
      {"429 refuses at once", {"SIM", ""}, json::object({{"size", 10}}), R"([{"status":429}])", false, kErrRefused,
       1, {}, 0, "err: 429"},
      {"400 on the first host, the second answers", {"SIM", "SIM2"}, json::object({{"size", 10}}),
       R"([{"status":400}])", false, kSuccess, 1, {}, 10, "", 1},
      {"500 with a body longer than the buffer: a failed status", {"SIM", ""}, json::object({{"size", 10}}),
       bigBody(500), false, kErrContactingVorn, 1, {}, 0, "err: 500, server-message: xxx"},
      {"503 with a body longer than the buffer is retried", {"SIM", ""}, json::object({{"size", 10}}), bigBody(503),
       false, kSuccess, 2, Pauses(1, kShort), 10, ""},
      {"unknown chunk: a failed status", {"SIM", ""}, nullptr, "", false, kErrContactingVorn, 1, {}, 0, "err: 404"},
      {"checksum mismatch", {"SIM", ""}, json::object({{"size", 10}, {"checksum", std::string(64, '0')}}), "", false,
       kErrRefused, 1, {}, 0, "Error checksum mismatch for chunkID: "},
      {"upper-case digest", {"SIM", ""}, json::object({{"size", 10}}), "", true, kErrRefused, 1, {}, 0,
       "Error checksum mismatch"},
      {"checksum header not JSON", {"SIM", ""}, json::object({{"size", 10}, {"vornArg", "checksum=abc"}}), "", false,
       kErrRefused, 1, {}, 0, "Error json decoding failed with err: invalid character"},
      {"checksum header without checksum", {"SIM", ""}, json::object({{"size", 10}, {"vornArg", R"({"sum":"x"})"}}),
       "", false, kErrRefused, 1, {}, 0, "Error checksum mismatch"},
      {"no checksum header: never an empty success", {"SIM", ""}, json::object({{"size", 10}, {"noHeader", true}}),
       "", false, kErrRefused, 1, {}, 0, "Error json decoding failed"},
      {"empty body without checksum header", {"SIM", ""}, json::object({{"size", 0}, {"noHeader", true}}), "", false,
       kErrRefused, 1, {}, 0, "Error json decoding failed"},
      {"chunk of exactly the buffer's size", {"SIM", ""}, json::object({{"size", kBuf}}), "", false, kSuccess, 1, {},
       kBuf, ""},
      {"body longer than the buffer", {"SIM", ""}, json::object({{"size", kBuf + 1}}), "", false, kErrRefused, 1, {},
       0, "Error checksum mismatch"},
      {"body ends early: unreadable", {"SIM", ""}, json::object({{"size", 5000}, {"shortBy", 100}}), "", false,
       kErrLocal, 1, {}, 0, "Error occurred processing checksum for chunkID: "},
      {"empty address table fails", {"", ""}, json::object({{"size", 10}}), "", false, kErrContactingVorn, 0, {}, 0,
       "no server address"},
      {"dropped connections count as transport failures", {"SIM", ""}, json::object({{"size", 10}}),
       R"([{"drop":true,"count":4}])", false, kSuccess, 5, Pauses(4, kShort), 10, ""},
  };
  // The second server shares the first one's token authority.
  testfix::QuarnSim second;
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.Admin("PUT", "/tokens/accept",
                           json{{"token", token_}, {"kind", "access"}, {"name", "tepra-test-01"}, {"ttlSec", 3600}}
                               .dump()));
  for (const DownloadRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    ASSERT_TRUE(second.ClearLog());
    ASSERT_TRUE(second.Admin("DELETE", "/objects", ""));
    for (int i = 0; i < 2; ++i) {
      const std::string h = row.hosts[i];
      table_[i] = h == "SIM" ? sim_.Address() : h == "SIM2" ? second.Address() : h == "DEAD" ? kDeadHost : "";
    }
    const int seed = 7;
    if (!row.chunk.is_null()) {
      json spec = row.chunk;
      spec["chunkid"] = chunk.String();
      spec["seed"] = seed;
      json stored = PutChunk(spec);
      ASSERT_TRUE(second.Admin("PUT", "/objects/chunk", spec.dump()));
      if (row.upper_digest) {
        spec["checksum"] = Upper(stored["sha256"].get<std::string>());
        PutChunk(spec);
      }
    }
    if (!row.script.empty()) {
      ASSERT_TRUE(sim_.Script(kPath, row.script));
    }

    objstore::DownloadChunkOutputT out = Download(chunk, 3);

    EXPECT_EQ(out.Err.ErrCode, row.code) << out.Err.Error().substr(0, 300);
    EXPECT_NE(out.Err.ErrStr.find(row.text), std::string::npos) << out.Err.ErrStr.substr(0, 300);
    const json first = sim_.Log(kPath);
    EXPECT_EQ(first.size(), static_cast<size_t>(row.requests));
    const json next = second.Log(kPath);
    EXPECT_EQ(next.size(), static_cast<size_t>(row.requests2));
    if (!first.empty() && !next.empty()) {
      // The second host is asked only after the first one's last answer.
      const int64_t firstAsked = UnixNanos(first.back()["time"].get<std::string>());
      const int64_t firstTook = static_cast<int64_t>(first.back()["durationMs"].get<double>() * 1e6);
      const int64_t nextAsked = UnixNanos(next.front()["time"].get<std::string>());
      ASSERT_GT(firstAsked, 0) << first.back()["time"];
      ASSERT_GT(nextAsked, 0) << next.front()["time"];
      EXPECT_LE(firstAsked + firstTook, nextAsked) << first.back()["time"] << " " << next.front()["time"];
    }
    EXPECT_EQ(pauses_->Take(), row.pauses);
    if (row.code == kSuccess) {
      EXPECT_TRUE(out.Err.ErrStr.empty());
      EXPECT_EQ(out.ChunkID, chunk);
      EXPECT_EQ(out.ChunkOffsetInd, 3u);
      ASSERT_TRUE(out.ChksumBuf);
      EXPECT_EQ(out.ChksumBuf.size(), row.size);
      // Data streams the pooled buffer itself, no copy.
      EXPECT_EQ(out.Data.Remaining().data(), reinterpret_cast<const char*>(out.ChksumBuf.bytes().data()));
      EXPECT_TRUE(out.Data.ReadAll() == Pattern(row.size, seed));
      EXPECT_FALSE(out.Data.Close());
    } else {
      // A failed download leaves no buffer with the receiver, and carries
      // only the code and text.
      EXPECT_FALSE(out.ChksumBuf);
      EXPECT_EQ(out.ChunkID, objstore::UUID{});
      EXPECT_EQ(out.ChunkOffsetInd, 0u);
    }
    out = {};
    EXPECT_EQ(pool_->Idle(), pool_->Allocated()) << "a buffer did not come back to the pool";
  }
  EXPECT_LE(pool_->Allocated(), 1u) << "one buffer serves every download in turn";
}

TEST_F(DownloadTest, RequestCarriesChunkTokenAndNoBody) {
  const objstore::UUID chunk = Id(0xab, 0xcd);
  PutChunk({{"chunkid", chunk.String()}, {"size", 64}});
  objstore::DownloadChunkOutputT out = Download(chunk);
  ASSERT_TRUE(out.Err.Success()) << out.Err.Error();
  json log = sim_.Log(kPath);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["bodySize"], 0);
  EXPECT_EQ(log[0]["headers"]["Vorn-Arg"][0], R"({"chunkid":"abababab-abab-abab-abab-ababababab)" "cd\"}");
  EXPECT_EQ(log[0]["headers"]["Authorization"][0], token_);
  EXPECT_EQ(log[0]["headers"]["Content-Type"][0], "application/json");
}

// A server that stops answering gives its request up after the client's time
// limit, so it cannot hold a download worker for ever.
TEST_F(DownloadTest, SilentServerCountsAsTransportFailure) {
  https::ClientOptions opts = https::DefaultOptions();
  opts.request_timeout = milliseconds(300);
  auto [client, err] = https::Client::New(opts);
  ASSERT_FALSE(err);
  client_ = client;
  const objstore::UUID chunk = Id(0x5e);
  PutChunk({{"chunkid", chunk.String()}, {"size", 10}});
  ASSERT_TRUE(sim_.Script(kPath, R"([{"delayMs":5000,"count":-1}])"));
  objstore::DownloadChunkOutputT out = Download(chunk);
  EXPECT_EQ(out.Err.ErrCode, kErrContactingVorn) << out.Err.Error();
  EXPECT_EQ(pauses_->Take(), Pauses(4, kShort));
}

// Many downloads at once on a worker pool; each reply carries its own chunk.
TEST_F(DownloadTest, ConcurrentDownloadsOnAPool) {
  constexpr int kChunks = 12;
  for (int i = 0; i < kChunks; ++i) PutChunk({{"chunkid", Id(0x10, i).String()}, {"size", 100000 + i}, {"seed", i}});
  auto workers = pool::NewWorkerPool(4);
  workers->Do("RecallChunkDownload");
  for (int round = 0; round < 2; ++round) {
    std::vector<conc::OneShotReceiver<objstore::DownloadChunkOutputT>> results;
    for (int i = 0; i < kChunks; ++i) {
      auto [reply, result] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
      ASSERT_FALSE(
          workers->AddTask(objstore::NewDownloadChunkTask(Input(Id(0x10, i), i), std::move(reply), MakeEnv())));
      results.push_back(std::move(result));
    }
    for (int i = 0; i < kChunks; ++i) {
      auto out = results[i].Wait();
      ASSERT_TRUE(out);
      ASSERT_TRUE(out->Err.Success()) << out->Err.Error();
      EXPECT_EQ(out->ChunkOffsetInd, static_cast<uint64_t>(i));
      EXPECT_TRUE(out->Data.ReadAll() == Pattern(100000 + i, i));
    }
    results.clear();
    EXPECT_EQ(pool_->Idle(), pool_->Allocated());
  }
  workers->Stop();
  // Replies wait in their slots with their buffers, so a round may hold one
  // buffer per chunk; buffers are reused across rounds, never made anew.
  EXPECT_LE(pool_->Allocated(), static_cast<size_t>(kChunks));
}

// A reply nobody waits for any more is dropped without holding the worker,
// and its buffer goes back to the pool.
TEST_F(DownloadTest, ReplyAfterTheWaiterLeftReturnsTheBuffer) {
  const objstore::UUID chunk = Id(0x77);
  PutChunk({{"chunkid", chunk.String()}, {"size", 1000}});
  auto [reply, result] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
  { auto gone = std::move(result); }
  objstore::NewDownloadChunkTask(Input(chunk), std::move(reply), MakeEnv())->Execute();
  EXPECT_EQ(pool_->Allocated(), 1u);
  EXPECT_EQ(pool_->Idle(), 1u);
}

}  // namespace
}  // namespace objtest
