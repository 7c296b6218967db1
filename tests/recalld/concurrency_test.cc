// Recalls at the same time: two programs reading one stub, and twenty stubs
// read at once, through the kernel module stand-in (also run under
// ThreadSanitizer).
#include "daemon_harness.h"

namespace recalldtest {
namespace {

constexpr size_t kMiB = 1 << 20;

class ConcurrentRecallTest : public DaemonTest {
 protected:
  const char* LogLevel() const override { return "info"; }
};

TEST_F(ConcurrentRecallTest, TwoProgramsReadingOneStub) {
  StartDaemon();
  // 10,000,000 bytes in 1024 KiB chunks make ten chunks: nine full ones and a last one of 562,816
  // bytes.
  Made m = MakeStub("shared", 10000000, 1024);
  CatResult a, b;
  std::thread ta([&] { a = Cat(m.stub); });
  std::thread tb([&] { b = Cat(m.stub); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.sha, m.sha);
  EXPECT_EQ(b.sha, m.sha);
  // The readers finishing does not say that the stub mark is gone, so its removal is polled for.
  EXPECT_TRUE(agenttest::Eventually([&] { return !IsStub(m.stub); }));
}

TEST_F(ConcurrentRecallTest, TwentyStubsAtOnce) {
  StartDaemon();
  std::vector<Made> made;
  // Sizes cycle through 1, 2 and 3 MiB plus i bytes. With 512 KiB chunks, i = 0 fills exactly two
  // chunks, while i = 1 needs five, the last holding one byte.
  for (int i = 0; i < 20; ++i) made.push_back(MakeStub("many" + std::to_string(i), (1 + i % 3) * kMiB + i, 512));
  std::vector<CatResult> results(made.size());
  std::vector<std::thread> readers;
  // results already has its full size, so each thread writes its own element without moving the
  // others.
  for (size_t i = 0; i < made.size(); ++i) readers.emplace_back([&, i] { results[i] = Cat(made[i].stub); });
  for (auto& t : readers) t.join();
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(results[i].sha, made[i].sha);
    EXPECT_TRUE(agenttest::Eventually([&] { return !IsStub(made[i].stub); }));
  }
  EXPECT_TRUE(agenttest::Eventually([&] { return proc_->RunningCoordinators() == 0; }));
}

}  // namespace
}  // namespace recalldtest
