// Channel: a typed channel between threads, buffered or not.
//
//   conc::Channel<Reply> ch;          // capacity 0: a hand-off
//   ch.Send(r);                       // returns once a receiver has taken r
//   while (auto r = ch.Receive()) ... // ends once closed (and drained)
//
// With capacity 0 a Send completes only when a receiver takes the value, so
// sender and receiver meet; with capacity N it completes once the value is
// buffered (a BoundedQueue underneath). Close wakes every waiter: later and
// waiting sends fail (a waiting hand-off is withdrawn, its value dropped),
// receives drain the buffer and then report the close. Unlike Go, sending on a
// closed channel is no fault: Send returns false.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "foundation/conc/bounded_queue.h"
#include "foundation/conc/status.h"

namespace conc {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0)
      : buffered_(capacity ? std::make_unique<BoundedQueue<T>>(capacity) : nullptr) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends `v`: capacity 0 waits until a receiver has taken it, otherwise until
  // it is buffered. False when the channel is (or gets) closed or `st` fires
  // first; `v` is then dropped.
  bool Send(T v, std::stop_token st = {}) {
    if (buffered_) return buffered_->Push(std::move(v), std::move(st));
    std::unique_lock lk(mu_);
    if (closed_) return false;
    Offer offer(&v);
    offers_.push_back(&offer);
    receivers_.notify_one();
    detail::Wait(offer.cv, lk, st, std::nullopt, [&] { return offer.taken || closed_; });
    if (offer.taken) return true;
    offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
    return false;
  }

  // Receives the next value. Empty when the channel is closed (and, when
  // buffered, drained) or `st` fires first.
  std::optional<T> Receive(std::stop_token st = {}) { return ReceiveImpl(st, std::nullopt).value; }

  // Receives, waiting at most until `deadline`: kOk, kClosed, kTimeout or kStopped.
  Received<T> ReceiveUntil(Clock::time_point deadline, std::stop_token st = {}) {
    return ReceiveImpl(st, deadline);
  }
  template <class Rep, class Period>
  Received<T> ReceiveFor(std::chrono::duration<Rep, Period> d, std::stop_token st = {}) {
    return ReceiveImpl(st, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Receives a value only if one is ready now (buffered, or a sender waiting).
  std::optional<T> TryReceive() {
    if (buffered_) return buffered_->TryPop();
    std::lock_guard lk(mu_);
    if (closed_ || offers_.empty()) return std::nullopt;
    return TakeOfferLocked();
  }

  // Closes the channel and wakes every waiting sender and receiver. Closing
  // twice is harmless.
  void Close() {
    if (buffered_) return buffered_->Close();
    std::lock_guard lk(mu_);
    closed_ = true;
    for (Offer* o : offers_) o->cv.notify_all();
    receivers_.notify_all();
  }

  bool IsClosed() const {
    if (buffered_) return buffered_->IsClosed();
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Cap() const { return buffered_ ? buffered_->Cap() : 0; }
  // Senders waiting in a hand-off (capacity 0) for a receiver; 0 when
  // buffered. A receiver that sees one can act while its sender is at rest
  // before taking the value with TryReceive.
  std::size_t WaitingSenders() const {
    if (buffered_) return 0;
    std::lock_guard lk(mu_);
    return offers_.size();
  }

 private:
  // A waiting sender's value; lives on the sender's stack while it waits.
  struct Offer {
    explicit Offer(T* v) : value(v) {}
    T* value;
    bool taken = false;                // guarded by mu_
    std::condition_variable_any cv;    // the sender waits here to be taken or closed
  };

  Received<T> ReceiveImpl(const std::stop_token& st, const std::optional<Clock::time_point>& deadline) {
    if (buffered_) return buffered_->PopImpl(st, deadline);
    Received<T> r;
    std::unique_lock lk(mu_);
    r.status = detail::Wait(receivers_, lk, st, deadline, [&] { return closed_ || !offers_.empty(); });
    if (r.status != WaitStatus::kOk) return r;
    if (closed_) {
      r.status = WaitStatus::kClosed;
      return r;
    }
    r.value = TakeOfferLocked();
    return r;
  }

  // Takes the oldest sender's value and releases that sender. mu_ held.
  std::optional<T> TakeOfferLocked() {
    Offer* o = offers_.front();
    offers_.pop_front();
    std::optional<T> v(std::move(*o->value));
    o->taken = true;
    o->cv.notify_one();
    return v;
  }

  std::unique_ptr<BoundedQueue<T>> buffered_;  // set for capacity > 0; fixed after construction
  // The hand-off state (capacity 0):
  mutable std::mutex mu_;
  std::condition_variable_any receivers_;  // receivers wait here for an offer or the close
  std::deque<Offer*> offers_;              // guarded by mu_: waiting senders, oldest first
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace conc
