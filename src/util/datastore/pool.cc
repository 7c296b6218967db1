/*
 * Lends out a bounded number of connections and cancels calls that run past their deadline. A
 * borrower calls Acquire, arms the watchdog around its work, disarms it and calls Release, which
 * keeps the connection or destroys it. open_ counts idle, lent and still-dialling connections
 * together, so each path that drops one must lower it. The watchdog's single thread starts with
 * the first Arm and runs each cancel with its lock released.
 */
#include "util/datastore/backend.h"

namespace quarnutil {

errs::error DeadlineError() { return errs::New(kErrDeadline); }

unsigned SecondsLeft(Deadline deadline, std::chrono::seconds fallback) {
  if (!deadline) return static_cast<unsigned>(fallback.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // Rounds up and never gives 0: 1500 ms left gives (1500 + 999) / 1000 = 2, and a deadline
  // already past gives 1.
  return left <= 1000 ? 1u : static_cast<unsigned>((left + 999) / 1000);
}

Watchdog::~Watchdog() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

Watchdog::Token Watchdog::Arm(Clock::time_point at, std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  const Token t = next_++;
  entries_.emplace(t, Entry{at, std::move(cancel)});
  ++version_;
  cv_.notify_all();
  return t;
}

bool Watchdog::Disarm(Token token) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  // Waits out a cancel in progress, so the caller may reuse what it touches once this returns. A
  // cancel must not disarm its own entry: it would wait for itself.
  cv_.wait(lock, [&] { return !it->second.running; });
  const bool fired = it->second.fired;
  entries_.erase(it);
  return fired;
}

void Watchdog::Loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    Entry* due = nullptr;
    for (auto& [t, e] : entries_) {
      if (e.fired || e.running) continue;
      if (e.at <= now) {
        due = &e;
        break;
      }
      if (!next || e.at < *next) next = e.at;
    }
    if (due) {
      due->running = true;
      std::function<void()> cancel = due->cancel;
      lock.unlock();
      cancel();  // the entry stays while it runs: Disarm waits for it
      lock.lock();
      due->running = false;
      due->fired = true;
      cv_.notify_all();
      continue;
    }
    // Arm raises version_, which ends the wait early, so an entry due sooner than the one waited
    // for is not slept past.
    const uint64_t seen = version_;
    if (next) {
      cv_.wait_until(lock, stop, *next, [&] { return version_ != seen; });
    } else {
      cv_.wait(lock, stop, [&] { return version_ != seen; });
    }
    // Woken by a new entry, a disarm or the time: look again.
  }
}

Pool::Pool(size_t max_open, size_t max_idle, std::chrono::seconds lifetime, Dial dial)
    : max_open_(max_open), max_idle_(max_idle), lifetime_(lifetime), dial_(std::move(dial)) {}

Pool::~Pool() { Close(); }

std::pair<std::unique_ptr<Connection>, errs::error> Pool::Acquire(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return {nullptr, errs::New("sql: database is closed")};
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.front());
      idle_.pop_front();
      if (!Expired(*c)) return {std::move(c), nullptr};
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (open_ < max_open_) break;
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && Clock::now() >= *deadline)
        return {nullptr, DeadlineError()};
    } else {
      cv_.wait(lock);
    }
  }
  // The slot is taken before the lock is dropped for the slow dial, so other callers cannot exceed
  // max_open_. A failed dial gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  auto [c, err] = dial_(deadline);
  if (err || !c) {
    lock.lock();
    --open_;
    cv_.notify_one();
    return {nullptr, err ? err : errs::New("driver: no connection")};
  }
  return {std::move(c), nullptr};
}

void Pool::Release(std::unique_ptr<Connection> c) {
  if (!c) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (c->broken || closed_ || Expired(*c) || idle_.size() >= max_idle_) {
    --open_;
    // Destroying a connection can block on the network, so it happens outside the lock.
    lock.unlock();
    c.reset();
    lock.lock();
  } else {
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Only idle connections go here; lent ones are destroyed by Release, which sees closed_. A
    // second call finds idle_ empty and changes nothing.
    open_ -= idle_.size();
    idle.swap(idle_);
    cv_.notify_all();
  }
  idle.clear();
}

}  // namespace quarnutil
