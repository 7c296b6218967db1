// The recall pools: sizes from the environment, work while they run, refusal
// after the stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "engine/recallpools/recallpools.h"
#include "foundation/pool/task.h"
#include "util.h"

namespace {

class CountTask : public task::Task {
 public:
  explicit CountTask(std::atomic<int>* n) : n_(n) {}
  void Execute() override { n_->fetch_add(1); }

 private:
  std::atomic<int>* n_;
};

// Sets or clears one environment variable for the life of the object.
class EnvValue {
 public:
  EnvValue(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvValue() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(RecallPools, SizesFromTheEnvironment) {
  struct Case {
    const char* download;
    const char* write;
    int wantDownload, wantWrite;
  } cases[] = {
      {nullptr, nullptr, 20, 20},  // defaults
      {"", "", 20, 20},            // empty counts as unset
      {"7", "3", 7, 3},
      {"abc", "12x", 20, 20},      // not a decimal number
      {"0", "-4", 20, 20},         // no pool runs with fewer than one worker
      {"99999999999999999999", " 5", 20, 20},
  };
  for (const auto& c : cases) {
    EnvValue dl("ENV_RECALL_DL_CHUNK_ROUTINES", c.download);
    EnvValue wr("ENV_RECALL_WRITE_ROUTINES", c.write);
    EnvValue cl("ENV_CHUNKLIST_ROUTINES", c.download);
    engine::InitRecallDispatcher();
    EXPECT_EQ(engine::RecallDownloadWorkers(), c.wantDownload) << (c.download ? c.download : "unset");
    EXPECT_EQ(engine::RecallWriteWorkers(), c.wantWrite) << (c.write ? c.write : "unset");
    engine::StopRecallDispatcher();
  }
}

TEST(RecallPools, RunWorkUntilStoppedThenRefuse) {
  engine::InitRecallDispatcher();
  pool::WorkerPool* pools[] = {engine::RecallGetChunkListPool(), engine::RecallChunkDownloadPool(),
                               engine::RecallChunkWritePool()};
  std::atomic<int> done{0};
  for (auto* p : pools) {
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(p->AddTask(std::make_shared<CountTask>(&done)));
  }
  EXPECT_TRUE(agenttest::Eventually([&] { return done.load() == 150; }));

  engine::InitRecallDispatcher();  // running: nothing changes
  EXPECT_EQ(engine::RecallChunkDownloadPool(), pools[1]);

  engine::StopRecallDispatcher();
  // The pools handed out stay valid and refuse work.
  for (auto* p : pools) EXPECT_TRUE(p->AddTask(std::make_shared<CountTask>(&done)));
  EXPECT_EQ(engine::RecallChunkWritePool(), pools[2]);
  engine::StopRecallDispatcher();  // a second stop does nothing

  // A new start brings new pools.
  engine::InitRecallDispatcher();
  ASSERT_NE(engine::RecallChunkWritePool(), nullptr);
  EXPECT_FALSE(engine::RecallChunkWritePool()->AddTask(std::make_shared<CountTask>(&done)));
  engine::StopRecallDispatcher();
}

}  // namespace
