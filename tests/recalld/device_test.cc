// The device side of the recall daemon against the kernel module stand-in:
// the reply tasks' records as the module receives them (byte for byte, in
// as many writes as the kernel splits them into), their failures, the timer
// queue that holds an already-downloaded reply without a worker, and the
// device reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bytes.h"
#include "fixture/sandbox.h"
#include "foundation/conc/timer_queue.h"
#include "foundation/pool/worker_pool.h"
#include "foundation/qlog.h"
#include "kmod.h"
#include "recalld/device/reader.h"
#include "recalld/device/records.h"
#include "recalld/device/replies.h"
#include "storage/objstore/tasks.h"
#include "util.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using objstore::UUID;
using recalldtest::Hex;

UUID Id(uint8_t first) { return recalldtest::Counting(first); }

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    ASSERT_TRUE(box_.Init());
    std::string err;
    ASSERT_TRUE(kmod_.Start(box_.Root(), &err)) << err;
    rt_ = recalld::NewRuntime();
    rt_->exit = [this](int status) { exited_ = status; };
  }
  void TearDown() override { qlog::ResetForTest(); }

  // Replies the module recorded.
  std::vector<json> Replies() {
    std::vector<json> out;
    for (const json& r : kmod_.Log())
      if (r.value("dir", "") == "reply") out.push_back(r);
    return out;
  }

  template <class Out, class Task, class In>
  Out Run(In in) {
    auto [rep, rcv] = conc::MakeOneShot<Out>();
    Task t(rt_->device, std::move(in), std::move(rep));
    t.Execute();
    return rcv.Wait().value();
  }

  // A chunk buffer holding `n` bytes of a pattern.
  objstore::ChunkBuf Chunk(size_t n) {
    objstore::ChunkBuf b = rt_->chunkBuffers->Get();
    for (size_t i = 0; i < n; ++i) b.space()[i] = static_cast<std::byte>(i * 7 + 3);
    b.set_size(n);
    return b;
  }
  recalld::WriteChunkInputT ChunkInput(uint64_t index, uint64_t chunkSize, uint64_t fileSize, size_t have) {
    recalld::WriteChunkInputT in;
    in.fileID = Id(0x10);
    in.reqID = Id(0x20);
    in.chunkOffsetInd = index;
    in.chunkSize = chunkSize;
    in.fileSize = fileSize;
    in.chunkID = Id(0x30);
    in.ChksumBuf = Chunk(have);
    in.Data = objstore::ReadCloser::Over(in.ChksumBuf.bytes());
    return in;
  }

  testfix::Sandbox box_;
  trelmfs::KernelModule kmod_;
  std::shared_ptr<recalld::Runtime> rt_;
  std::optional<int> exited_;
};

TEST_F(DeviceTest, RepliesReachTheModuleByteForByte) {
  // A whole 4 MiB chunk arrives in several writes of the kernel and is put
  // together into one record.
  const uint64_t kChunk = 4194304;
  auto out = Run<objstore::WriteChunkOutputT, recalld::WriteChunkTaskT>(ChunkInput(1, kChunk, 8388608, kChunk));
  EXPECT_TRUE(out.Err.Success()) << out.Err.Error();
  EXPECT_EQ(out.FileID, Id(0x10));
  EXPECT_EQ(out.ReqID, Id(0x20));
  EXPECT_EQ(out.ChunkOffsetInd, 1u);
  EXPECT_EQ(out.ChunkID, Id(0x30));
  // The last chunk of a 10,000,000-byte file: 1,611,460 bytes in all.
  out = Run<objstore::WriteChunkOutputT, recalld::WriteChunkTaskT>(ChunkInput(2, kChunk, 10000000, 1611392));
  EXPECT_TRUE(out.Err.Success()) << out.Err.Error();
  recalld::ModId mod{};
  mod.fill(0x5a);
  auto r2 = Run<recalld::ReadResponseOutputT, recalld::ReadResponseTaskT>(
      recalld::ReadResponseInputT{Id(0x10), Id(0x20), 4096, 8192, 0x10000001});
  EXPECT_FALSE(r2.Err);
  auto r3 = Run<recalld::FileDownloadProcessedOutputT, recalld::FileDownloadProcessedTaskT>(
      recalld::FileDownloadProcessedInputT{Id(0x10), Id(0x20), 1700000000, mod, objstore::ErrorT(1, "not logged")});
  EXPECT_FALSE(r3.Err);
  auto r4 = Run<recalld::ChunkAlreadyDownloadedResponseOutputT, recalld::ChunkAlreadyDownloadedResponseTaskT>(
      recalld::ChunkAlreadyDownloadedResponseInputT{Id(0x10), Id(0x20), 2, kChunk, 10000000, Id(0x30)});
  EXPECT_FALSE(r4.Err);

  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 5u);
  const std::string pattern4 = objstore::Sha256Hex(Chunk(kChunk).bytes());
  const std::string pattern2 = objstore::Sha256Hex(Chunk(1611392).bytes());
  const struct {
    uint64_t size;
    std::string hex;
    std::string sha;
  } want[] = {
      {4194372, Hex(recalld::EncodeChunkRecord(1, Id(0x10), kChunk, kChunk)), pattern4},
      {1611460, Hex(recalld::EncodeChunkRecord(1, Id(0x10), 2 * kChunk, 1611392)), pattern2},
      {68, Hex(recalld::EncodeReadResponse(Id(0x10), Id(0x20), 0x10000001)), ""},
      {148, Hex(recalld::EncodeFileDownloadResponse(Id(0x10), 1, 1700000000, mod)), ""},
      {68, Hex(recalld::EncodeChunkRecord(4, Id(0x10), 2 * kChunk, 1611392)), ""},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["size"], want[i].size);
    EXPECT_EQ(replies[i]["hex"].get<std::string>().substr(0, want[i].hex.size()), want[i].hex);
    EXPECT_EQ(replies[i]["result"], 0) << replies[i].dump();
    if (!want[i].sha.empty()) {
      EXPECT_EQ(replies[i]["dataSha256"], want[i].sha);
      EXPECT_GT(replies[i]["writes"].get<int>(), 1);  // the kernel split it; the module put it together
    }
  }
  // The chunk buffers went back to their pool.
  EXPECT_EQ(rt_->chunkBuffers->Idle(), rt_->chunkBuffers->Allocated());
}

