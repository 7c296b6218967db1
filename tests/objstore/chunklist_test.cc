// The chunk list: the request task, and ProcessGetFileChunkListFromVorn
// delivering entries, error entries, time limits and refusals.
#include <thread>

#include "objstore_fixture.h"

namespace objtest {
namespace {

using objstore::AddChunkInputT;

// Fetches chunk lists from the simulated object server and checks what a caller receives. Run
// starts the driver on its own thread; the request goes through the one-worker pool, and entries
// come back over a channel until the driver closes it. One table covers parsing, retries and error
// entries, while separate tests cover a late reply, a stopped pool and the request task alone. The
// pool must be started before Run, unless its refusal is what is being tested.
constexpr const char* kChunkInfoPath = "/api/v1/objects/get_chunkinfo";

class ChunkListTest : public ObjStoreTest {
 protected:
  void SetUp() override {
    ObjStoreTest::SetUp();
    workers_->Do("RecallGetChunkList");
  }
  void TearDown() override {
    // The pool stops before the base resets logging, the reverse of the set-up order.
    // RefusedByThePoolFailsAtOnce has already stopped it by then, so Stop has to bear a second
    // call.
    workers_->Stop();
    ObjStoreTest::TearDown();
  }

  // Runs the chunk-list driver on a thread of its own and collects what it
  // delivers until it closes the queue.
  std::vector<AddChunkInputT> Run(objstore::UUID file, objstore::UUID req,
                                  std::shared_ptr<const objstore::Env> env = nullptr) {
    if (!env) env = MakeEnv();
    auto q = std::make_shared<conc::Channel<AddChunkInputT>>();
    // The lambda borrows file, req and env by reference, which holds because the jthread joins
    // when Run returns, before those parameters end.
    std::jthread t([&, q] { objstore::ProcessGetFileChunkListFromVorn(*workers_, client_, token_, file, req, q, env); });
    // Receive yields nothing once the channel is closed, so a driver that left it open would hang
    // the test here.
    std::vector<AddChunkInputT> got;
    while (auto e = q->Receive()) got.push_back(std::move(*e));
    return got;
  }

  std::unique_ptr<pool::WorkerPool> workers_ = pool::NewWorkerPool(1);
};

// One expected delivery. Code and text are compared for every entry, id only for codes 0 and
// 0x10000007, index for code 0 alone. Text is matched as a substring, so "" accepts whatever came.
struct Entry {
  objstore::UUID id;
  uint64_t index;
  int32_t code;
  const char* text;  // part of the text
};

struct ListRow {
  const char* name;
  json file;           // stored file (keys "chunks" or "raw"); null: not stored
  const char* script;  // fault steps, or ""
  bool with_request;   // a request identity (error entries delivered)
  std::vector<Entry> want;
};

TEST_F(ChunkListTest, DeliversEntriesAndErrors) {
  // Id repeats its first argument in 15 bytes and puts the second last, which gives the
  // f0f0...f011 and e0e0...e022 spelled out in the rows.
  const objstore::UUID file = Id(0xf0, 0x11);
  const objstore::UUID req = Id(0xe0, 0x22);
  const objstore::UUID a = Id(0xa0), b = Id(0xb0), c = Id(0xc0);
  auto entry = [](objstore::UUID id, int64_t off) { return json{{"chunkid", id.String()}, {"offset", off}}; };
  // Offsets count from 1 and delivered indexes from 0, so offset 3 arrives as index 2, and 0 or -4
  // is an error. The first bad entry ends the delivery but keeps the good ones before it. A 503 is
  // tried eight times in all: seven failures still leave one try for the list, eight use them up.
  const std::vector<ListRow> rows = {
      {"entries in reply order, not sorted", {{"chunks", {entry(c, 3), entry(a, 1), entry(b, 2)}}}, "", true,
       {{c, 2, 0, ""}, {a, 0, 0, ""}, {b, 1, 0, ""}}},
      {"offset 0 after a good entry", {{"chunks", {entry(a, 1), entry(b, 0)}}}, "", true,
       {{a, 0, 0, ""}, {b, 0, 0x10000007, "Invalid offsetNo for fileID: f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f011, reqID: "
                                          "e0e0e0e0-e0e0-e0e0-e0e0-e0e0e0e0e022"}}},
      {"offset 0 without a request: the queue just closes", {{"chunks", {entry(a, 1), entry(b, 0)}}}, "", false,
       {{a, 0, 0, ""}}},
      {"negative offset", {{"chunks", {entry(a, -4)}}}, "", true, {{a, 0, 0x10000007, "Invalid offsetNo"}}},
      {"chunk identity not a UUID", {{"raw", R"([{"chunkid":"a","offset":1},{"chunkid":"xyz","offset":2}])"}}, "",
       true, {{{}, 0, 0x10000005, "invalid UUID length: 1"}}},
      {"null list", {{"raw", "null"}}, "", true, {}},
      {"empty list", {{"raw", "[]"}}, "", true, {}},
      {"not a list", {{"raw", R"({"chunkid":"x"})"}}, "", true, {{{}, 0, 0x10000006, ""}}},
      {"wrongly typed offset", {{"raw", R"([{"chunkid":"x","offset":"1"}])"}}, "", true, {{{}, 0, 0x10000006, ""}}},
      {"unknown file: failed status", nullptr, "", true,
       {{{}, 0, 0x10000000, "get chunk request failed for fileID: f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f011, err: 404"}}},
      {"400 counts as unavailable here", {{"chunks", {entry(a, 1)}}}, R"([{"status":400}])", true,
       {{{}, 0, 0x10000000, "err: 400"}}},
      {"503 seven times, then the list", {{"chunks", {entry(a, 1)}}}, R"([{"status":503,"count":7}])", true,
       {{a, 0, 0, ""}}},
      {"503 eight times", {{"chunks", {entry(a, 1)}}}, R"([{"status":503,"count":8}])", true,
       {{{}, 0, 0x10000000, "err: 503"}}},
      {"failure without a request: no entry", {{"chunks", {entry(a, 1)}}}, R"([{"status":500}])", false, {}},
  };
  for (const ListRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a fault or stored file left by one row would reach the next, and the
    // unknown-file row would not get its 404.
    ResetSim();
    if (!row.file.is_null()) {
      json spec = row.file;
      spec["fileid"] = file.String();
      PutFile(spec);
    }
    if (*row.script) {
      ASSERT_TRUE(sim_.Script(kChunkInfoPath, row.script));
    }
    // A default UUID stands for no request identity; a failure then closes the queue without an
    // error entry.
    std::vector<AddChunkInputT> got = Run(file, row.with_request ? req : objstore::UUID{});
    // Fatal on purpose: the loop below indexes row.want by the size of got.
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].InErr.ErrCode, row.want[i].code) << got[i].InErr.ErrStr;
      EXPECT_NE(got[i].InErr.ErrStr.find(row.want[i].text), std::string::npos) << got[i].InErr.ErrStr;
      if (row.want[i].code == 0 || row.want[i].code == 0x10000007) {
        EXPECT_EQ(got[i].ChunkID, row.want[i].id);
      }
      if (row.want[i].code == 0) {
        EXPECT_EQ(got[i].OffsetInd, row.want[i].index);
        EXPECT_TRUE(got[i].InErr.ErrStr.empty());
      }
    }
  }
  // The request body names the file and nothing else.
  json log = sim_.Log(kChunkInfoPath);
  // ResetSim empties the log at the start of each row, so this is the last row's request, logged
  // although it was answered with 500.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["body"], R"({"fileid":"f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f011"})");
  EXPECT_EQ(log.back()["headers"]["Content-Type"][0], "application/json");
  EXPECT_EQ(log.back()["headers"]["Authorization"][0], token_);
}

