// The metadata delete and the immediate chunk delete: request bodies and
// their retry tables.
#include <algorithm>

#include "foundation/acfg/acfg.h"
#include "objstore_fixture.h"

namespace objtest {
namespace {

// Runs the two delete tasks against the simulator and checks the result, the requests sent and the
// pauses asked for. The helpers execute a task on the calling thread and wait for its one-shot
// reply; addresses and fault steps must be set before that, and the log is read afterwards. The
// metadata delete uses a single object-server address, while the chunk delete walks a two-entry
// address table. The metadata path is a prefix of the chunk path and the log filters by prefix, so
// a test that sends both must compare whole paths.
constexpr const char* kDeletePath = "/api/v1/objects/delete";
constexpr const char* kChunkPath = "/api/v1/objects/delete_chunk_immediate";

class DeleteTest : public ObjStoreTest {
 protected:
  objstore::DeleteFileMetaDataOutputT DeleteFile(objstore::UUID file, uint64_t run, bool admin) {
    auto [reply, result] = conc::MakeOneShot<objstore::DeleteFileMetaDataOutputT>();
    objstore::NewDeleteFileMetaDataTask({token_, client_, file, run, admin}, std::move(reply), MakeEnv())->Execute();
    auto out = result.Wait();
    // EXPECT, because GoogleTest's fatal assertions need a function returning void. The default
    // output below then avoids reading a reply that never came.
    EXPECT_TRUE(out);
    return out ? *out : objstore::DeleteFileMetaDataOutputT{};
  }
  objstore::DeleteChunksOutputT DeleteChunks(std::vector<objstore::VornChunk> chunks, uint64_t run) {
    auto [reply, result] = conc::MakeOneShot<objstore::DeleteChunksOutputT>();
    objstore::NewDeleteChunksNowTask({token_, client_, std::move(chunks), run}, std::move(reply), MakeEnv())
        ->Execute();
    auto out = result.Wait();
    EXPECT_TRUE(out);
    return out ? *out : objstore::DeleteChunksOutputT{};
  }
};

// The requests field counts what the simulator logged, so tries at a dead host show only in the
// pauses: five tries at "DEAD" are 0 requests and 4 pauses.
struct RetryRow {
  const char* name;
  std::array<const char*, 2> hosts;  // "SIM", "DEAD" or ""
  const char* script;
  int32_t code;
  int requests;
  std::vector<milliseconds> pauses;
  const char* text;
};

void SetHosts(std::array<std::string, 2>& table, const std::array<const char*, 2>& hosts, const std::string& sim) {
  for (int i = 0; i < 2; ++i) {
    // A row written as {"SIM"} leaves the second pointer null, and a std::string must not be built
    // from null.
    const std::string h = hosts[i] ? hosts[i] : "";
    table[i] = h == "SIM" ? sim : h == "DEAD" ? kDeadHost : "";
  }
}

TEST_F(DeleteTest, MetadataDeleteRetryTable) {
  const milliseconds kSec{1000}, kShort{100};
  const objstore::UUID file = Id(0xd1, 0x01);
  // A 503 or 504 is retried up to 12 tries in all, one second apart; a transport failure ends at
  // the fifth try, with 100 ms pauses. Both use one counter: after three 503s the first drop is
  // try 4 and pauses 100 ms, and the next is try 5 and final, hence 5 requests and 4 pauses.
  const std::vector<RetryRow> rows = {
      {"200", {"SIM"}, "", 0, 1, {}, ""},
      {"503 eleven times, then 200", {"SIM"}, R"([{"status":503,"count":11}])", 0, 12, Pauses(11, kSec), ""},
      {"503 twelve times", {"SIM"}, R"([{"status":503,"count":12}])", 0x10000000, 12, Pauses(11, kSec),
       "Error occurred processing delete file request for fileID: d1d1d1d1-d1d1-d1d1-d1d1-d1d1d1d1d101, err: 503"},
      {"504 then 200", {"SIM"}, R"([{"status":504}])", 0, 2, {kSec}, ""},
      {"400", {"SIM"}, R"([{"status":400}])", 0x10000001, 1, {}, "err: 400"},
      {"429", {"SIM"}, R"([{"status":429}])", 0x10000001, 1, {}, "err: 429"},
      {"500", {"SIM"}, R"([{"status":500}])", 0x10000000, 1, {}, "err: 500"},
      {"dropped twice, then 200", {"SIM"}, R"([{"drop":true,"count":2}])", 0, 3, Pauses(2, kShort), ""},
      {"503 then transport failures share one count", {"SIM"},
       R"([{"status":503,"count":3},{"drop":true,"count":-1}])", 0x10000000, 5,
       {kSec, kSec, kSec, kShort}, "Error sending delete file request for fileID: "},
      {"unreachable", {"DEAD"}, "", 0x10000000, 0, Pauses(4, kShort), "Error sending delete file request"},
      {"no object-server address", {""}, "", 1, 0, {}, "Error preparing delete file request"},
  };
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    std::array<std::string, 2> t;
    SetHosts(t, row.hosts, sim_.Address());
    // Only the first host matters here, since the metadata delete has no second address to turn
    // to.
    object_server_ = t[0];
    if (*row.script) {
      ASSERT_TRUE(sim_.Script(kDeletePath, row.script));
    }
    objstore::DeleteFileMetaDataOutputT out = DeleteFile(file, 7, true);
    EXPECT_EQ(out.Err.ErrCode, row.code) << out.Err.Error();
    EXPECT_NE(out.Err.ErrStr.find(row.text), std::string::npos) << out.Err.ErrStr;
    // The file identity is expected back on failures too, so a receiver can tell which delete
    // failed.
    EXPECT_EQ(out.FileID, file);
    EXPECT_EQ(pauses_->Take(), row.pauses);
    json log = sim_.Log(kDeletePath);
    ASSERT_EQ(log.size(), static_cast<size_t>(row.requests));
    // The same body on every attempt.
    for (const json& e : log) {
      // The run and adminrecall values come from the call above; undotx is no argument of the
      // helper and is expected to be false. The text is compared as a string, so key order counts.
      EXPECT_EQ(e["body"], R"({"fileid":"d1d1d1d1-d1d1-d1d1-d1d1-d1d1d1d1d101","runid":7,"undotx":false,"adminrecall":true})");
      EXPECT_EQ(e["headers"]["Authorization"][0], token_);
      EXPECT_EQ(e["headers"]["Content-Type"][0], "application/json");
    }
  }
  // The recall daemon's form: run 0, not an administrator's recall.
  ResetSim();
  // The last row left the address empty, and ResetSim does not restore it.
  object_server_ = sim_.Address();
  EXPECT_TRUE(DeleteFile(file, 0, false).Err.Success());
  json objects = Objects();
  ASSERT_EQ(objects["deletedFiles"].size(), 1u);
  EXPECT_EQ(objects["deletedFiles"][0], (json{{"fileid", file.String()}, {"runid", 0}, {"undotx", false},
                                             {"adminrecall", false}}));
}

TEST_F(DeleteTest, ChunkDeleteRetryTable) {
  const milliseconds kShort{100};
  // Each host gets its own tries: eight for a 503, five for a transport failure, one for a 400 or
  // 429. Moving to the next host adds no pause, so eight 503s and then a success make 9 requests
  // but only 7 pauses. An empty address is skipped, and the error of the last host asked is kept.
  const std::vector<RetryRow> rows = {
      {"200", {"SIM", ""}, "", 0, 1, {}, ""},
      {"first host unreachable, second answers", {"DEAD", "SIM"}, "", 0, 1, Pauses(4, kShort), ""},
      {"503 eight times", {"SIM", ""}, R"([{"status":503,"count":8}])", 0x10000000, 8, Pauses(7, kShort), "err: 503"},
      {"503 on the first host, the second answers", {"SIM", "SIM"}, R"([{"status":503,"count":8}])", 0, 9,
       Pauses(7, kShort), ""},
      {"400 with the server's message", {"SIM", ""}, R"([{"status":400,"body":"bad chunk"}])", 0x10000001, 1, {},
       "err: 400, server-message: bad chunk"},
      {"429 on both hosts", {"SIM", "SIM"}, R"([{"status":429,"count":2}])", 0x10000001, 2, {}, "err: 429"},
      {"empty address table fails without a request", {"", ""}, "", 0x10000000, 0, {}, "no server address"},
  };
  const std::vector<objstore::VornChunk> chunks = {{Id(0xc1).String()}, {Id(0xc2).String()}};
  const std::string want_body = R"({"runid":5,"chunkids":[{"chunkid":")" + Id(0xc1).String() +
                                R"("},{"chunkid":")" + Id(0xc2).String() + R"("}]})";
  for (const RetryRow& row : rows) {
    SCOPED_TRACE(row.name);
    ResetSim();
    SetHosts(table_, row.hosts, sim_.Address());
    // ResetSim removed the chunks of the previous row; both must be there again for the count of 2
    // after a failed delete.
    for (const auto& c : chunks) PutChunk({{"chunkid", c.Chunkid}, {"size", 1}});
    if (*row.script) {
      ASSERT_TRUE(sim_.Script(kChunkPath, row.script));
    }
    objstore::DeleteChunksOutputT out = DeleteChunks(chunks, 5);
    EXPECT_EQ(out.Err.ErrCode, row.code) << out.Err.Error();
    EXPECT_NE(out.Err.ErrStr.find(row.text), std::string::npos) << out.Err.ErrStr;
    // An empty row.text matches any error text, so success needs its own check that nothing
    // remains from a first host that failed.
    if (row.code == 0) {
      EXPECT_TRUE(out.Err.ErrStr.empty());
    }
    EXPECT_EQ(pauses_->Take(), row.pauses);
    json log = sim_.Log(kChunkPath);
    ASSERT_EQ(log.size(), static_cast<size_t>(row.requests));
    for (const json& e : log) EXPECT_EQ(e["body"], want_body);
    // The chunks are gone from the server exactly when the delete succeeded.
    EXPECT_EQ(Objects()["chunks"].size(), row.code == 0 ? 0u : 2u);
  }
}

