// The file map's operations, the read ranges of FileManagerAddRequest, the
// background list and the janitor (its deletes go to quarnsim).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/pool/worker_pool.h"
#include "objstore_fixture.h"
#include "recalld/filemap/filemap.h"
#include "util.h"

namespace {

using nlohmann::json;
using objstore::UUID;
using recalld::FileEntryT;
using recalld::FileMap;
using recalld::RequestEntryT;

// All bytes of the identity are `b`, so a test can name the same file or chunk again by repeating
// the number, and different numbers never collide.
UUID Id(uint8_t b) {
  UUID u;
  u.b.fill(b);
  return u;
}

// Records what FileManagerAddRequest hands on.
struct Sink : recalld::ChunkTaskSink {
  // Indices are kept in the order of the calls, so comparing a whole vector also catches a chunk
  // handed on twice or in the wrong order.
  std::vector<uint64_t> priority, already;
  void PriorityDownload(uint64_t index, const UUID&) override { priority.push_back(index); }
  void AlreadyDownloaded(uint64_t index, const UUID&) override { already.push_back(index); }
};

class FileMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"})); }
  void TearDown() override { qlog::ResetForTest(); }
};

// A failed expectation here does not stop the test, and the entry is returned as it came; a caller
// that dereferences it has to check it first.
std::shared_ptr<FileEntryT> Add(FileMap& fm, const UUID& id, uint64_t size, uint64_t chunk) {
  auto [e, err] = fm.FileManagerAddNewFileEntry(id, size, chunk, 7, recalld::ModId{});
  EXPECT_FALSE(err) << err.Error();
  return e;
}

// The steps build on each other: the identity given to chunk 1 is the one the later in-progress,
// requested and completed calls name.
TEST_F(FileMapTest, RecordsAndChunkOperations) {
  FileMap fm;
  const UUID f = Id(1), c = Id(2), other = Id(3);
  auto e = Add(fm, f, 10, 4);
  ASSERT_TRUE(e);
  // 10 bytes in chunks of 4 are 4 + 4 + 2, so indices 0 to 2 exist and 3 is the first one out of
  // range.
  EXPECT_EQ(e->chunkTotCnt, 3u);

  // A second record for the file is refused; the first stays.
  auto [dup, derr] = fm.FileManagerAddNewFileEntry(f, 99, 1, 0, recalld::ModId{});
  EXPECT_FALSE(dup);
  EXPECT_EQ(derr.Error(), "fileID: " + f.String() + " already added to filemap");
  EXPECT_EQ(fm.FileManagerGetExistingFileEntry(f).first, e);

  // A chunk's identity: the same again changes nothing, another one is refused.
  auto [c1, e1] = fm.FileManagerAddChunk(f, 1, c);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(c1.ischunkIDFilled);
  EXPECT_FALSE(fm.FileManagerAddChunk(f, 1, c).second);
  auto [c2, e2] = fm.FileManagerAddChunk(f, 1, other);
  EXPECT_EQ(e2.Error(), "Invalid chunkID: " + other.String() + " at index: 1 for fileID: " + f.String() +
                            ", expected: " + c.String());
  EXPECT_EQ(e->Chunk(1).chunkID, c);
  // The maximum in the text is the chunk count, 3, which is itself already an invalid index.
  EXPECT_EQ(fm.FileManagerAddChunk(f, 3, c).second.Error(),
            "Invalid offset: 3 for fileID: " + f.String() + ", chunkID: " + c.String() + ", maximum: 3");
  EXPECT_EQ(fm.FileManagerAddChunk(other, 0, c).second.Error(),
            "FileManagerAddChunk: fileID: " + other.String() + " doesn't exist in file-map");

  // The in-progress flag is taken once.
  EXPECT_TRUE(fm.FileManagerCheckAndUpdateDlInProgress(f, c, 1));
  // False has several meanings: the flag is already taken, the index is out of range, or the file
  // is unknown. The caller is not told which.
  EXPECT_FALSE(fm.FileManagerCheckAndUpdateDlInProgress(f, c, 1));
  EXPECT_FALSE(fm.FileManagerCheckAndUpdateDlInProgress(f, c, 3));
  EXPECT_FALSE(fm.FileManagerCheckAndUpdateDlInProgress(other, c, 0));

  // No read has touched chunk 1 in this test, and the first value comes back false.
  auto [priority, rerr] = fm.FileManagerUpdateChunkDownloadRequested(f, c, 1);
  EXPECT_FALSE(priority);
  EXPECT_FALSE(rerr);
  EXPECT_FALSE(fm.FileManagerUpdateChunkDownloadCompleted(f, c, 1));
  EXPECT_TRUE(e->Chunk(1).isDownloadCompleted);
  EXPECT_EQ(fm.FileManagerUpdateError(other, c, 5, "x").Error(),
            "Invalid fileID: " + other.String() + " for request: " + c.String());
  EXPECT_FALSE(fm.FileManagerUpdateError(f, c, 0x10000000, "server"));
  EXPECT_EQ(e->Err().ErrCode, 0x10000000);
  EXPECT_EQ(e->Err().ErrStr, "server");

  // Deleting hands back the entry itself, so a holder of the pointer can go on using it; a second
  // delete finds nothing and gives null rather than an error.
  EXPECT_EQ(fm.FileManagerDeleteEntry(f), e);
  const objstore::ErrorT gone = fm.FileManagerGetExistingFileEntry(f).second;
  EXPECT_EQ(gone.ErrCode, 0x10000004);
  EXPECT_EQ(gone.ErrStr, "fileID: " + f.String() + " not available in filemap");
  EXPECT_EQ(fm.FileManagerDeleteEntry(f), nullptr);
}