TEST_F(DeviceTest, AChunkWriteIsExactlyItsLengthOrNothing) {
  const struct {
    const char* name;
    size_t have;  // bytes the download delivered for a 1,000-byte chunk
  } cases[] = {{"short", 999}, {"long", 1001}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run<objstore::WriteChunkOutputT, recalld::WriteChunkTaskT>(ChunkInput(0, 1000, 5000, c.have));
    EXPECT_EQ(out.Err.ErrCode, objstore::kErrShort);
    EXPECT_NE(out.Err.ErrStr.find(c.have < 1000 ? "smaller: " : "larger: "), std::string::npos) << out.Err.ErrStr;
  }
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(rt_->chunkBuffers->Idle(), rt_->chunkBuffers->Allocated());
}

TEST_F(DeviceTest, DeviceFailuresAreReported) {
  // The module refuses the write: a chunk write says 0x1000000a, the others the text.
  ASSERT_TRUE(kmod_.Control({{"op", "fault"}, {"kind", "writeError"}, {"errno", 28}, {"times", 2}})["ok"]);
  auto w = Run<objstore::WriteChunkOutputT, recalld::WriteChunkTaskT>(ChunkInput(0, 1000, 1000, 1000));
  EXPECT_EQ(w.Err.ErrCode, objstore::kErrChunkWrite);
  EXPECT_NE(w.Err.ErrStr.find("Error writing write chunk request response to file"), std::string::npos);
  auto r = Run<recalld::ReadResponseOutputT, recalld::ReadResponseTaskT>(recalld::ReadResponseInputT{Id(1), Id(2)});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.Error().find("Error writing file read response header to file"), std::string::npos);

  // No device at all.
  rt_->device = box_.Path("/dev/nothing");
  w = Run<objstore::WriteChunkOutputT, recalld::WriteChunkTaskT>(ChunkInput(0, 1000, 1000, 1000));
  EXPECT_EQ(w.Err.ErrCode, objstore::kErrContactingDevice);
  EXPECT_EQ(w.Err.ErrStr.rfind("Error opening device file: " + rt_->device + ", err: ", 0), 0u) << w.Err.ErrStr;
  auto f = Run<recalld::FileDownloadProcessedOutputT, recalld::FileDownloadProcessedTaskT>(
      recalld::FileDownloadProcessedInputT{Id(1), Id(2), 0, {}, objstore::ErrorT()});
  EXPECT_TRUE(f.Err);
}

