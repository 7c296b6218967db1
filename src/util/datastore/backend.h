// Inside the database client: the connection pool, the watchdog that cuts a
// call at its deadline, and the interface of the two drivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "util/datastore/datastore.h"

namespace quarnutil {

using Clock = std::chrono::steady_clock;
// No deadline: the call may take as long as the server does.
using Deadline = std::optional<Clock::time_point>;

// One column of a row as text; nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

// Runs a function when a deadline passes before it is disarmed.
class Watchdog {
 public:
  using Token = uint64_t;
  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `cancel` runs on the watchdog's thread once `at` has passed.
  Token Arm(Clock::time_point at, std::function<void()> cancel);
  // Forgets the entry; true when its cancel ran (a cancel in progress is
  // waited for).
  bool Disarm(Token token);

 private:
  struct Entry {
    Clock::time_point at;
    std::function<void()> cancel;
    bool running = false;
    bool fired = false;
  };
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Token, Entry> entries_;  // guarded by mu_
  Token next_ = 1;                  // guarded by mu_
  uint64_t version_ = 0;            // guarded by mu_; raised by Arm to wake the loop
  std::jthread thread_;             // started on the first Arm
};

// One connection of a driver.
class Connection {
 public:
  virtual ~Connection() = default;
  Clock::time_point born = Clock::now();
  bool broken = false;  // set when its state is unknown (a cut call, a lost link)
};

// Connections shared by the workers: at most `max_open` at once, at most
// `max_idle` kept between calls, none older than `lifetime`.
class Pool {
 public:
  using Dial = std::function<std::pair<std::unique_ptr<Connection>, errs::error>(Deadline)>;
  Pool(size_t max_open, size_t max_idle, std::chrono::seconds lifetime, Dial dial);
  ~Pool();

  // An idle connection or a new one; waits for a free slot until `deadline`.
  std::pair<std::unique_ptr<Connection>, errs::error> Acquire(Deadline deadline);
  void Release(std::unique_ptr<Connection> c);
  // Closes the idle connections; later calls fail with "sql: database is closed".
  void Close();

 private:
  bool Expired(const Connection& c) const { return Clock::now() - c.born >= lifetime_; }

  const size_t max_open_, max_idle_;
  const std::chrono::seconds lifetime_;
  Dial dial_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  size_t open_ = 0;                               // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

// A driver: runs the statements of one database kind.
class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares `st` on a connection of the pool (Init's check).
  virtual errs::error Prepare(Stmt st, Deadline deadline) = 0;
  // Runs a query; `on_row` gets each row in order (an error it returns ends
  // the reading and is the call's result).
  virtual errs::error Query(Stmt st, const std::vector<Param>& params, Deadline deadline,
                            const std::function<errs::error(const Row&)>& on_row) = 0;
  // Runs an update; the number of rows changed.
  virtual std::pair<int64_t, errs::error> Exec(Stmt st, const std::vector<Param>& params, Deadline deadline) = 0;
  virtual void Close() = 0;
};

// The drivers. `timeout` is the query time-out (connections opened inside a
// call get at most what remains of it).
struct MySQLSettings {
  std::string host, user, password;
  unsigned port = 3306;
  bool tls = false;
  std::string ca, cert, key;
};
std::unique_ptr<Backend> NewMySQLBackend(const MySQLSettings& s);
std::unique_ptr<Backend> NewODBCBackend(DatastoreType dialect, const std::string& connection_string);

// Pool limits shared by both drivers.
inline constexpr size_t kMaxOpen = 150;
inline constexpr size_t kMaxIdle = 10;
inline constexpr std::chrono::seconds kConnLifetime{300};
// Connecting outside a call (Init): the dial time-out.
inline constexpr std::chrono::seconds kDialTimeout{30};

// The time-out error.
errs::error DeadlineError();
// Seconds left until `deadline` (at least 1), or `fallback` without one.
unsigned SecondsLeft(Deadline deadline, std::chrono::seconds fallback);

}  // namespace quarnutil
