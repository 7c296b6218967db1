// The database client's connection pool and the watchdog that cuts a call
// at its deadline, with a stand-in dialer: limits, reuse, waiting, and
// many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/datastore/backend.h"

namespace {

using namespace std::chrono_literals;
using quarnutil::Clock;
using quarnutil::Connection;
using quarnutil::Pool;
using quarnutil::Watchdog;

// Ties the counter to object lifetime, so `live` tells how many connections exist at the moment,
// idle or in use. The counter must outlive every connection; the tests declare it before the pool.
struct Counted : Connection {
  explicit Counted(std::atomic<int>& live) : live_(live) { ++live_; }
  ~Counted() override { --live_; }
  std::atomic<int>& live_;
};

// `dials` only grows, which tells reuse from a fresh dial. This dialer ignores the deadline and
// never fails.
Pool::Dial Dialer(std::atomic<int>& live, std::atomic<int>& dials) {
  return [&](quarnutil::Deadline) -> std::pair<std::unique_ptr<Connection>, errs::error> {
    ++dials;
    return {std::make_unique<Counted>(live), nullptr};
  };
}

TEST(Watchdog, CancelRunsOnlyWhenTheDeadlinePassesFirst) {
  Watchdog w;
  std::atomic<int> cancels{0};
  // Far enough away that the wait below, capped at 5 s, ends before this entry is due.
  const auto early = w.Arm(Clock::now() + 10s, [&] { ++cancels; });
  const auto late = w.Arm(Clock::now() + 20ms, [&] { ++cancels; });
  // An entry armed after a far one still fires on time.
  const auto start = Clock::now();
  while (cancels.load() == 0 && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  // Disarm returns true when the cancel has run and false when it was withdrawn in time.
  EXPECT_TRUE(w.Disarm(late));
  EXPECT_FALSE(w.Disarm(early));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_FALSE(w.Disarm(early));  // forgotten
}

TEST(Watchdog, DisarmWaitsForACancelInProgress) {
  Watchdog w;
  std::atomic<bool> in_cancel{false}, finished{false};
  // The deadline is already due, so the cancel starts at once. Disarm is then called during its 50
  // ms sleep, and `finished` can be true afterwards only if Disarm blocked until the callback
  // returned.
  const auto t = w.Arm(Clock::now(), [&] {
    in_cancel = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!in_cancel) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(w.Disarm(t));
  EXPECT_TRUE(finished.load());
}

TEST(Pool, ReusesIdleConnectionsAndDropsBrokenAndOldOnes) {
  std::atomic<int> live{0}, dials{0};
  // At most 3 connections open, 1 kept idle, each with a lifetime of 300 s.
  Pool pool(3, 1, std::chrono::seconds(300), Dialer(live, dials));
  auto [a, e1] = pool.Acquire(std::nullopt);
  ASSERT_FALSE(e1);
  Connection* first = a.get();
  pool.Release(std::move(a));
  auto [b, e2] = pool.Acquire(std::nullopt);
  EXPECT_EQ(b.get(), first);  // idle one reused
  EXPECT_EQ(dials.load(), 1);
  b->broken = true;
  pool.Release(std::move(b));
  EXPECT_EQ(live.load(), 0);  // a broken one is closed
  auto [c, e3] = pool.Acquire(std::nullopt);
  // `c` is still held, so this needs a second connection; when both come back, one exceeds the
  // idle limit and is closed.
  auto [d, e4] = pool.Acquire(std::nullopt);
  pool.Release(std::move(c));
  pool.Release(std::move(d));
  EXPECT_EQ(live.load(), 1);  // one idle kept
  auto [o, e5] = pool.Acquire(std::nullopt);
  // Backdating by 301 s replaces a real wait. The age is checked on release, as `live` drops to 0
  // right after it.
  o->born = Clock::now() - std::chrono::seconds(301);
  pool.Release(std::move(o));
  EXPECT_EQ(live.load(), 0);  // older than its lifetime
  pool.Close();
  auto [x, e6] = pool.Acquire(std::nullopt);
  ASSERT_TRUE(e6);
  EXPECT_EQ(e6.Error(), "sql: database is closed");
}

TEST(Pool, AFullPoolWaitsUntilTheDeadline) {
  std::atomic<int> live{0}, dials{0};
  Pool pool(1, 1, std::chrono::seconds(300), Dialer(live, dials));
  auto [a, e1] = pool.Acquire(std::nullopt);
  // `a` holds the only slot, so this waits its 30 ms and fails.
  auto [b, e2] = pool.Acquire(Clock::now() + 30ms);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.Error(), quarnutil::kErrDeadline);
  std::jthread giver([&] {
    std::this_thread::sleep_for(20ms);
    pool.Release(std::move(a));
  });
  auto [c, e3] = pool.Acquire(Clock::now() + 10s);
  EXPECT_FALSE(e3);
  giver.join();
  pool.Release(std::move(c));
}

TEST(Pool, ManyThreadsNeverExceedTheLimit) {
  std::atomic<int> live{0}, dials{0}, peak{0}, in_use{0};
  Pool pool(4, 2, std::chrono::seconds(300), Dialer(live, dials));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto [c, err] = pool.Acquire(std::nullopt);
        ASSERT_FALSE(err);
        const int now = ++in_use;
        int p = peak.load();
        // Raises `peak` to `now` unless another thread has already stored as much. A failed
        // exchange reloads p, so the loop ends once p >= now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // True for i = 0, 17, ..., 187, so each thread breaks 12 connections and the pool must
        // keep dialing replacements.
        if (i % 17 == 0) c->broken = true;
        // Must come before Release: once the connection is back, another thread could count it too
        // and push the peak to 5.
        --in_use;
        pool.Release(std::move(c));
      }
    });
  }
  // Destroying the jthreads joins them, so the counts below are final.
  threads.clear();
  EXPECT_LE(peak.load(), 4);
  EXPECT_LE(live.load(), 2);
  pool.Close();
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
