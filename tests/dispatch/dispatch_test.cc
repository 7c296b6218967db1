// The dispatcher's pools, dispatch loops and worker loop, driven through the
// real queues with recording steps installed in the step table.
#include "engine/dispatch/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "engine/core/status.h"
#include "engine/core/steps.h"
#include "engine/core/upload_pool.h"
#include "foundation/qlog.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr auto kLong = 30s;  // a wait that only ends this early when something hangs

// Polls `pred` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLong) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that steps wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // waiters wait here for open_
  bool open_ = false;           // guarded by mu_
};

// Hands `c` to a free chunk worker the way the upload step does (a channel
// from the chunk pool's idle queue; a fresh wait group and result channel)
// and waits until it is done; the chunk's result, or none when that failed.
std::optional<ChunkInfo> UploadOneChunk(ChunkRequest c) {
  std::optional<WorkChannelRef> ch = ChunkIdleWorkers()->Receive();
  if (!ch) return std::nullopt;
  c.Wg = std::make_shared<conc::WaitGroup>();
  c.Wg->Add(1);
  c.Mu = std::make_shared<std::mutex>();
  c.Chunks = std::make_shared<conc::Channel<ChunkInfo>>(1);
  if (!(*ch)->Send(WorkItem(c)) || !c.Wg->WaitFor(kLong)) return std::nullopt;
  return c.Chunks->TryReceive();
}

// The log written to an in-memory file at debug level.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("dispatch-log", 0)) {
    qlog::ResetForTest();
    qlog::QlogInit({.File = fd_, .LogLevel = "debug", .Cname = "UPL-AGENT"});
  }
  ~LogCapture() {
    qlog::ResetForTest();
    close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }
  size_t Count(const std::string& needle) const {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_;
};

// One call of a step, as the step saw it.
struct Call {
  std::string step;
  int worker = 0;
  WorkItem item;
};

// Steps that record their calls; `hook` (when set) runs inside every step.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;  // guarded by mu
  std::function<void(const std::string&)> hook;

  void Add(std::string step, int worker, WorkItem item) {
    if (hook) hook(step);
    std::lock_guard lk(mu);
    calls.push_back({std::move(step), worker, std::move(item)});
    cv.notify_all();
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kLong, [&] { return calls.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  Steps Install() {
    Steps s;
    s.MigrateJob = [this](JobRequest& j) { Add("MigrateJob", 0, j); };
    s.RecallJob = [this](JobRequest& j) { Add("RecallJob", 0, j); };
    s.UploadFile = [this](int id, WorkRequest& w) { Add("UploadFile", id, w); };
    s.RecallFile = [this](int id, WorkRequest& w) { Add("RecallFile", id, w); };
    s.TTLCheck = [this](TTLRequest& t) { Add("TTLCheck", 0, t); };
    s.MirlStub = [this](MirlFileRequest& m) {
      Add("MirlStub", 0, m);
      if (m.Wg) m.Wg->Done();
    };
    s.UploadChunk = [this](ChunkRequest& c) {
      Add("UploadChunk", 0, c);
      c.Chunks->Send(ChunkInfo{"chunk-1", c.Offset, 0});
      c.Wg->Done();
    };
    InstallSteps(s);
    return s;
  }
};

class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetStateForTest();
    ResetDispatcherForTest();
    InstallSteps({});
    log_.reset();  // one capture at a time: the layer has one output
    log_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    ResetDispatcherForTest();
    InstallSteps({});
    ResetStateForTest();
  }
  const LogCapture& Log() const { return *log_; }
  // Small pools keep the thread count low; each test changes what it needs.
  static void SmallPools() {
    Flags().njob = 2;
    Flags().nfile = 3;
    Flags().nmirljob = 1;
    Flags().nmirlfile = 2;
    Flags().nchunk = 2;
    Flags().nttl = 1;
  }
  void Start() { StartDispatcher(shutdown_, workers_); }
  // The shutdown of start-up: close the channel, wait for the workers (bounded
  // here), close the idle queues.
  void Shutdown() {
    shutdown_.Close();
    ASSERT_TRUE(workers_.WaitFor(kLong)) << "workers did not stop";
    CloseIdleQueues();
  }

  ShutdownChan shutdown_;
  conc::WaitGroup workers_;
  std::unique_ptr<LogCapture> log_;
};