// Checks the whole text, where the table checks a part: identities in brackets parted by a space,
// and a newline after the server's message. The fault step serves one request, so getting the
// error also shows that a 500 is not retried.
TEST_F(DeleteTest, TextsNameTheChunks) {
  table_ = {sim_.Address(), ""};
  ASSERT_TRUE(sim_.Script(kChunkPath, R"([{"status":500,"body":"oops"}])"));
  objstore::DeleteChunksOutputT out = DeleteChunks({{Id(0x01).String()}, {Id(0x02).String()}}, 1);
  EXPECT_EQ(out.Err.ErrStr, "Error occurred processing delete request for chunks: [" + Id(0x01).String() + " " +
                                Id(0x02).String() + "], err: 500, server-message: oops\n");
}

}  // namespace
}  // namespace objtest

namespace objtest {
namespace {

// Without an injected Env the tasks read the addresses of the agent
// configuration when they build each URL: the data server first, then the
// gateway.
TEST_F(DeleteTest, AddressesComeFromTheAgentConfiguration) {
  acfg::AgtQuarnInfo cfg = acfg::InitialConfig();
  cfg.Asi.GatewayServers = std::vector<std::string>{sim_.Address()};
  cfg.Asi.DataServers = std::vector<std::string>{kDeadHost};
  acfg::ApplyNewConfig(cfg);
  // Slot 1 is the gateway, here the simulator, and slot 0 the dead data server, so the chunk
  // delete can succeed only by moving on to the second host.
  ASSERT_EQ(acfg::ServerAddressTable()[1], sim_.Address());

  auto [reply, result] = conc::MakeOneShot<objstore::DeleteChunksOutputT>();
  // No Env is passed, so neither table_ nor pauses_ plays a part. The chunk was never stored, and
  // the delete is still expected to succeed.
  objstore::NewDeleteChunksNowTask({token_, client_, {{Id(0x31).String()}}, 2}, std::move(reply))->Execute();
  auto out = result.Wait();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Err.Success()) << out->Err.Error();
  // The tries at the dead data server never reach the simulator, which leaves the gateway's single
  // request.
  EXPECT_EQ(sim_.Log(kChunkPath).size(), 1u);

  auto [reply2, result2] = conc::MakeOneShot<objstore::DeleteFileMetaDataOutputT>();
  // The simulator is configured only as gateway, so success shows that the metadata delete takes
  // its one address from there.
  objstore::NewDeleteFileMetaDataTask({token_, client_, Id(0x32), 2, true}, std::move(reply2))->Execute();
  auto out2 = result2.Wait();
  ASSERT_TRUE(out2);
  EXPECT_TRUE(out2->Err.Success()) << out2->Err.Error();
  // (the log is filtered by prefix: the chunk delete's path starts alike)
  json log = sim_.Log(kDeletePath);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const json& e) { return e["path"] == kDeletePath; }), 1);
}

}  // namespace
}  // namespace objtest
