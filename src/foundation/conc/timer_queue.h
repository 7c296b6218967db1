// TimerQueue: runs short steps at given times on one thread of its own, so a
// wait of seconds never occupies a worker or a lock.
//
//   conc::TimerQueue timers;
//   timers.After(std::chrono::seconds(3), [p, t] { (void)p->AddTask(t); });
//
// Steps run one after another in the order of their times (equal times in
// the order given); each must be quick (hand work to a pool, push an event).
// Stop ends the thread; steps still waiting are destroyed unrun, outside the
// queue's lock, so whatever they hold (a task, a reply slot) is released and
// its waiter learns of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/conc/status.h"

namespace conc {

class TimerQueue {
 public:
  TimerQueue() : thread_([this](std::stop_token st) { Run(st); }) {}
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;
  ~TimerQueue() { Stop(); }

  // Runs `fn` at `due` or soon after. False once the queue is stopped: `fn`
  // is then destroyed unrun before the call returns.
  bool At(Clock::time_point due, std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        steps_.emplace(Key{due, next_++}, std::move(fn));
        cv_.notify_one();
        return true;
      }
    }
    fn = nullptr;
    return false;
  }
  template <class Rep, class Period>
  bool After(std::chrono::duration<Rep, Period> d, std::function<void()> fn) {
    return At(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(fn));
  }

  // Ends the thread and drops the steps still waiting. Safe to call twice; not
  // from a step.
  void Stop() {
    std::multimap<Key, std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      dropped.swap(steps_);
      cv_.notify_all();
    }
    dropped.clear();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Steps waiting now.
  size_t Pending() const {
    std::lock_guard lk(mu_);
    return steps_.size();
  }

 private:
  struct Key {
    Clock::time_point due;
    uint64_t seq;
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };

  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested() && !stopped_) {
      if (steps_.empty()) {
        cv_.wait(lk, [&] { return stopped_ || !steps_.empty(); });
        continue;
      }
      auto first = steps_.begin();
      if (const Clock::time_point due = first->first.due; Clock::now() < due) {
        // A copy: the wait reads its time again after the lock is released,
        // when Stop may already have freed the step that held it.
        cv_.wait_until(lk, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      steps_.erase(first);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;                       // the thread waits for the next due time or a new step
  std::multimap<Key, std::function<void()>> steps_;  // guarded by mu_
  uint64_t next_ = 0;                                // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  std::jthread thread_;                              // last: started once the rest is built
};

}  // namespace conc