policyrules::Policy OnePolicy() {
  policyrules::Policy p;
  EXPECT_FALSE(p.UnmarshalJSON(
      R"({"components":[{"type":"operand","args":{"rule":"path","condition":"includes","criteria":"/Data/"}}]})"));
  return p;
}

AdditionalInfo Aux(recallType kind) { return {"/mnt/shadow", "vol1", "17", true, kind}; }

// ---- routing ----------------------------------------------------------------

TEST_F(DispatchTest, JobItemsGoToTheRunnerOfTheirKindWithEveryField) {
  struct Case {
    recallType kind;
    const char* step;
  };
  const Case cases[] = {
      {policyMigrate, "MigrateJob"},       {policyMigrateEstimate, "MigrateJob"},
      {policyNone, "RecallJob"},           {policyRecall, "RecallJob"},
      {policyRecallAll, "RecallJob"},      {policyRecallEstimate, "RecallJob"},
      {7, "RecallJob"},
  };
  SmallPools();
  Recorder rec;
  rec.Install();
  Start();
  const policyrules::Policy pol = OnePolicy();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "kind " << int(cases[i].kind));
    WorkRequest job;
    job.TierId = 40 + i;
    job.RunId = 1000 + i;
    job.Instance = 3;
    job.Path = "/mnt/vol1";
    job.Pol = pol;
    job.AuxillaryInfo = Aux(cases[i].kind);
    ASSERT_TRUE(JobQueue().Send(job));
    ASSERT_TRUE(rec.WaitCalls(i + 1));
    const Call c = rec.Calls()[i];
    EXPECT_EQ(c.step, cases[i].step);
    const auto& j = std::get<JobRequest>(c.item);
    EXPECT_EQ(j.TierId, 40 + i);
    EXPECT_EQ(j.RunId, 1000 + i);
    EXPECT_EQ(j.Instance, 3u);
    EXPECT_EQ(j.Path, "/mnt/vol1");
    EXPECT_EQ(j.Pol.MarshalJSON().first, pol.MarshalJSON().first);
    EXPECT_EQ(j.FileQ, FileQueue());
    EXPECT_EQ(j.AuxillaryInfo.ShadowVolume, "/mnt/shadow");
    EXPECT_EQ(j.AuxillaryInfo.Primary, "vol1");
    EXPECT_EQ(j.AuxillaryInfo.Epoch, "17");
    EXPECT_TRUE(j.AuxillaryInfo.IsJobInProgress);
    EXPECT_EQ(j.AuxillaryInfo.PolicyType, cases[i].kind);
  }
  ASSERT_NE(FileQueue(), nullptr);
  EXPECT_EQ(FileQueue()->Cap(), 10000u);
  EXPECT_THAT(Log().Text(), HasSubstr("Received job with jobId 40, job details {"));
  EXPECT_THAT(Log().Text(), HasSubstr("Received job request {"));
}

