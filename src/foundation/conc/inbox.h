// Inbox: the one unbounded event queue of a task that waits on many sources
// (a coordinator that hears from every task it started).
//
//   auto inbox = std::make_shared<conc::Inbox<Event>>();
//   pool.AddTask(pool::Forward<Out>(task, std::move(result),
//                                   [inbox](std::optional<Out> o) { inbox->Push(Event{...}); }));
//   while (auto ev = inbox->PopUntil(nextTick)) Handle(*ev);
//
// Push never blocks, so a worker with a late reply is never held by its
// receiver; events nobody takes any more are dropped with the inbox.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/conc/status.h"

namespace conc {

template <class T>
class Inbox {
 public:
  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Appends `v`; never waits.
  void Push(T v) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(v));
    cv_.notify_one();  // under the lock: the receiver may drop the inbox once it has the value
  }

  // Takes the oldest event, waiting at most until `deadline`; empty on time-out.
  std::optional<T> PopUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty(); })) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    return v;
  }

  // Takes the oldest event if there is one now.
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    return v;
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;  // the receiver waits here for an event
  std::deque<T> q_;             // guarded by mu_
};

}  // namespace conc
