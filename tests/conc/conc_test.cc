/*
 * Tests the thread primitives for hand-off, blocking, closing, timeouts, stop requests and value
 * lifetime. A typical test starts jthreads that block, changes the state from the main thread, and
 * checks results once the threads are joined or a polled condition holds. Inner blocks matter:
 * leaving one joins its jthreads, which makes plain variables they wrote readable. Short sleeps
 * give a thread time to reach its blocking call; they do not prove that it got there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/conc/bounded_queue.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/oneshot.h"
#include "foundation/conc/scope_guard.h"
#include "foundation/conc/wait_group.h"

namespace {

using namespace std::chrono_literals;
using conc::WaitStatus;

// Polls `pred` until it holds or 10 s pass.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts its live instances, to see when a value is dropped.
struct Tracked {
  static inline std::atomic<int> live{0};
  int v = 0;
  explicit Tracked(int x) : v(x) { ++live; }
  // A moved-from object still counts until it is destroyed, so live returns to 0 only when each
  // temporary and each stored value is gone. Declaring the move operations also rules out copies.
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
};

// ---- Channel ---------------------------------------------------------------

TEST(Channel, UnbufferedSendCompletesOnlyWhenReceived) {
  conc::Channel<int> ch;
  std::atomic<bool> sent{false};
  // Declared after ch and sent, so it is joined before the objects it refers to are destroyed.
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent) << "a hand-off must wait for its receiver";
  EXPECT_EQ(ch.Receive(), 7);
  // The flag is set after Send returns, which may be slightly later than Receive here, hence the
  // polling.
  EXPECT_TRUE(Eventually([&] { return sent.load(); }));
}

TEST(Channel, UnbufferedKeepsSendersInArrivalOrder) {
  conc::Channel<int> ch;
  std::vector<std::jthread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&ch, i] { ch.Send(i); });
    // The next sender starts only once this one is waiting.
    ASSERT_TRUE(Eventually([&] { return ch.WaitingSenders() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(ch.Receive(), 0);
  EXPECT_EQ(ch.WaitingSenders(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);  // a waiting sender can be taken without blocking
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.WaitingSenders(), 0u);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  conc::Channel<int> buffered(2);
  EXPECT_TRUE(buffered.Send(1));
  EXPECT_EQ(buffered.WaitingSenders(), 0u) << "a buffered send does not wait";
}

// Runs once as a hand-off channel and once with a buffer of one. In the second case the buffer is
// filled first, as otherwise one of the senders would succeed instead of blocking.
TEST(Channel, CloseWakesEveryWaiter) {
  for (std::size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    conc::Channel<int> full(cap);  // senders block here
    conc::Channel<int> empty(cap); // receivers block here
    if (cap) {
      ASSERT_TRUE(full.Send(0));
    }
    std::atomic<int> failed_sends{0}, empty_receives{0};
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&] { failed_sends += !full.Send(1); });
        ts.emplace_back([&] { empty_receives += !empty.Receive().has_value(); });
      }
      // Sends and receives that begin after Close fail too, so the counts of four hold even if a
      // thread starts late.
      std::this_thread::sleep_for(50ms);
      full.Close();
      empty.Close();
    }
    EXPECT_EQ(failed_sends, 4);
    EXPECT_EQ(empty_receives, 4);
    EXPECT_FALSE(full.Send(2)) << "send after close";
    if (cap) {
      EXPECT_EQ(full.Receive(), 0) << "a closed buffer still drains";
    }
    EXPECT_EQ(full.Receive(), std::nullopt);
    // Closed is reported in preference to a timeout, as there is nothing left to wait for.
    EXPECT_EQ(full.ReceiveFor(1s).status, WaitStatus::kClosed);
  }
}

TEST(Channel, WithdrawnHandOffDropsItsValue) {
  Tracked::live = 0;
  conc::Channel<Tracked> ch;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(Tracked(5))); });
  std::this_thread::sleep_for(30ms);
  ch.Close();
  // An explicit join is needed because the jthread's own join would come at the end of the test,
  // after the count is checked.
  sender.join();
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Channel, TimeoutAndStopEndWaits) {
  conc::Channel<int> ch;
  auto r = ch.ReceiveFor(20ms);
  EXPECT_EQ(r.status, WaitStatus::kTimeout);
  EXPECT_FALSE(r.value);

  std::stop_source stop;
  // Both results start at the opposite of what is expected, so a thread that failed to store its
  // outcome would be noticed.
  WaitStatus recv_status = WaitStatus::kOk;
  bool send_ok = true;
  {
    // The one-hour deadline leaves the stop request as the practical way for this wait to end, and
    // one stop source ends both threads.
    std::jthread receiver([&] { recv_status = ch.ReceiveUntil(conc::Clock::now() + 1h, stop.get_token()).status; });
    std::jthread sender([&] {
      // No other thread can reach this channel, so the send cannot find a receiver.
      conc::Channel<int> other;
      send_ok = other.Send(1, stop.get_token());
    });
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  }
  EXPECT_EQ(recv_status, WaitStatus::kStopped);
  EXPECT_FALSE(send_ok);
}

TEST(Channel, ManySendersManyReceiversDeliverEachValueOnce) {
  for (std::size_t cap : {0u, 8u}) {
    SCOPED_TRACE(cap);
    conc::Channel<int> ch(cap);
    constexpr int kSenders = 4, kPer = 2000;
    std::vector<std::vector<int>> got(4);
    {
      std::vector<std::jthread> receivers;
      // got has its final size before the threads start, and each receiver appends to its own
      // vector, so no lock is needed.
      for (auto& g : got) {
        receivers.emplace_back([&ch, &g] {
          while (auto v = ch.Receive()) g.push_back(*v);
        });
      }
      {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&ch, s] {
            for (int i = 0; i < kPer; ++i) ch.Send(s * kPer + i);
          });
        }
      }
      // The senders were joined by the block above, so no send can be cut off. Closing then ends
      // the receivers' loops once the channel is drained, and the outer block joins them.
      ch.Close();
    }
    std::multiset<int> all;
    for (auto& g : got) all.insert(g.begin(), g.end());
    ASSERT_EQ(all.size(), std::size_t{kSenders * kPer});
    int expect = 0;
    // Sender s sends s * 2000 to s * 2000 + 1999, so together they cover 0 to 7999. The multiset
    // is sorted and keeps duplicates: a doubled 5 would show up where 6 is expected.
    for (int v : all) EXPECT_EQ(v, expect++);
  }
}

// ---- BoundedQueue ----------------------------------------------------------

TEST(BoundedQueue, PushWaitsWhileFull) {
  conc::BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  int three = 3;
  // TryPush takes an rvalue, so a named variable is moved in; a full queue is reported at once
  // instead of waiting.
  EXPECT_EQ(q.TryPush(std::move(three)), WaitStatus::kFull);
  std::atomic<bool> pushed{false};
  std::jthread producer([&] {
    EXPECT_TRUE(q.Push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed) << "the third push must wait for a free slot";
  // The blocked push is not counted in the length.
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_TRUE(Eventually([&] { return pushed.load(); }));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueue, CloseFailsPushersAndDrainsForPoppers) {
  conc::BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> push_result{true};
  std::jthread producer([&] { push_result = q.Push(2); });
  std::this_thread::sleep_for(30ms);
  q.Close();
  producer.join();
  EXPECT_FALSE(push_result);
  int four = 4;
  // The queue is both full and closed at this point, and closed takes precedence.
  EXPECT_EQ(q.TryPush(std::move(four)), WaitStatus::kClosed);
  EXPECT_EQ(four, 4) << "a refused TryPush leaves the value";
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopFor(1s).status, WaitStatus::kClosed);
}

TEST(BoundedQueue, PopForTimesOutAndStopEndsPush) {
  conc::BoundedQueue<int> q(1);
  EXPECT_EQ(q.PopFor(10ms).status, WaitStatus::kTimeout);
  ASSERT_TRUE(q.Push(1));
  std::stop_source stop;
  bool pushed = true;
  {
    std::jthread producer([&] { pushed = q.Push(2, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  }
  EXPECT_FALSE(pushed);
  // The stopped push must leave nothing behind, so just the first item remains.
  EXPECT_EQ(q.Len(), 1u);
}

// Unlike a Channel, where capacity 0 means a direct hand-off, the queue raises 0 to 1.
TEST(BoundedQueue, ZeroCapacityMeansOneSlot) {
  conc::BoundedQueue<int> q(0);
  EXPECT_EQ(q.Cap(), 1u);
  int a = 1, b = 2;
  EXPECT_EQ(q.TryPush(std::move(a)), WaitStatus::kOk);
  EXPECT_EQ(q.TryPush(std::move(b)), WaitStatus::kFull);
}

// ---- WaitGroup -------------------------------------------------------------

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  conc::WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> done{0};
  wg.Add(3);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      // Counted before Done, so that once Wait returns the increments of the three threads are
      // visible.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  // The group can be used again after reaching zero. WaitFor returns false when time runs out with
  // work outstanding, and true when the counter is zero, even with no time allowed.
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(WaitGroupDeathTest, NegativeCounterEndsTheProcess) {
  // The child runs this binary afresh ("threadsafe"), so no thread of this
  // process is forked along, under ThreadSanitizer too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern matched against the child's standard error, so dying with some
  // other message fails the test.
  EXPECT_DEATH(
      {
        conc::WaitGroup wg;
        wg.Done();
      },
      "negative counter");
}

// ---- OneShot ---------------------------------------------------------------

TEST(OneShot, SenderNeverBlocksAndSendsOnce) {
  auto [tx, rx] = conc::MakeOneShot<int>();
  EXPECT_TRUE(tx.Send(1));   // nobody waits yet: stored
  EXPECT_FALSE(tx.Send(2));  // one reply only
  EXPECT_EQ(rx.Wait(), 1);
  EXPECT_EQ(rx.WaitFor(1s).status, WaitStatus::kClosed) << "taken already";
}

TEST(OneShot, WaiterWakesEmptyWhenSenderDropped) {
  auto [tx, rx] = conc::MakeOneShot<int>();
  // The sender moves to the heap so the thread can destroy it at a chosen moment. The moved-from
  // tx stays in scope and must not keep the pair open.
  auto holder = std::make_unique<conc::OneShotSender<int>>(std::move(tx));
  std::jthread dropper([&] {
    std::this_thread::sleep_for(30ms);
    holder.reset();  // e.g. the pool dropped the task that carried it
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = rx.WaitFor(1h);
  EXPECT_EQ(r.status, WaitStatus::kClosed);
  EXPECT_FALSE(r.value);
  // With a one-hour limit, returning within 10 s shows that the drop woke the waiter and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A timed-out wait does not give up the receiver: a later Send still succeeds and a second wait
// collects the value.
TEST(OneShot, TimeoutThenLateReplyIsStillCollected) {
  auto [tx, rx] = conc::MakeOneShot<std::string>();
  EXPECT_EQ(rx.WaitFor(5ms).status, WaitStatus::kTimeout);
  EXPECT_TRUE(tx.Send("late"));
  auto r = rx.WaitFor(1s);
  ASSERT_EQ(r.status, WaitStatus::kOk);
  EXPECT_EQ(*r.value, "late");
}

TEST(OneShot, ReplyAfterWaiterGoneIsDropped) {
  Tracked::live = 0;
  auto [tx, rx] = conc::MakeOneShot<Tracked>();
  { auto gone = std::move(rx); }
  // Send reports false when the receiver is gone, and the value passed in is destroyed along with
  // its temporary.
  EXPECT_FALSE(tx.Send(Tracked(1)));
  EXPECT_EQ(Tracked::live, 0);

  // A reply stored before the waiter went away is freed with the waiter.
  auto [tx2, rx2] = conc::MakeOneShot<Tracked>();
  EXPECT_TRUE(tx2.Send(Tracked(2)));
  // The temporary is already destroyed here, so the one live instance is the stored reply.
  EXPECT_EQ(Tracked::live, 1);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(OneShot, ReplyCrossesThreads) {
  // Repetition varies whether the send or the wait comes first. The sender may also be destroyed
  // right after sending, and the stored reply has to survive that.
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = conc::MakeOneShot<int>();
    std::jthread t([s = std::move(tx), i]() mutable { s.Send(i); });
    EXPECT_EQ(rx.Wait(), i);
  }
}

// ---- ScopeGuard ------------------------------------------------------------

TEST(ScopeGuard, RunsOnEveryExitUnlessDismissed) {
  int runs = 0;
  { conc::ScopeGuard g([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    conc::ScopeGuard g([&] { ++runs; });
    // The guard runs during unwinding, before the handler is entered, which brings the count from
    // 1 to 2.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    conc::ScopeGuard g([&] { ++runs; });
    // A dismissed guard does nothing when its scope ends, so the count stays at 2.
    g.Dismiss();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