TEST_F(DispatchTest, FileItemsGoToTheirStepAndAreDoneOnceEvenWhenSkipped) {
  struct Case {
    std::string path;
    recallType kind;
    const char* step;  // nullptr: skipped
  };
  const std::vector<Case> cases = {
      {"/mnt/vol1/a.txt", policyMigrate, "UploadFile"},
      {"/mnt/vol1/b.txt", policyMigrateEstimate, "RecallFile"},
      {"/mnt/vol1/c.txt", policyRecall, "RecallFile"},
      {"/mnt/vol1/d.txt", policyRecallAll, "RecallFile"},
      {"/mnt/vol1/e.txt", policyNone, "RecallFile"},
      {"/mnt/vol1/._YOLVAR/x", policyMigrate, nullptr},
      {"/mnt/vol1/dir._YOLVARx/y", policyRecall, nullptr},
      {"/mnt/vol1/FYRNINFO", policyMigrate, nullptr},
      {"/mnt/vol1/a/~FYRNJUNCTIONINFO/b", policyRecall, nullptr},
      {"/mnt/vol1/fyrninfo-lower-case", policyMigrate, "UploadFile"},
  };
  SmallPools();
  Recorder rec;
  rec.Install();
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto wg = std::make_shared<conc::WaitGroup>();
    auto status = std::make_shared<StatusData>();
    wg->Add(1);
    const size_t before = rec.Calls().size();
    ASSERT_TRUE(FileQueue()->Send({"vol1", c.path, "prim", "sec", 9, 77, wg, status, Aux(c.kind)}));
    ASSERT_TRUE(wg->WaitFor(kLong)) << "not marked done";
    const auto calls = rec.Calls();
    if (!c.step) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_THAT(Log().Text(), HasSubstr("Skipping work since path is not valid " + c.path));
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().step, c.step);
    EXPECT_GE(calls.back().worker, 1);
    EXPECT_LE(calls.back().worker, 3);
    const auto& w = std::get<WorkRequest>(calls.back().item);
    EXPECT_EQ(w.VolName, "vol1");
    EXPECT_EQ(w.Path, c.path);
    EXPECT_EQ(w.Primary, "prim");
    EXPECT_EQ(w.Secondary, "sec");
    EXPECT_EQ(w.TierId, 9u);
    EXPECT_EQ(w.RunId, 77u);
    EXPECT_EQ(w.Instance, 0u);
    EXPECT_TRUE(w.Pol.Components().empty());
    EXPECT_EQ(w.Wg, wg);
    EXPECT_EQ(w.RunStatus, status);
    EXPECT_EQ(w.AuxillaryInfo.PolicyType, c.kind);
    EXPECT_EQ(w.AuxillaryInfo.Epoch, "17");
  }
  EXPECT_THAT(Log().Text(), HasSubstr("Received work request, path = /mnt/vol1/a.txt"));
  EXPECT_THAT(Log().Text(), HasSubstr("Ready!"));
}

TEST_F(DispatchTest, MirlTtlAndChunkItemsReachTheirStepsUnchanged) {
  SmallPools();
  Recorder rec;
  rec.Install();
  Start();

  auto mirlWg = std::make_shared<conc::WaitGroup>();
  mirlWg->Add(1);
  ASSERT_TRUE(MirlFileQueue().Send({"/mnt/cloud/stub1", 0, mirlWg}));
  ASSERT_TRUE(mirlWg->WaitFor(kLong));

  TTLRequest ttl{"0f8e2a5c-1111-2222-3333-444455556666", {"/a/b", "/a/c"}, "vol1", "b", {{"c1", 1, "h1"}}, {}};
  ASSERT_TRUE(TTLWorkerQ().Send(ttl));

  ASSERT_NE(ChunkIdleWorkers(), nullptr);
  auto buf = GetUploadBuffer();
  ChunkRequest chunk;
  chunk.File = "/mnt/vol1/big";
  chunk.Id = 4;
  chunk.F = 12;
  chunk.Chunksize = 1024;
  chunk.Offset = 4096;
  chunk.TierId = 9;
  chunk.RunId = 77;
  chunk.BufferPtr = buf;
  const std::optional<ChunkInfo> got = UploadOneChunk(chunk);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ChunkNo, "chunk-1");
  EXPECT_EQ(got->Offset, 4096);
  ASSERT_TRUE(rec.WaitCalls(3));

  std::set<std::string> seen;
  for (const Call& c : rec.Calls()) {
    seen.insert(c.step);
    if (c.step == "MirlStub") {
      const auto& m = std::get<MirlFileRequest>(c.item);
      EXPECT_EQ(m.File, "/mnt/cloud/stub1");
      EXPECT_EQ(m.Wg, mirlWg);
    } else if (c.step == "TTLCheck") {
      const auto& t = std::get<TTLRequest>(c.item);
      EXPECT_EQ(t.FileId, ttl.FileId);
      EXPECT_EQ(t.FilePath, ttl.FilePath);
      EXPECT_EQ(t.VolumeName, "vol1");
      EXPECT_EQ(t.Name, "b");
      ASSERT_EQ(t.ChunkInfos.size(), 1u);
      EXPECT_EQ(t.ChunkInfos[0].Hash, "h1");
    } else if (c.step == "UploadChunk") {
      const auto& k = std::get<ChunkRequest>(c.item);
      EXPECT_EQ(k.File, "/mnt/vol1/big");
      EXPECT_EQ(k.F, 12);
      EXPECT_EQ(k.Chunksize, 1024);
      EXPECT_EQ(k.Offset, 4096);
      EXPECT_EQ(k.TierId, 9u);
      EXPECT_EQ(k.RunId, 77u);
      EXPECT_NE(k.Wg, nullptr);
      EXPECT_NE(k.Chunks, nullptr);
      EXPECT_EQ(k.BufferPtr, buf);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"MirlStub", "TTLCheck", "UploadChunk"}));
  EXPECT_THAT(Log().Text(), HasSubstr("Recieved through channel TTLWorkerQ {FileId:0f8e2a5c-1111-2222-3333-444455556666"));
}