// No reply within the wait: the driver gives up after its wakes; the late
// reply neither blocks the worker nor reaches anyone.
TEST_F(ChunkListTest, TimeoutAndLateReply) {
  const objstore::UUID file = Id(0xf2);
  PutFile({{"fileid", file.String()}, {"chunks", json::array({{{"chunkid", Id(0xa1).String()}, {"offset", 1}}})}});
  ASSERT_TRUE(sim_.Script(kChunkInfoPath, R"([{"delayMs":1500}])"));
  auto env = MakeEnv();
  env->list_wake = milliseconds(20);

  std::vector<AddChunkInputT> got = Run(file, Id(0xe2), env);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].InErr.ErrCode, 0x10000000);
  EXPECT_EQ(got[0].InErr.ErrStr, "Quarn failed to respond, timeout");

  // The same single worker serves the next request once the late one ends.
  auto patient = MakeEnv();
  // The only worker may still be held by the 1500 ms reply, so this wait must outlast what is left
  // of it. The delay step covered one request, so the second is answered without it.
  patient->list_wake = milliseconds(1000);
  got = Run(file, objstore::UUID{}, patient);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].InErr.Success());
  EXPECT_EQ(sim_.Log(kChunkInfoPath).size(), 2u);
}

// A pool that refuses the request makes the driver fail at once instead of
// waiting out its time limit (with the real ten-second wakes).
TEST_F(ChunkListTest, RefusedByThePoolFailsAtOnce) {
  workers_->Stop();
  auto env = MakeEnv();
  // With wakes this long, a driver that waited for its time limit would visibly hang.
  env->list_wake = std::chrono::hours(1);
  std::vector<AddChunkInputT> got = Run(Id(0xf3), Id(0xe3), env);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].InErr.ErrCode, 0x10000000);
  EXPECT_NE(got[0].InErr.ErrStr.find("WorkerPool shutting down"), std::string::npos) << got[0].InErr.ErrStr;
  EXPECT_TRUE(sim_.Log(kChunkInfoPath).empty());
}

TEST_F(ChunkListTest, TaskRepliesWithTheBodyUnread) {
  const objstore::UUID file = Id(0xf4);
  PutFile({{"fileid", file.String()}, {"raw", R"([{"chunkid":"zz","offset":9}])"}});
  auto [reply, result] = conc::MakeOneShot<objstore::GetFileChunkListOutputT>();
  // Execute runs on the test's own thread, without the pool. "zz" is no UUID, yet the task
  // succeeds, because checking the list is left to the driver.
  objstore::NewGetFileChunkListTask({file, client_, token_}, std::move(reply), MakeEnv())->Execute();
  auto out = result.Wait();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Err.Success());
  EXPECT_EQ(out->Data.ReadAll(), R"([{"chunkid":"zz","offset":9}])");

  // Unreachable object server: five tries, four pauses, then unavailable.
  object_server_ = kDeadHost;
  // The Env reads this member through a function, so the new address reaches the next task.
  auto [reply2, result2] = conc::MakeOneShot<objstore::GetFileChunkListOutputT>();
  objstore::NewGetFileChunkListTask({file, client_, token_}, std::move(reply2), MakeEnv())->Execute();
  out = result2.Wait();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Err.ErrCode, 0x10000000);
  EXPECT_NE(out->Err.ErrStr.find("Error sending query chunks request"), std::string::npos);
  EXPECT_EQ(pauses_->Take(), Pauses(4, milliseconds(100)));
}

}  // namespace
}  // namespace objtest
