// The collector task against quarnsim: batches and their numbers, the ways
// the stream ends, refused batches, and the bound on posts in flight.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "scanner/collector/collector.h"
#include "scanner_collector/fixture.h"

namespace scanner::collector {
namespace {

using colltest::SimTest;

// Each test feeds records and a closing marker or stop code into a volume's queue, lets a
// collector task run on its own thread, waits for it to finish and then reads from the simulator
// what arrived. The simulator's store is cumulative, so every volume in a test needs its own ID.
class BatchTest : public SimTest {
 protected:
  std::shared_ptr<PerVol> NewVolume(const std::string& id, uint32_t runID, size_t queue = kRecordQueueSize) {
    auto vol = std::make_shared<PerVol>();
    ScannerStatus st;
    st.AgentName = "srv";
    st.VolumeID = id;
    st.VolumeName = "VOL-" + id;
    st.RunID = runID;
    st.ScannerRunID = 3;
    st.Status = "running";
    vol->SetStatus(st);
    // The capacity decides what a successful Send proves: with 0 the task has taken the record,
    // with more it may still be queued.
    vol->FileChannel = std::make_shared<RecordQueue>(queue);
    return vol;
  }

  static FileErr Record(int i) {
    FileErr r;
    // IDs differ for each i, so the server's count of files and duplicates shows whether a record
    // was lost or posted twice.
    r.File.FileID = "f-" + std::to_string(i);
    r.File.ParentID = "root";
    r.File.Name = "file" + std::to_string(i);
    r.File.Inode = static_cast<uint64_t>(i) + 100;
    return r;
  }
  static FileErr MarkerRecord(std::string_view m) {
    FileErr r;
    // A marker travels in the same queue as the records, so the task reaches it only after
    // everything sent before it.
    r.Err = Marker(m);
    return r;
  }

  // Runs the collector task over `vol` in a thread; returns it.
  struct Running {
    std::unique_ptr<VolumeCollector> c;
    conc::WaitGroup wg;
    // Declared last and so destroyed first: the thread is joined while the collector and wait
    // group it uses still exist.
    std::jthread t;
  };
  std::unique_ptr<Running> Start(std::shared_ptr<PerVol> vol, std::shared_ptr<conc::Channel<int>> stop,
                                 bool inc = false) {
    // On the heap, so the pointer the thread captures stays valid when the owner is returned.
    auto r = std::make_unique<Running>();
    r->c = std::make_unique<VolumeCollector>(vol, inc, stop);
    // Counted before the thread starts; otherwise a Wait could find zero and return before the
    // task has begun.
    r->wg.Add(1);
    r->t = std::jthread([p = r.get()] { p->c->CollectorInit(&p->wg); });
    return r;
  }

