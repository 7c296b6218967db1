/*
 * Gives daemons their scaled time, log set-up, port settings, discovery attempts and stop-signal
 * wait. PauseClock() holds one ScaledClock for the process, and DiscoverWithOneRetry sleeps on it
 * after each failed attempt. Signals cross from handler to waiter through a pipe: CatchStopSignals
 * creates it and then installs the handler, the handler writes one byte per signal, and
 * WaitForStopSignal polls for that byte and reads it.
 */
#include "foundation/daemonkit/daemonkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace daemonkit {
namespace {

constexpr std::chrono::seconds kFirstDiscoveryPause(120);
constexpr std::chrono::seconds kSecondDiscoveryPause(240);

// Self-pipe of the signal wait: the handler writes the signal's number. The
// ends are set once, before the handler is installed, and read by the handler
// and the waiting threads: atomics (lock-free, so safe in a handler).
std::atomic<int> g_signal_read{-1};
std::atomic<int> g_signal_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Does nothing but a write, which is allowed in a signal handler. The pipe is non-blocking, so
// when it is full the byte is dropped and the handler doesn't hang.
extern "C" void OnStopSignal(int sig) {
  // The interrupted code may be about to read errno from its own failed call, so the write must
  // not change it.
  const int saved = errno;
  const char b = static_cast<char>(sig);
  (void)!::write(g_signal_write.load(), &b, 1);
  errno = saved;
}

}  // namespace

// A scale of zero, below zero or NaN becomes 1, so the division in SleepFor always has a positive
// divisor. Both start times are taken here, and scaled time runs on from them.
ScaledClock::ScaledClock(double scale)
    : scale_(scale > 0 ? scale : 1), wall0_(std::chrono::system_clock::now()),
      mono0_(std::chrono::steady_clock::now()) {}

// Elapsed time comes from the steady clock, so a later change of the system time doesn't show
// here. With scale 60, 2 real seconds after construction read as wall0_ + 120 s.
std::chrono::system_clock::time_point ScaledClock::Now() {
  const auto real = std::chrono::steady_clock::now() - mono0_;
  return wall0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(real * scale_);
}

std::chrono::steady_clock::time_point ScaledClock::Monotonic() {
  const auto real = std::chrono::steady_clock::now() - mono0_;
  return mono0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * scale_);
}

// Divides where the readings multiply, so a pause and the time it appears to take agree: at scale
// 60 a pause of 120 s sleeps 2 real seconds.
bool ScaledClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  return acfg::SystemClock().SleepFor(
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / scale_)), stop);
}

// Never deleted, so threads still pausing while the process exits keep a valid clock. The scale is
// read on the first call only.
acfg::Clock& PauseClock() {
  static ScaledClock* clock = new ScaledClock(platform::SandboxTimeScale());
  return *clock;
}

bool StartLog(const char* fileName, const std::string& component, const std::string& level) {
  const std::string logPath = platform::Path(platform::kLogDir) + "/" + fileName;
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (logFd < 0) {
    const std::string err = "open " + logPath + ": " + platform::Errno(errno).Error();
    std::fprintf(stderr, "Error while initializing qlog %s\n", err.c_str());
    return false;
  }
  // After success the descriptor stays open because the logger writes to it; only the failure path
  // closes it.
  if (auto err = qlog::QlogInit(qlog::Logger{logFd, level, component})) {
    std::fprintf(stderr, "Error while initializing qlog %s\n", err.Error().c_str());
    ::close(logFd);
    return false;
  }
  return true;
}

int PortFromEnv(const char* name, int def, bool allowZero) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // Text after the digits ("80x") or no digits at all leaves `end` on a character other than the
  // terminator. A number too big for long comes back as LONG_MAX or LONG_MIN and fails the range
  // check, so errno needs no look.
  if (*end != '\0' || n < (allowZero ? 0 : 1) || n > 65535) {
    qlog::Errorf("%s=%q is not a port number; using %d", std::string(name), std::string(v),
                 static_cast<int64_t>(def));
    return def;
  }
  return static_cast<int>(n);
}

std::shared_ptr<discovery::QuarnInfo> DiscoverWithOneRetry() {
  const std::chrono::seconds pauses[] = {kFirstDiscoveryPause, kSecondDiscoveryPause};
  // Each pause follows a failure, the last one too, so giving up takes 120 + 240 = 360 s on the
  // pause clock besides the attempts themselves.
  for (const auto pause : pauses) {
    // A new Telv for each attempt, so nothing read by a failed one carries over.
    discovery::Telv telv;
    if (platform::InSandbox()) {
      telv.Settings.Port = PortFromEnv("QUARN_LDAP_PORT", telv.Settings.Port);
      telv.Settings.TlsPort = PortFromEnv("QUARN_LDAPS_PORT", telv.Settings.TlsPort);
    }
    auto [info, err] = discovery::DiscoveryMyQuarn("", telv);
    if (!err) return info;
    qlog::Errorf("Unable to fetch Quarn configuration with error %v, going to sleep for %d seconds.", err,
                 static_cast<int64_t>(pause.count()));
    PauseClock().SleepFor(pause);
  }
  qlog::Errorf("Unable to fetch Quarn configuration, Giving up!!! Shutting down....");
  return nullptr;
}

gofmt::Value QuarnInfoValue(const discovery::QuarnInfo& q) {
  // DiscoveryMyQuarn fills these fields under the exclusive lock. The calling thread must not
  // already hold q.mu.
  std::shared_lock lock(q.mu);
  return gofmt::Value::Record("discovery.QuarnInfo", {{"ConfigServers", gofmt::ToValue(q.ConfigServers)},
                                                      {"ServerName", gofmt::Value::String(q.ServerName)},
                                                      {"Fdn", gofmt::Value::String(q.Fdn)}});
}

bool EqualFoldNo(const std::string& s) {
  return s.size() == 2 && (s[0] == 'n' || s[0] == 'N') && (s[1] == 'o' || s[1] == 'O');
}

void CatchStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    // This comes before the handler is installed, so the handler always finds a valid write end.
    // If it fails, the once flag is still used up and later calls don't try again.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      qlog::Errorf("Cannot wait for signals: %v", platform::Errno(errno));
      return;
    }
    g_signal_write.store(fds[1]);
    g_signal_read.store(fds[0]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

// A stop token can't wake poll, so with one the wait runs in slices of 100 ms and a stop is
// noticed within about that time. Each byte is read once: a signal ends the wait of one thread
// only, and one that arrives while nobody waits stays in the pipe for the next call.
int WaitForStopSignal(std::stop_token stop) {
  // Without the pipe no signal is caught: the default effect ends the process.
  const int timeoutMs = stop.stop_possible() ? 100 : -1;
  while (!stop.stop_requested()) {
    const int fd = g_signal_read.load();
    if (fd < 0) {
      ::poll(nullptr, 0, timeoutMs);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // A signal makes poll itself fail with EINTR even under SA_RESTART; the loop then goes round
    // and finds the byte.
    if (::poll(&p, 1, timeoutMs) > 0) {
      char b;
      // The read end is non-blocking too: if another waiter took the byte first, the read fails
      // and this thread polls again.
      if (::read(fd, &b, 1) == 1) return static_cast<unsigned char>(b);
    }
  }
  return 0;
}

}  // namespace daemonkit