// A table left empty (or a step that fails) must not leave a producer
// waiting: per-file and Mirl-file items are still done, a chunk still gets
// its one result and its buffer goes back.
TEST_F(DispatchTest, MissingOrFailingStepsNeverLeaveAProducerWaiting) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "failing steps" : "no steps");
    SetUp();
    SmallPools();
    Flags().nfile = 1;  // one file worker: it must survive to serve the second item
    if (throwing) {
      Steps s;
      auto fail = [](auto&&...) { throw std::runtime_error("step broke"); };
      s.UploadFile = fail;
      s.RecallFile = fail;
      InstallSteps(s);
    }
    Start();
    for (recallType kind : {policyMigrate, policyRecall}) {
      auto wg = std::make_shared<conc::WaitGroup>();
      wg->Add(1);
      ASSERT_TRUE(FileQueue()->Send({"vol1", "/mnt/vol1/f", "", "", 1, 2, wg, nullptr, Aux(kind)}));
      ASSERT_TRUE(wg->WaitFor(kLong));
    }
    if (throwing) {
      EXPECT_THAT(Log().Text(), HasSubstr("step broke"));
      TearDown();
      continue;
    }
    auto mirlWg = std::make_shared<conc::WaitGroup>();
    mirlWg->Add(1);
    ASSERT_TRUE(MirlFileQueue().Send({"/mnt/cloud/stub", 0, mirlWg}));
    ASSERT_TRUE(mirlWg->WaitFor(kLong));

    ChunkRequest chunk;
    chunk.File = "/f";
    chunk.Chunksize = 10;
    chunk.BufferPtr = GetUploadBuffer();
    const std::optional<ChunkInfo> got = UploadOneChunk(chunk);
    ASSERT_TRUE(got) << "the chunk was never done";
    EXPECT_EQ(got->ChunkUploadStatus, 2);
    EXPECT_EQ(got->ChunkNo, "");
    EXPECT_THAT(Log().Text(), HasSubstr("no upload step installed"));
    TearDown();
  }
}

// ---- start-up -----------------------------------------------------------------

