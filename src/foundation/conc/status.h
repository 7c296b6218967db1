// How the waits of the concurrency kit end, and the shared wait helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace conc {

using Clock = std::chrono::steady_clock;

// How a wait or a non-blocking attempt ended.
enum class WaitStatus {
  kOk,       // the item was delivered or taken
  kClosed,   // closed (and drained, for the taking side), or a reply's sender went away
  kTimeout,  // the deadline passed first
  kStopped,  // the caller's stop token fired first
  kFull,     // a non-blocking put found no free slot
  kEmpty,    // a non-blocking take found nothing
};

// Result of a take that can end in several ways; `value` is set exactly when
// `status` is kOk.
template <class T>
struct Received {
  WaitStatus status = WaitStatus::kEmpty;
  std::optional<T> value;
  explicit operator bool() const { return status == WaitStatus::kOk; }
};

namespace detail {
// Waits on `cv` (with `lk` held) until `pred` holds, `st` fires or `deadline`
// (when given) passes. A predicate that holds at the end wins over a stop or a
// timeout, so an item handed over at the last moment is never lost.
template <class Pred>
WaitStatus Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
                const std::stop_token& st, const std::optional<Clock::time_point>& deadline,
                Pred pred) {
  const bool ok = deadline ? cv.wait_until(lk, st, *deadline, pred) : cv.wait(lk, st, pred);
  if (ok) return WaitStatus::kOk;
  return st.stop_requested() ? WaitStatus::kStopped : WaitStatus::kTimeout;
}
}  // namespace detail

}  // namespace conc
