// OneShot: a reply slot for exactly one value, from a task to the one who
// waits for its result.
//
//   auto [reply, result] = conc::MakeOneShot<Output>();
//   pool.AddTask(std::make_shared<MyTask>(input, std::move(reply)));
//   auto r = result.WaitFor(std::chrono::seconds(110));
//
// The sender never blocks: the slot holds the one value until it is taken. A
// reply sent after the waiter has gone (its receiver destroyed) is dropped at
// once. When the sender is destroyed without sending (say the pool dropped
// the task that carried it), the waiter wakes with no value (kClosed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/conc/status.h"

namespace conc {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;    // the receiver waits here for the value or the sender's end
  std::optional<T> value;        // guarded by mu: sent and not yet taken
  bool sent = false;             // guarded by mu
  bool sender_gone = false;      // guarded by mu
  bool receiver_gone = false;    // guarded by mu
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;  // not connected: Send drops its value
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { Release(); }

  // Stores the reply and wakes the waiter; never blocks. False when a reply was
  // already sent or the waiter has gone: `v` is then dropped.
  bool Send(T v) {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    if (s_->sent || s_->receiver_gone) return false;
    s_->sent = true;
    s_->value.emplace(std::move(v));
    s_->cv.notify_all();
    return true;
  }

 private:
  void Release() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_gone = true;
      s_->cv.notify_all();
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      Release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { Release(); }

  // Waits for the reply and takes it. Empty when the sender went away without
  // one (or the reply was taken before).
  std::optional<T> Wait() { return Take(std::nullopt).value; }

  // Waits at most until `deadline`: kOk with the reply, kClosed when the sender
  // went away without one, kTimeout. After a timeout a later wait can still
  // collect a reply that arrives meanwhile.
  Received<T> WaitUntil(Clock::time_point deadline) { return Take(deadline); }
  template <class Rep, class Period>
  Received<T> WaitFor(std::chrono::duration<Rep, Period> d) {
    return Take(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

 private:
  Received<T> Take(const std::optional<Clock::time_point>& deadline) {
    Received<T> r;
    if (!s_) {
      r.status = WaitStatus::kClosed;
      return r;
    }
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return s_->value.has_value() || s_->sent || s_->sender_gone; };
    const bool ok = deadline ? s_->cv.wait_until(lk, *deadline, ready) : (s_->cv.wait(lk, ready), true);
    if (!ok) {
      r.status = WaitStatus::kTimeout;
    } else if (s_->value) {
      r.status = WaitStatus::kOk;
      r.value = std::move(s_->value);
      s_->value.reset();
    } else {
      r.status = WaitStatus::kClosed;
    }
    return r;
  }

  // The waiter gives up: a later reply is dropped by its sender, and a reply
  // already stored is dropped here.
  void Release() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      dropped = std::move(s_->value);
      s_->value.reset();
    }
    s_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> s_;
};

// A connected sender and receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> MakeOneShot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace conc
