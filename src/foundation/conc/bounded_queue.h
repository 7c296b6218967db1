// BoundedQueue: a first-in first-out queue with a fixed number of slots for any
// number of producers and consumers (the job, file and other slot queues).
//
//   conc::BoundedQueue<Job> q(10000);
//   q.Push(job);                      // waits while all slots are taken
//   while (auto j = q.Pop()) Run(*j); // ends once closed and drained
//   q.Close();                        // wakes every waiter
//
// Push waits while the queue is full, Pop while it is empty. After Close every
// push fails and pops drain what is left, then report the close. Every blocking
// call also ends when the caller's stop token fires. Wake-ups are signalled
// while the lock is held, so a consumer may destroy the queue as soon as it has
// taken the last item it expects.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "foundation/conc/status.h"

namespace conc {

template <class T>
class Channel;

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : cap_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `v`, waiting for a free slot. False when the queue is (or gets)
  // closed or `st` fires first; `v` is then dropped.
  bool Push(T v, std::stop_token st = {}) {
    std::unique_lock lk(mu_);
    if (detail::Wait(not_full_, lk, st, std::nullopt, [&] { return closed_ || items_.size() < cap_; }) !=
            WaitStatus::kOk ||
        closed_) {
      return false;
    }
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Appends `v` only when a slot is free now: kOk (then `v` is moved from),
  // kFull or kClosed (then `v` is left as it was).
  WaitStatus TryPush(T&& v) {
    std::lock_guard lk(mu_);
    if (closed_) return WaitStatus::kClosed;
    if (items_.size() >= cap_) return WaitStatus::kFull;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return WaitStatus::kOk;
  }

  // Takes the oldest item, waiting for one. Empty when the queue is closed and
  // drained, or when `st` fires first.
  std::optional<T> Pop(std::stop_token st = {}) { return PopImpl(st, std::nullopt).value; }

  // Takes the oldest item, waiting at most until `deadline`: kOk, kClosed
  // (closed and drained), kTimeout or kStopped.
  Received<T> PopUntil(Clock::time_point deadline, std::stop_token st = {}) { return PopImpl(st, deadline); }
  template <class Rep, class Period>
  Received<T> PopFor(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    return PopImpl(st, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Takes the oldest item if there is one now.
  std::optional<T> TryPop() {
    std::optional<T> v;
    std::lock_guard lk(mu_);
    if (items_.empty()) return v;
    v.emplace(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // Refuses further pushes and wakes every waiting producer and consumer. Items
  // already queued stay and can still be popped. Closing twice is harmless.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  friend class Channel<T>;

  Received<T> PopImpl(const std::stop_token& st, const std::optional<Clock::time_point>& deadline) {
    Received<T> r;
    std::unique_lock lk(mu_);
    r.status = detail::Wait(not_empty_, lk, st, deadline, [&] { return closed_ || !items_.empty(); });
    if (r.status != WaitStatus::kOk) return r;
    if (items_.empty()) {
      r.status = WaitStatus::kClosed;
      return r;
    }
    r.value.emplace(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return r;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // consumers wait here for an item or the close
  std::condition_variable_any not_full_;   // producers wait here for a slot or the close
  std::deque<T> items_;                    // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace conc
