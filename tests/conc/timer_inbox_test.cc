// The timer queue, the inbox and the forwarding task: what a coordinator
// relies on to hear from every task it starts without ever holding a worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/conc/inbox.h"
#include "foundation/conc/oneshot.h"
#include "foundation/conc/timer_queue.h"
#include "foundation/pool/forward.h"
#include "foundation/pool/worker_pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimerQueue, StepsRunInTheOrderOfTheirTimesNotBefore) {
  conc::TimerQueue timers;
  std::mutex mu;
  std::vector<int> order;
  const auto start = Clock::now();
  std::vector<Clock::duration> when(3);
  auto add = [&](int id, std::chrono::milliseconds d) {
    timers.After(d, [&, id] {
      std::lock_guard lk(mu);
      when[static_cast<size_t>(id)] = Clock::now() - start;
      order.push_back(id);
    });
  };
  add(0, 300ms);
  add(1, 100ms);
  add(2, 100ms);  // the same time: in the order given
  conc::Inbox<int> done;
  timers.After(400ms, [&] { done.Push(1); });
  ASSERT_TRUE(done.PopUntil(Clock::now() + 10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  EXPECT_GE(when[0], 300ms);
  EXPECT_GE(when[1], 100ms);
}

TEST(TimerQueue, StopDropsWaitingStepsAndRefusesNewOnes) {
  conc::TimerQueue timers;
  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(timers.After(1h, [held, &ran] { ran = true; }));
  EXPECT_EQ(timers.Pending(), 1u);
  EXPECT_EQ(held.use_count(), 2);
  // Let the queue's thread wait for the step's time: Stop frees the step
  // while that wait is under way.
  std::this_thread::sleep_for(50ms);
  timers.Stop();
  EXPECT_EQ(held.use_count(), 1);  // the step and what it held are gone
  EXPECT_FALSE(timers.After(1ms, [held] {}));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

struct Reply {
  int value = 0;
};

class Answer final : public task::Task {
 public:
  Answer(int v, conc::OneShotSender<Reply> rep, bool send = true) : v_(v), rep_(std::move(rep)), send_(send) {}
  void Execute() override {
    if (send_) rep_.Send(Reply{v_});
  }

 private:
  int v_;
  conc::OneShotSender<Reply> rep_;
  bool send_;
};

TEST(Forward, EveryTaskReportsOnceWhetherItRanOrWasDropped) {
  auto inbox = std::make_shared<conc::Inbox<int>>();  // the value, -1 for none
  auto forward = [&](int v, bool send) {
    auto [rep, rcv] = conc::MakeOneShot<Reply>();
    return pool::ForwardTo(std::make_shared<Answer>(v, std::move(rep), send), std::move(rcv), inbox,
                           [](std::optional<Reply> r) { return r ? r->value : -1; });
  };
  auto p = pool::NewWorkerPool(1);
  p->Do("Forward");
  pool::Submit(p.get(), forward(1, true));
  pool::Submit(p.get(), forward(2, false));  // ran, sent nothing
  pool::Submit(nullptr, forward(3, true));   // no pool: dropped at once
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto v = inbox->PopUntil(Clock::now() + 10s);
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{-1, -1, 1}));
  p->Stop();
  pool::Submit(p.get(), forward(4, true));  // refused by a stopped pool
  EXPECT_EQ(inbox->PopUntil(Clock::now() + 10s), -1);
  EXPECT_FALSE(inbox->TryPop());
}

}  // namespace