  // Batches stored for volume `id`: (chunkNo, files) in arrival order.
  static std::vector<std::pair<int64_t, int>> Batches(const std::string& id) {
    std::vector<std::pair<int64_t, int>> out;
    const nlohmann::json store = Store();
    // A volume the server has never heard of yields an empty list, which is what cases without any
    // post expect.
    if (!store["volumes"].contains(id)) return out;
    for (const auto& b : store["volumes"][id]["batches"]) out.emplace_back(b["chunkNo"], b["files"]);
    // Several posts can be under way at once, so their arrival order may vary. Sorting by chunk
    // number makes the comparison independent of it.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BatchTest, StreamEndsHowTheMarkerSays) {
  struct Case {
    const char* name;
    int records;
    std::string_view marker;
    std::vector<std::pair<int64_t, int>> batches;
  };
  // Batches hold 1000 records: 2500 give chunks 0 and 1 full and chunk 2 with 500. Exactly 1000
  // give one chunk and no empty one after it, while 1001 leave a single record for chunk 1. "No
  // files to scan" is the one marker here that discards the records in hand.
  const std::vector<Case> cases = {
      {"2500 then Last File scanned", 2500, kLastFileScanned, {{0, 1000}, {1, 1000}, {2, 500}}},
      {"exactly 1000", 1000, kLastFileScanned, {{0, 1000}}},
      {"Last File scanned on an empty batch", 0, kLastFileScanned, {}},
      {"Volume is offline flushes", 3, kVolumeIsOffline, {{0, 3}}},
      {"Error while consuming epoch flushes", 1001, kErrorWhileConsumingEpoch, {{0, 1000}, {1, 1}}},
      {"No files to scan drops what is in hand", 5, kNoFilesToScan, {}},
  };
  int volNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "vol-m" + std::to_string(volNo++);
    auto vol = NewVolume(id, 11);
    auto run = Start(vol, std::make_shared<conc::Channel<int>>());
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(vol->FileChannel->Send(Record(i)));
    ASSERT_TRUE(vol->FileChannel->Send(MarkerRecord(c.marker)));
    // The batches are read right after this, so the task may count as done only once its last
    // posts have been answered.
    run->wg.Wait();
    // The task closed the queue: a late sender is not held.
    EXPECT_FALSE(vol->FileChannel->Send(Record(0)));
    EXPECT_EQ(Batches(id), c.batches);
    EXPECT_EQ(run->c->RefusedBatches(), 0);
  }
  const nlohmann::json store = Store();
  EXPECT_EQ(store["volumes"]["vol-m0"]["duplicates"], 0);
  // No duplicates and 2500 distinct files mean that the three batches together hold each record
  // once.
  EXPECT_EQ(store["volumes"]["vol-m0"]["files"].size(), 2500u);
}

TEST_F(BatchTest, BatchBodyIsTheWireForm) {
  auto vol = NewVolume("vol-w", 12);
  auto run = Start(vol, std::make_shared<conc::Channel<int>>(), /*inc=*/true);
  ASSERT_TRUE(vol->FileChannel->Send(Record(1)));
  ASSERT_TRUE(vol->FileChannel->Send(MarkerRecord(kLastFileScanned)));
  run->wg.Wait();
  const nlohmann::json log = sim_->Log("/api/v2/collector/detaileddata");
  ASSERT_EQ(log.size(), 1u);
  const std::string body = log[0]["body"];
  // rfind from position 0 gives 0 only if the body starts with this text, so the order of the
  // fields is checked along with their values.
  EXPECT_EQ(body.rfind(R"({"isinc":true,"runID":12,"volumeID":"vol-w","chunkNo":0,"files":[{"efl_id":[0,0,0],)", 0),
            0u)
      << body;
}

TEST_F(BatchTest, StopCodes) {
  struct Case {
    const char* name;
    int code;
    int records;
    std::vector<std::pair<int64_t, int>> batches;
    bool stopStatus;
  };
  // A stop differs from a stream that ends: with no records in hand it still posts chunk 0 with 0
  // files. In the third case 1200 records have filled chunk 0, and the stop sends the other 200 as
  // chunk 1.
  const Case cases[] = {
      {"stop request posts the batch in hand", kStopRequest, 7, {{0, 7}}, true},
      {"an empty batch is posted too", kStopKill, 0, {{0, 0}}, true},
      {"service unavailable", kStopUnavailable, 1200, {{0, 1000}, {1, 200}}, true},
      {"4 ends without a post", kStopCollectorQuiet, 7, {}, false},
  };
  int volNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "vol-s" + std::to_string(volNo++);
    auto vol = NewVolume(id, 13, /*queue=*/0);  // a hand-off: a record sent is a record taken
    auto stop = std::make_shared<conc::Channel<int>>();
    auto run = Start(vol, stop);
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(vol->FileChannel->Send(Record(i)));
    // Done() releases the sender if the task has already ended, so the test cannot hang here.
    ASSERT_TRUE(stop->Send(c.code, run->c->Done()));
    run->wg.Wait();
    EXPECT_EQ(Batches(id), c.batches);
    const nlohmann::json store = Store();
    if (!c.stopStatus) {
      // Neither a batch nor a status may have been sent, so the server must not know the volume at
      // all.
      EXPECT_FALSE(store["volumes"].contains(id));
      continue;
    }
    const auto& statuses = store["volumes"][id]["statuses"];
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"], "stopped");
    // The stop status comes after the last batch.
    int64_t lastBatch = 0, stopSeq = 0;
    for (const auto& e : store["events"]) {
      if (e["volumeID"] != id) continue;
      if (e["endpoint"] == "detaileddata") lastBatch = e["seq"];
      if (e["endpoint"] == "updatestatus") stopSeq = e["seq"];
    }
    // Sequence numbers come from one event list for both endpoints, so they show the order in
    // which the server saw the two.
    EXPECT_GT(stopSeq, lastBatch);
  }
}

TEST_F(BatchTest, StopAfterTheStreamEndedDoesNotWait) {
  auto vol = NewVolume("vol-late", 14);
  auto stop = std::make_shared<conc::Channel<int>>();
  auto run = Start(vol, stop);
  ASSERT_TRUE(vol->FileChannel->Send(MarkerRecord(kLastFileScanned)));
  run->wg.Wait();
  // No task is left to receive the code. Done() makes the send give up and return false.
  EXPECT_FALSE(stop->Send(kStopRequest, run->c->Done()));
}

TEST_F(BatchTest, RefusedBatchIsCountedAndLogged) {
  // The second post to arrive gets the 400. Which chunk that is depends on timing, so the log
  // check below stops short of the chunk number.
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"status":200},{"status":400}])"));
  auto vol = NewVolume("vol-r", 15);
  auto run = Start(vol, std::make_shared<conc::Channel<int>>());
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(vol->FileChannel->Send(Record(i)));
  ASSERT_TRUE(vol->FileChannel->Send(MarkerRecord(kLastFileScanned)));
  run->wg.Wait();
  // 2500 records make three posts, of which one is refused. The task still ends normally.
  EXPECT_EQ(run->c->RefusedBatches(), 1);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("vol-r run 15 chunkNo"), std::string::npos) << logs.substr(0, 2000);
  EXPECT_NE(logs.find("status 400"), std::string::npos);
}

