// AddTask racing Stop and Abort: nothing crashes, nothing runs twice, nothing
// blocks for good, and every task submitted is accounted for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pool/worker_pool.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;

struct Tally {
  std::atomic<int> submitted{0}, accepted{0}, refused{0}, executed{0}, twice{0}, never_run{0};
};

class CountedTask : public task::Task {
 public:
  explicit CountedTask(Tally& t) : t_(t) {}
  ~CountedTask() override {
    if (!ran_.load()) ++t_.never_run;
  }
  void Execute() override {
    if (ran_.exchange(true)) ++t_.twice;
    ++t_.executed;
  }

 private:
  Tally& t_;
  std::atomic<bool> ran_{false};
};

// The number in the DATALOSS line, or 0 without one.
int DatalossCount(const pooltest::LogCapture& log) {
  int total = 0, lines = 0;
  for (const auto& l : log.Lines()) {
    int n = 0;
    char tail[64] = {};
    if (std::sscanf(l.msg.c_str(), "DATALOSS: %d tasks pending in the in-memory queue of %63[^\n]", &n, tail) == 2) {
      EXPECT_STREQ(tail, "Race. But, shutting down..");
      EXPECT_EQ(l.level, "error");
      total += n;
      ++lines;
    }
  }
  EXPECT_LE(lines, 1);
  return total;
}

struct Case {
  const char* name;
  const char* level;  // "debug" also runs every debug line and task log form
  int accepted_before_stop;
  bool stop, abort;
};

class PoolRace : public ::testing::TestWithParam<Case> {};

TEST_P(PoolRace, SixteenProducersAgainstTheStop) {
  const Case c = GetParam();
  pooltest::LogCapture log(c.level);
  Tally tally;
  constexpr int kProducers = 16;
  {
    pool::WorkerPool p(4);
    p.Do("Race");
    std::atomic<bool> go{false};
    std::vector<std::jthread> producers;
    for (int i = 0; i < kProducers; ++i) {
      producers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Until the pool has refused this producer a few times.
        for (int refused = 0; refused < 5;) {
          ++tally.submitted;
          if (p.AddTask(std::make_shared<CountedTask>(tally))) {
            ++tally.refused;
            ++refused;
          } else {
            ++tally.accepted;
          }
        }
      });
    }
    go = true;
    // Stop while the producers are in full flow.
    ASSERT_TRUE(pooltest::Eventually([&] { return tally.accepted.load() >= c.accepted_before_stop; }));
    std::vector<std::jthread> stoppers;
    if (c.stop) stoppers.emplace_back([&] { p.Stop(); });
    if (c.abort) stoppers.emplace_back([&] { p.Abort(); });
    if (c.stop) stoppers.emplace_back([&] { p.Stop(); });
    stoppers.clear();    // joins: no stop may hang
    producers.clear();   // joins: no AddTask may hang
    EXPECT_EQ(p.GetPendingTaskCount(), 0);
  }
  const int dropped = tally.never_run - tally.refused;
  EXPECT_EQ(tally.accepted + tally.refused, tally.submitted);
  EXPECT_EQ(tally.twice, 0);
  EXPECT_EQ(tally.accepted, tally.executed + dropped);
  EXPECT_GE(dropped, 0);
  if (!c.abort) {
    EXPECT_EQ(DatalossCount(log), dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, PoolRace,
                         ::testing::Values(Case{"stop", "error", 20000, true, false},
                                           Case{"abort", "error", 20000, false, true},
                                           Case{"stop_and_abort", "error", 20000, true, true},
                                           Case{"stop_debug_lines", "debug", 1000, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
