// What the daemons' start-ups share: the clock of their long pauses (shortened
// in a sandbox for tests), port settings from the environment, discovery
// with its one retry, the wait for a stop signal, and small checks.
//
//   auto info = daemonkit::DiscoverWithOneRetry();      // null after the second failure (exit 32)
//   daemonkit::CatchStopSignals();
//   int sig = daemonkit::WaitForStopSignal();           // SIGINT or SIGTERM
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "foundation/acfg/clock.h"
#include "foundation/discovery/discovery.h"
#include "foundation/gofmt.h"

namespace daemonkit {

// A clock whose pauses are `scale` times shorter and whose time runs `scale`
// times faster (scale 1: the real clock).
class ScaledClock : public acfg::Clock {
 public:
  explicit ScaledClock(double scale);
  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

 private:
  const double scale_;
  const std::chrono::system_clock::time_point wall0_;
  const std::chrono::steady_clock::time_point mono0_;
};

// The clock of the long pauses: QUARN_TEST_TIME_SCALE inside a sandbox root,
// else the real clock.
acfg::Clock& PauseClock();

// Opens <log folder>/<fileName> for appending (made with mode 0666 when
// missing) and sets up the process's logging on it at `level` for
// `component`. On failure writes "Error while initializing qlog <error>" on
// standard error and returns false (the caller ends with status 1).
bool StartLog(const char* fileName, const std::string& component, const std::string& level = "Error");

// A port number from the environment variable `name`, or `def` when it is
// unset; a value that is not a port is logged and `def` used. With
// `allowZero`, "0" (any free port) is taken too.
int PortFromEnv(const char* name, int def, bool allowZero = false);

// Discovery through the directory with one retry: 120 s after the first
// failure, 240 s after the second (both on PauseClock(), logged as "Unable to
// fetch Quarn configuration with error %v, going to sleep for %d seconds."),
// then "Unable to fetch Quarn configuration, Giving up!!! Shutting down...."
// and null (the caller ends with status 32). Inside a sandbox root the
// directory's ports come from QUARN_LDAP_PORT and QUARN_LDAPS_PORT.
std::shared_ptr<discovery::QuarnInfo> DiscoverWithOneRetry();

// Go's %v of a discovery result ({[servers] name fdn}).
gofmt::Value QuarnInfoValue(const discovery::QuarnInfo& q);

// "no" in any case.
bool EqualFoldNo(const std::string& s);

// The sanitizers bring an allocator of their own, which has no arenas to limit.
constexpr bool SanitizerAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// From now on SIGINT and SIGTERM are caught (once per process; later calls
// change nothing).
void CatchStopSignals();
// Waits for the next SIGINT or SIGTERM caught and returns its number; 0
// when `stop` was asked first.
int WaitForStopSignal(std::stop_token stop = {});

}  // namespace daemonkit
