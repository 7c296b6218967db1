// Chunk buffers in flight stay within the bound while writes are held up.
// Its own binary: the bound and the buffer pool are process-wide.
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "recall_fixture.h"

namespace recalltest {
namespace {

class BoundTest : public RecallTest {
 protected:
  BoundTest() {
    setenv("ENV_RECALL_DL_CHUNK_ROUTINES", "6", 1);
    setenv("ENV_RECALL_WRITE_ROUTINES", "1", 1);
  }
  ~BoundTest() override {
    unsetenv("ENV_RECALL_DL_CHUNK_ROUTINES");
    unsetenv("ENV_RECALL_WRITE_ROUTINES");
  }
};

// Holds a pool's worker until released.
class Blocker : public task::Task {
 public:
  explicit Blocker(std::shared_ptr<std::latch> l) : l_(std::move(l)) {}
  void Execute() override { l_->wait(); }

 private:
  std::shared_ptr<std::latch> l_;
};

TEST_F(BoundTest, DownloadsWaitForBuffersWhileWritesAreHeld) {
  const int bound = engine::RecallBufferBound();
  ASSERT_EQ(bound, 6 + 1 + engine::kBufferMargin);
  const Stub s = MakeStub("big", {40 * 65536 + 17, 65536, 50});

  auto release = std::make_shared<std::latch>(1);
  ASSERT_FALSE(engine::RecallChunkWritePool()->AddTask(std::make_shared<Blocker>(release)));
  auto result = std::async(std::launch::async, [&] { return Recall(s); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((engine::RecallBuffersInFlight() < bound ||
          LogOf("/api/v1/objects/download_chunk").size() < static_cast<size_t>(bound)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No further download starts while every buffer waits for a write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(engine::RecallBuffersInFlight(), bound);
  EXPECT_EQ(LogOf("/api/v1/objects/download_chunk").size(), static_cast<size_t>(bound));
  EXPECT_LE(engine::ChunkBufferPool()->Allocated(), static_cast<size_t>(bound));

  release->count_down();
  ASSERT_EQ(result.get(), "");
  EXPECT_EQ(Sha256(ReadAll(s.target).value_or("")), Sha256(s.data));
  EXPECT_LE(engine::RecallBuffersPeak(), bound);
  EXPECT_LE(engine::ChunkBufferPool()->Allocated(), static_cast<size_t>(bound));
  EXPECT_EQ(engine::RecallBuffersInFlight(), 0);
}

}  // namespace
}  // namespace recalltest