TEST_F(BatchTest, PostsInFlightAreBounded) {
  // A slow server: every batch takes 400 ms. The collector must not start
  // more than kMaxPostsInFlight posts at once, and the walker's queue fills
  // instead of memory.
  ASSERT_TRUE(sim_->Script("/api/v2/collector/detaileddata", R"([{"delayMs":400,"count":-1}])"));
  auto vol = NewVolume("vol-b", 16);
  auto run = Start(vol, std::make_shared<conc::Channel<int>>());
  const int total = 12000;
  // Atomic, because the producer thread counts while the test reads.
  std::atomic<int> sent{0};
  // The stop token lets a blocked Send end if the test leaves early and the thread is destroyed.
  std::jthread producer([&](std::stop_token st) {
    for (int i = 0; i < total; ++i) {
      if (!vol->FileChannel->Send(Record(i), st)) return;
      sent++;
    }
    vol->FileChannel->Send(MarkerRecord(kLastFileScanned), st);
  });
  // While the first posts are held, the walker is held too: what it has
  // sent is bounded by the queue, the batch filling, the one waiting and
  // the ones in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_LE(sent.load(), int(kRecordQueueSize + kBatchSize * (kMaxPostsInFlight + 2)));
  producer.join();
  run->wg.Wait();
  // The delay has no end of its own and would slow later posts.
  ASSERT_TRUE(sim_->ClearFaults());
  // 12000 records are 12 full batches; the marker then meets an empty one and adds no post.
  EXPECT_EQ(Batches("vol-b").size(), 12u);

  // The server saw at most kMaxPostsInFlight at once.
  struct Span {
    double start, end;
  };
  std::vector<Span> spans;
  for (const auto& e : sim_->Log("/api/v2/collector/detaileddata")) {
    // "time" is RFC 3339 ("...T18:35:01.123456789Z"); the time of day suffices here.
    const std::string t = e["time"];
    // The offsets pick out hours, minutes, and seconds with their fraction; stod stops at the Z.
    // 18:35:01.123 becomes 64800 + 2100 + 1.123 = 66901.123 seconds.
    const size_t T = t.find('T');
    const double start =
        std::stod(t.substr(T + 1, 2)) * 3600 + std::stod(t.substr(T + 4, 2)) * 60 + std::stod(t.substr(T + 7));
    spans.push_back({start, start + e["durationMs"].get<double>() / 1000});
  }
  int most = 0;
  for (const Span& s : spans) {
    int overlap = 0;
    // Counts the posts open 50 ms after this one began, itself included. The shift tolerates a
    // short overlap at a handover: a post ending at 0.40 is not counted against one that started
    // at 0.38, which is sampled at 0.43.
    for (const Span& o : spans) overlap += (o.start <= s.start + 0.05 && o.end > s.start + 0.05);
    most = std::max(most, overlap);
  }
  // The lower bound shows that posts do run in parallel; a collector sending one at a time would
  // meet the upper bound trivially.
  EXPECT_GE(most, 2);
  EXPECT_LE(most, kMaxPostsInFlight);
}

}  // namespace
}  // namespace scanner::collector