// A read covers the chunks from off / 4 to (off + len - 1) / 4. Offset 3 with length 2 is bytes 3
// and 4, so chunks 0 and 1. A read may run past the file size up to the end of the last chunk:
// with 10 bytes, 9 + 3 = 12 is still accepted. The two overflow cases have sums that wrap to small
// numbers, 8 + UINT64_MAX to 7 and UINT64_MAX + 1 to 0, and must be refused all the same.
TEST_F(FileMapTest, ReadRangesAndWhatTheyStart) {
  const uint64_t K = 4;  // chunk size
  const struct {
    const char* name;
    uint64_t size;  // file size
    uint64_t off, len;
    bool ok;
    std::vector<uint64_t> priority;  // chunks 0 and 2 have identities; 1 has none
  } cases[] = {
      {"first chunk exactly", 12, 0, K, true, {0}},
      {"across a boundary", 12, 3, 2, true, {0}},  // chunk 1 has no identity: only marked
      {"last byte of a whole file", 12, 11, 1, true, {2}},
      {"past the end, inside the last chunk", 10, 9, 3, true, {2}},
      {"past the end, beyond the last chunk", 12, 11, 8, false, {}},
      {"starting at the end", 12, 12, 1, false, {}},
      {"length 0 at the end", 12, 12, 0, true, {}},
      {"length 0 past the end", 12, 13, 0, false, {}},
      {"end overflows", 12, 8, UINT64_MAX, false, {}},
      {"huge offset", 12, UINT64_MAX, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, since a read leaves flags on the chunks that would change what the
    // next one starts.
    FileMap fm;
    auto e = Add(fm, Id(1), c.size, K);
    ASSERT_FALSE(fm.FileManagerAddChunk(Id(1), 0, Id(10)).second);
    ASSERT_FALSE(fm.FileManagerAddChunk(Id(1), 2, Id(12)).second);
    Sink sink;
    uint64_t counter = 0;
    errs::error err = e->FileManagerAddRequest(RequestEntryT{Id(9), c.off, c.len}, sink, counter);
    EXPECT_EQ(!err, c.ok) << (err ? err.Error() : "");
    EXPECT_EQ(sink.priority, c.priority);
    EXPECT_EQ(counter, c.priority.size());
    // An accepted read is kept even when it starts nothing, as with length 0; a refused one leaves
    // no trace in the list.
    EXPECT_EQ(e->reqList.Len(), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(err.Error(), gofmt::Sprintf("Requested file offset %d or size %d is invalid for file: %s File size %d",
                                            c.off, c.len, Id(1), c.size));
    }
    // Chunk 1 holds bytes 4 to 7, so this asks whether the read overlaps them. Of the cases above
    // only the one across a boundary does: 3 < 8 and 3 + 2 > 4.
    if (c.ok && c.len > 0 && c.off < 8 && c.off + c.len > 4) {
      EXPECT_TRUE(e->Chunk(1).isPriority);
    }
  }
}

TEST_F(FileMapTest, ReadOfChunksInEveryState) {
  FileMap fm;
  auto e = Add(fm, Id(1), 16, 4);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_FALSE(fm.FileManagerAddChunk(Id(1), i, Id(10 + i)).second);
  ASSERT_FALSE(fm.FileManagerUpdateChunkDownloadCompleted(Id(1), Id(10), 0));  // chunk 0 written
  Sink first;
  uint64_t counter = 0;
  // Bytes 4 to 7 are exactly chunk 1. The counter goes to 1 here and is carried into the next
  // read.
  ASSERT_FALSE(e->FileManagerAddRequest({Id(8), 4, 4}, first, counter));  // queues chunk 1's priority download
  ASSERT_EQ(first.priority, std::vector<uint64_t>{1});

  // Chunk 0 written: an already-downloaded reply; chunk 1 queued: nothing new;
  // chunk 2 known: a priority download; chunk 3 unknown: only marked.
  Sink sink;
  ASSERT_FALSE(e->FileManagerAddRequest({Id(9), 0, 16}, sink, counter));
  EXPECT_EQ(sink.already, std::vector<uint64_t>{0});
  EXPECT_EQ(sink.priority, std::vector<uint64_t>{2});
  // The counter takes in both kinds of task: 1 from the first read, then one already-downloaded
  // reply and one priority download.
  EXPECT_EQ(counter, 3u);
  EXPECT_TRUE(e->Chunk(3).isPriority);
  EXPECT_FALSE(e->Chunk(3).isDownloadInProgress);
  EXPECT_TRUE(e->Chunk(2).isChunkFilledPriority);
  EXPECT_TRUE(e->Chunk(2).isDownloadInProgress);
  // Its priority download came back: a later read may ask for it again.
  e->ClearChunkPriority(1);
  Sink again;
  ASSERT_FALSE(e->FileManagerAddRequest({Id(7), 4, 1}, again, counter));
  EXPECT_EQ(again.priority, std::vector<uint64_t>{1});
  EXPECT_EQ(e->reqList.Len(), 3);
}

// The entry accepts reads only between opening and closing. An accepted read counts as unanswered
// until RequestAnswered, and closing is refused while one is outstanding, so no accepted read is
// left behind.
TEST_F(FileMapTest, ReadHandOver) {
  FileMap fm;
  auto e = Add(fm, Id(1), 16, 4);
  std::vector<RequestEntryT> taken;
  EXPECT_FALSE(e->OfferRequest({Id(9), 0, 1}));  // nobody takes reads yet
  e->OpenRequests([&](RequestEntryT r) { taken.push_back(r); });
  EXPECT_TRUE(e->OfferRequest({Id(9), 0, 1}));
  EXPECT_FALSE(e->CloseRequestsIfIdle());  // one read unanswered
  e->RequestAnswered();
  EXPECT_TRUE(e->CloseRequestsIfIdle());
  EXPECT_FALSE(e->OfferRequest({Id(8), 0, 1}));
  // Only the middle offer reached the callback; the refused ones were neither kept nor delivered
  // later.
  EXPECT_EQ(taken.size(), 1u);
}

// Both entries carry the same file identity, and the one added last decides the answer. The tuple
// is code, text and found: the last value tells a recall that succeeded (0, empty, true) from a
// file the list does not know.
TEST_F(FileMapTest, BackgroundListAnswersWithTheLatestRecall) {
  FileMap fm;
  auto failed = std::make_shared<FileEntryT>(Id(1), 8, 4, 0, recalld::ModId{});
  failed->SetErr(objstore::ErrorT(0x10000000, "server gone"));
  auto good = std::make_shared<FileEntryT>(Id(1), 8, 4, 0, recalld::ModId{});
  fm.FileManagerAddBackgroundEntry(failed, std::chrono::seconds(10));
  EXPECT_EQ(fm.FileManagerCheckForFileInBackgroundMap(Id(1)),
            std::make_tuple(0x10000000, std::string("server gone"), true));
  fm.FileManagerAddBackgroundEntry(good, std::chrono::seconds(10));
  EXPECT_EQ(fm.FileManagerCheckForFileInBackgroundMap(Id(1)), std::make_tuple(0, std::string(), true));
  EXPECT_EQ(std::get<2>(fm.FileManagerCheckForFileInBackgroundMap(Id(2))), false);
}

// ---------------------------------------------------------------- janitor

class JanitorTest : public objtest::ObjStoreTest {
 protected:
  void SetUp() override {
    ObjStoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with a client that may not exist.
    if (HasFatalFailure()) return;
    misc_->Do("MiscWorker");
    auto rt = std::make_shared<recalld::Runtime>();
    rt->pools.MiscWorker = misc_.get();
    rt->client = client_;
    rt->token = [t = token_] { return t; };
    rt->objEnv = MakeEnv();
    rt_ = rt;
    // Not started: the tests call Tick and TakeResults themselves, which makes the number of
    // rounds exact.
    janitor_ = std::make_unique<recalld::Janitor>(fm_, rt_);
  }
  // The janitor goes first because its runtime holds only a plain pointer to the pool; the
  // simulator is taken down once no worker can still be sending to it.
  void TearDown() override {
    janitor_.reset();
    misc_->Stop();
    ObjStoreTest::TearDown();
  }

  // An ended recall with status `code`, expiring `life` from now.
  void Ended(uint8_t id, int32_t code, std::chrono::milliseconds life = std::chrono::milliseconds(0)) {
    auto e = std::make_shared<FileEntryT>(Id(id), 8, 4, 0, recalld::ModId{});
    if (code != 0) e->SetErr(objstore::ErrorT(code, "failed"));
    fm_->FileManagerAddBackgroundEntry(e, life);
  }
  // Counts requests that arrived, including those the simulator answers with a failure.
  size_t Deletes() { return sim_.Log("/api/v1/objects/delete").size(); }

  std::unique_ptr<pool::WorkerPool> misc_ = pool::NewWorkerPool(4);
  std::shared_ptr<FileMap> fm_ = std::make_shared<FileMap>();
  std::shared_ptr<const recalld::Runtime> rt_;
  std::unique_ptr<recalld::Janitor> janitor_;
};

// Twelve entries go in: ten successes are deleted on the server, the failed one is dropped from
// the list without a request, and the unexpired one stays.
TEST_F(JanitorTest, OneTickDealsWithEveryExpiredEntry) {
  for (uint8_t i = 1; i <= 10; ++i) Ended(i, 0);
  Ended(20, 0x10000001);                            // failed: never deleted on the server
  Ended(21, 0, std::chrono::milliseconds(600000));  // not expired yet
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  janitor_->Tick();
  EXPECT_EQ(janitor_->TakeResults(10, std::chrono::seconds(30)), 10);
  EXPECT_EQ(Deletes(), 10u);
  EXPECT_EQ(fm_->BackgroundEntries(), 1u);  // only the one not expired
  for (const auto& e : sim_.Log("/api/v1/objects/delete")) {
    const json body = json::parse(e["body"].get<std::string>());
    EXPECT_EQ(body["runid"], 0);
    EXPECT_EQ(body["undotx"], false);
    EXPECT_EQ(body["adminrecall"], false);
    EXPECT_NE(body["fileid"], Id(20).String());
  }
}

TEST_F(JanitorTest, AFailingDeleteIsTriedFiveTimesOncePerTick) {
  ASSERT_TRUE(sim_.Script("/api/v1/objects/delete", R"([{"status":400,"count":-1}])"));
  Ended(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The entry outlives the first four failures and is given up with the fifth, so the sixth tick
  // has nothing to send.
  for (int tick = 1; tick <= 6; ++tick) {
    SCOPED_TRACE(tick);
    janitor_->Tick();
    // No result can come on the sixth tick, so it waits only briefly instead of the full 30
    // seconds.
    janitor_->TakeResults(1, std::chrono::milliseconds(tick <= 5 ? 30000 : 200));
    EXPECT_EQ(Deletes(), static_cast<size_t>(std::min(tick, 5)));
    EXPECT_EQ(fm_->BackgroundEntries(), tick < 5 ? 1u : 0u);
  }
}

TEST_F(JanitorTest, ADeleteInFlightIsNotSentTwice) {
  // The delay keeps the first delete unanswered while the second tick runs.
  ASSERT_TRUE(sim_.Script("/api/v1/objects/delete", R"([{"delayMs":400}])"));
  Ended(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  janitor_->Tick();
  janitor_->Tick();
  // Two results are asked for and one arrives; waiting out the time for the other shows that the
  // second tick sent nothing.
  EXPECT_EQ(janitor_->TakeResults(2, std::chrono::seconds(2)), 1);
  EXPECT_EQ(Deletes(), 1u);
  EXPECT_EQ(fm_->BackgroundEntries(), 0u);
}

TEST_F(JanitorTest, TheTaskRunsOnItsOwn) {
  // The fixture's runtime is const, so the shorter tick is set on a copy. The fixture's own
  // janitor shares the map but is never ticked here, so the one delete comes from `running`.
  auto rt = std::make_shared<recalld::Runtime>(*rt_);
  rt->timings.janitorTick = std::chrono::milliseconds(20);
  recalld::Janitor running(fm_, rt);
  running.Start();
  Ended(1, 0, std::chrono::milliseconds(50));
  EXPECT_TRUE(agenttest::Eventually([&] { return fm_->BackgroundEntries() == 0; }));
  EXPECT_EQ(Deletes(), 1u);
}

}  // namespace