TEST_F(DeviceTest, AnAlreadyDownloadedReplyWaitsWithoutAWorker) {
  auto one = pool::NewWorkerPool(1);
  one->Do("PriorityFileRecall");
  conc::TimerQueue timers;
  auto [rep4, rcv4] = conc::MakeOneShot<recalld::ChunkAlreadyDownloadedResponseOutputT>();
  const auto start = std::chrono::steady_clock::now();
  recalld::QueueAfter(
      timers, 600ms, one.get(),
      std::make_shared<recalld::ChunkAlreadyDownloadedResponseTaskT>(
          rt_->device, recalld::ChunkAlreadyDownloadedResponseInputT{Id(1), Id(2), 0, 8, 8, Id(3)}, std::move(rep4)));
  // Meanwhile the pool's only worker is free for other replies.
  auto [rep2, rcv2] = conc::MakeOneShot<recalld::ReadResponseOutputT>();
  ASSERT_FALSE(one->AddTask(std::make_shared<recalld::ReadResponseTaskT>(
      rt_->device, recalld::ReadResponseInputT{Id(1), Id(2)}, std::move(rep2))));
  ASSERT_TRUE(rcv2.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  ASSERT_TRUE(rcv4.WaitFor(30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["funid"], 2);
  EXPECT_EQ(replies[1]["funid"], 4);

  // A reply still waiting when the timer queue stops is dropped: its waiter hears of it.
  auto [rep, rcv] = conc::MakeOneShot<recalld::ChunkAlreadyDownloadedResponseOutputT>();
  recalld::QueueAfter(timers, 1h, one.get(),
                      std::make_shared<recalld::ChunkAlreadyDownloadedResponseTaskT>(
                          rt_->device, recalld::ChunkAlreadyDownloadedResponseInputT{}, std::move(rep)));
  timers.Stop();
  EXPECT_EQ(rcv.WaitFor(10s).status, conc::WaitStatus::kClosed);
  one->Stop();
}

// ---------------------------------------------------------------- reader

std::string Request(uint8_t tag, size_t extra) {
  std::string r(68 + extra, static_cast<char>(tag));
  r[0] = 1;
  for (int i = 1; i < 8; ++i) r[i] = 0;
  return r;
}

TEST_F(DeviceTest, TheReaderHandsOverWholeRequestsOneAtATime) {
  auto [reader, err] = recalld::RequestReader::Open(rt_);
  ASSERT_FALSE(err) << err.Error();
  auto requests = reader->Start();
  // A request delivered 100 bytes at a time is one request.
  ASSERT_TRUE(kmod_.Control({{"op", "set"}, {"split", 100}})["ok"]);
  const std::string a = Request(0xa1, 82), b = Request(0xb2, 5120 - 68), c = Request(0xc3, 0);
  for (const std::string& r : {a, b, c}) ASSERT_TRUE(kmod_.Control({{"op", "inject"}, {"hex", Hex(r)}})["ok"]);

  auto first = requests->ReceiveFor(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value->Len, 150);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.value->DataPtr.bytes().data()), first.value->Len), a);
  // The next request is read only once this one was taken.
  std::this_thread::sleep_for(200ms);
  auto log = kmod_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0]["taken"]);
  EXPECT_FALSE(log[2]["taken"]);
  // A request that fills the whole 5,120-byte buffer ends with its last byte.
  for (const std::string& want : {b, c}) {
    auto got = requests->ReceiveFor(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value->Len, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.value->DataPtr.bytes().data()), got.value->Len), want);
  }
  EXPECT_FALSE(requests->ReceiveFor(300ms)) << "no empty request after a full one";
  reader.reset();
  EXPECT_FALSE(exited_);
}

TEST_F(DeviceTest, AMissingDeviceEndsTheProcess) {
  rt_->device = box_.Path("/dev/nothing");
  auto [reader, err] = recalld::RequestReader::Open(rt_);
  EXPECT_FALSE(reader);
  EXPECT_EQ(err.Error(), "Error opening device file: " + rt_->device + ", Check if DOREDOR is loaded");
  EXPECT_FALSE(recalld::RequestReaderStart(rt_));
  EXPECT_EQ(exited_, 255);
}

// A failing select is logged and tried again while the device is there, and
// the reader goes on serving; once the device is gone the process ends with 1.
TEST_F(DeviceTest, AFailingSelectIsRetriedUntilTheDeviceIsGone) {
  std::atomic<int> failures{3};
  std::atomic<int> status{-1};
  rt_->exit = [&](int s) { status = s; };
  rt_->timings.selectRetryPause = 10ms;
  rt_->select = [&](int nfds, fd_set* rs, struct timeval* tv) {
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      errno = ENOMEM;
      return -1;
    }
    return ::select(nfds, rs, nullptr, nullptr, tv);
  };
  auto [reader, err] = recalld::RequestReader::Open(rt_);
  ASSERT_FALSE(err) << err.Error();
  auto requests = reader->Start();
  const std::string a = Request(0xa1, 10);
  ASSERT_TRUE(kmod_.Control({{"op", "inject"}, {"hex", Hex(a)}})["ok"]);
  auto got = requests->ReceiveFor(20s);
  ASSERT_TRUE(got) << "the reader gave up after a failed select";
  EXPECT_EQ(got.value->Len, static_cast<int>(a.size()));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(status.load(), -1);

  // The device goes away: the next failure ends the process.
  ASSERT_EQ(std::rename(rt_->device.c_str(), (rt_->device + ".gone").c_str()), 0);
  failures = 1 << 30;
  EXPECT_TRUE(agenttest::Eventually([&] { return status.load() != -1; }, 20s));
  EXPECT_EQ(status.load(), 1);
  reader.reset();
  ASSERT_EQ(std::rename((rt_->device + ".gone").c_str(), rt_->device.c_str()), 0);
}

}  // namespace