TEST_F(DispatchTest, StartLineShowsFlagsAndRefusesEmptyPools) {
  struct Case {
    const char* name;
    int64_t njob, nfile, nchunk, maxprocs;
    const char* line;
    const char* refusal;  // nullptr: none
  };
  const Case cases[] = {
      {"defaults of maxprocs", 2, 3, 2, 0, "Started 2 job workers, 3 file workers and 2 chunk workers on processors 0",
       nullptr},
      {"maxprocs as given", 2, 3, 2, 6, "Started 2 job workers, 3 file workers and 2 chunk workers on processors 6",
       nullptr},
      {"njob 0", 0, 3, 2, 0, "Started 10 job workers, 3 file workers and 2 chunk workers on processors 0",
       "Pool size 0 of flag -njob refused"},
      {"nfile negative", 2, -4, 2, 0, "Started 2 job workers, 50 file workers and 2 chunk workers on processors 0",
       "Pool size -4 of flag -nfile refused"},
      {"nchunk 0", 2, 3, 0, 0, "Started 2 job workers, 3 file workers and 100 chunk workers on processors 0",
       "Pool size 0 of flag -nchunk refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SmallPools();
    Flags().njob = c.njob;
    Flags().nfile = c.nfile;
    Flags().nchunk = c.nchunk;
    Flags().maxprocs = c.maxprocs;
    Start();
    EXPECT_THAT(Log().Text(), HasSubstr(c.line));
    if (c.refusal) {
      EXPECT_THAT(Log().Text(), HasSubstr(c.refusal));
    } else {
      EXPECT_THAT(Log().Text(), Not(HasSubstr("refused")));
    }
    TearDown();
  }
}

// A pool refused at size 0 still serves: the job runs.
TEST_F(DispatchTest, RefusedPoolSizeStillServesItsItems) {
  SmallPools();
  Flags().nttl = 0;
  Recorder rec;
  rec.Install();
  Start();
  EXPECT_EQ(Flags().nttl, 2);
  ASSERT_TRUE(TTLWorkerQ().Send(TTLRequest{"id", {}, "vol1", "n", {}, {}}));
  ASSERT_TRUE(rec.WaitCalls(1));
  EXPECT_EQ(rec.Calls()[0].step, "TTLCheck");
}

// ---- back-pressure ------------------------------------------------------------

TEST_F(DispatchTest, FullFileQueueHoldsTheProducerBack) {
  SmallPools();
  Flags().nfile = 1;
  Gate gate;
  std::atomic<int> handled{0};
  Steps s;
  s.UploadFile = [&](int, WorkRequest&) {
    gate.Wait();
    ++handled;
  };
  InstallSteps(s);
  Start();
  // One item in the worker, one in the file loop's hand, 10,000 queued: the
  // next send waits.
  constexpr int kFits = 10000 + 2;
  auto wg = std::make_shared<conc::WaitGroup>();
  std::atomic<int> sent{0};
  std::stop_source stopProducer;
  std::jthread producer([&] {
    for (int i = 0; i <= kFits; ++i) {
      wg->Add(1);
      if (!FileQueue()->Send({"vol1", "/f" + std::to_string(i), "", "", 1, 1, wg, nullptr, Aux(policyMigrate)},
                             stopProducer.get_token())) {
        wg->Done();
        return;
      }
      ++sent;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sent.load() == kFits; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), kFits) << "the producer was not held back by the full queue";
  EXPECT_EQ(handled.load(), 0);
  gate.Open();
  producer.join();
  EXPECT_EQ(sent.load(), kFits + 1);
  ASSERT_TRUE(wg->WaitFor(kLong));
  EXPECT_EQ(handled.load(), kFits + 1);
}

// ---- shutdown -----------------------------------------------------------------

// The walk of a run as the runners do it: a gate before each file, one Add per
// queued file, then the wait for the file workers, then the outcome.
struct FakeRun {
  std::atomic<int> queued{0};
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> outcome;  // guarded by mu: the run's status entries
  std::atomic<bool> ended{false};

  void Walk(JobRequest& j, int files) {
    auto wg = std::make_shared<conc::WaitGroup>();
    auto status = std::make_shared<StatusData>();
    for (int i = 0; i < files; ++i) {
      if (!IsJobValid("vol1", j.RunId, *status)) break;
      wg->Add(1);
      if (!j.FileQ->Send({"vol1", "/mnt/vol1/f" + std::to_string(i), "vol1", "sec1", j.TierId, j.RunId, wg, status,
                          j.AuxillaryInfo})) {
        wg->Done();
        break;
      }
      ++queued;
    }
    wg->Wait();
    std::lock_guard lk(status->Mu);
    std::lock_guard lk2(mu);
    for (size_t i = 0; i < status->Status.size(); ++i) outcome.push_back(status->Status[i] + ":" + status->StatusString[i]);
    ended = true;
  }
};

void AddRunningJob(uint64_t runId) {
  std::lock_guard lk(RunningJobsMu());
  RunningJobs()[runId] = jobinfo{runId, 1, "running", "vol1", "pol"};
}

// SIGTERM while a run walks a volume bigger than the file queue: the shutdown
// ends in bounded time, the run ends "stopped", and every file the walk queued
// is either handled or counted in the drop line; queued jobs are dropped too,
// and a file worker finishing its upload still gets a chunk worker.
TEST_F(DispatchTest, ShutdownDuringARunEndsWithEveryQueuedFileAccountedFor) {
  SmallPools();
  Flags().njob = 1;
  Flags().nfile = 2;
  FakeRun run;
  // The 30th upload parks until the shutdown has reached the workers, then
  // hands a chunk to a chunk worker as the upload step does.
  std::atomic<int> started{0};
  std::atomic<int> chunksAfterShutdown{0};
  std::atomic<bool> parked{false};
  Gate gate;
  Steps s;
  s.MigrateJob = [&](JobRequest& j) { run.Walk(j, 50000); };
  s.UploadFile = [&](int, WorkRequest&) {
    if (++started == 30) {
      parked = true;
      gate.Wait();
      ChunkRequest chunk;
      chunk.File = "/f";
      chunk.Chunksize = 1;
      if (UploadOneChunk(chunk)) ++chunksAfterShutdown;
    } else {
      std::this_thread::sleep_for(1ms);
    }
    ++run.handled;
  };
  s.UploadChunk = [](ChunkRequest& c) {
    c.Chunks->Send(ChunkInfo{"c", 0, 0});
    c.Wg->Done();
  };
  InstallSteps(s);
  Start();
  AddRunningJob(500);
  AddRunningJob(501);
  WorkRequest job;
  job.TierId = 5;
  job.RunId = 500;
  job.AuxillaryInfo = Aux(policyMigrate);
  ASSERT_TRUE(JobQueue().Send(job));
  job.RunId = 501;  // waits behind the first: the only job worker is busy
  ASSERT_TRUE(JobQueue().Send(job));
  ASSERT_TRUE(WaitUntil([&] { return run.queued.load() > 10000 && parked.load(); }));

  const auto began = std::chrono::steady_clock::now();
  shutdown_.Close();
  ASSERT_TRUE(WaitUntil([&] { return Log().Count("stopping") > 0; }));
  gate.Open();
  ASSERT_TRUE(workers_.WaitFor(kLong)) << "workers did not stop";
  CloseIdleQueues();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, kLong);

  ASSERT_TRUE(run.ended.load()) << "the run never ended";
  const int dropped = run.queued.load() - run.handled.load();
  EXPECT_GT(dropped, 0);
  EXPECT_LT(run.queued.load(), 50000) << "the walk went on after the shutdown";
  EXPECT_THAT(Log().Text(), HasSubstr("Dropped " + std::to_string(dropped) + " queued file items"));
  EXPECT_THAT(Log().Text(), HasSubstr("Dropping job with jobId 5, runId 501"));
  EXPECT_THAT(Log().Text(), HasSubstr("Dropped 1 queued job items"));
  {
    std::lock_guard lk(run.mu);
    ASSERT_FALSE(run.outcome.empty());
    EXPECT_EQ(run.outcome[0], "failed:stopped");
  }
  EXPECT_EQ(chunksAfterShutdown.load(), 1);
  {
    std::lock_guard lk(RunningJobsMu());
    EXPECT_EQ(RunningJobs()[500].status, "stopped");
  }
}

// Items of the Mirl-file and TTL queues that no worker took at the shutdown
// are dropped and counted, and a Mirl item's producer is not left waiting.
TEST_F(DispatchTest, ShutdownDropsQueuedMirlAndStatusItemsAndReleasesTheirProducers) {
  SmallPools();
  Flags().nmirlfile = 1;
  Flags().nttl = 1;
  Gate gate;
  std::atomic<int> mirlIn{0}, ttlIn{0};
  auto hold = [&](std::atomic<int>& in) {
    ++in;
    gate.Wait();
  };
  Steps s;
  s.MirlStub = [&](MirlFileRequest& m) {
    hold(mirlIn);
    m.Wg->Done();
  };
  s.TTLCheck = [&](TTLRequest&) { hold(ttlIn); };
  InstallSteps(s);
  Start();
  auto wg = std::make_shared<conc::WaitGroup>();
  constexpr int kMirl = 6, kTtl = 4;
  for (int i = 0; i < kMirl; ++i) {
    wg->Add(1);
    ASSERT_TRUE(MirlFileQueue().Send({"/mnt/cloud/s" + std::to_string(i), 0, wg}));
  }
  for (int i = 0; i < kTtl; ++i) ASSERT_TRUE(TTLWorkerQ().Send(TTLRequest{std::to_string(i), {}, "v", "n", {}, {}}));
  ASSERT_TRUE(WaitUntil([&] { return mirlIn.load() == 1 && ttlIn.load() == 1; }));
  shutdown_.Close();
  // The free workers of the other pools stopping shows the shutdown reached the workers.
  ASSERT_TRUE(WaitUntil([&] { return Log().Count("stopping") > 0; }));
  gate.Open();
  ASSERT_TRUE(workers_.WaitFor(kLong));
  CloseIdleQueues();
  ASSERT_TRUE(wg->WaitFor(kLong)) << "a dropped Mirl item left its producer waiting";
  // Whatever a worker took before it saw the shutdown was handled; the rest,
  // the item in a loop's hand included, is counted as dropped.
  EXPECT_LT(mirlIn.load(), kMirl);
  EXPECT_LT(ttlIn.load(), kTtl);
  EXPECT_EQ(Log().Count("Dropped " + std::to_string(kMirl - mirlIn.load()) + " queued Mirl file items"), 1u)
      << Log().Text();
  EXPECT_EQ(Log().Count("Dropped " + std::to_string(kTtl - ttlIn.load()) + " queued file-status check items"), 1u);
}

// The Mirl-job pool has no feed: its workers stay free and stop at the
// shutdown like every other worker.
TEST_F(DispatchTest, EveryWorkerStopsAtShutdownMirlJobWorkersIncluded) {
  SmallPools();
  Flags().nmirljob = 4;
  Start();
  Shutdown();
  // 2 job + 3 file + 4 Mirl job + 2 Mirl file + 2 chunk + 1 TTL.
  EXPECT_EQ(Log().Count("stopping"), 14u) << Log().Text();
  EXPECT_THAT(Log().Text(), Not(HasSubstr("Dropped")));
}

// Start and stop several times in one process; a second start while one runs
// is refused and changes nothing.
TEST_F(DispatchTest, StartsAgainAfterShutdownAndRefusesASecondStart) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SetUp();
    SmallPools();
    Recorder rec;
    rec.Install();
    ShutdownChan shutdown;
    conc::WaitGroup workers;
    StartDispatcher(shutdown, workers);
    const FileQueueRef q = FileQueue();
    StartDispatcher(shutdown, workers);
    EXPECT_EQ(FileQueue(), q);
    EXPECT_THAT(Log().Text(), HasSubstr("already running"));
    auto wg = std::make_shared<conc::WaitGroup>();
    wg->Add(1);
    ASSERT_TRUE(FileQueue()->Send({"v", "/f", "", "", 1, 1, wg, nullptr, Aux(policyRecall)}));
    ASSERT_TRUE(wg->WaitFor(kLong));
    shutdown.Close();
    ASSERT_TRUE(workers.WaitFor(kLong));
    CloseIdleQueues();
    TearDown();
  }
}

}  // namespace
}  // namespace engine
