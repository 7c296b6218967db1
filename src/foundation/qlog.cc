#include "foundation/qlog.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "foundation/acfg/clock.h"
#include "foundation/qzk/qzk.h"
#include "foundation/vornerr.h"

namespace qlog {
namespace detail {

std::atomic<int> g_level{DebugLevel};
std::atomic<bool> g_initialised{false};

}  // namespace detail

namespace {

// The structured logger: where lines go, how they look and its own level.
struct Sink {
  std::mutex mu;  // guards every field below and the order of lines
  int fd = STDOUT_FILENO;
  bool file_style = false;           // time stamp, quote only when needed
  std::string name = "/dev/stdout";  // for "Failed to write to log" reports
  int level = DebugLevel;
  std::string line;  // reused line buffer
};

Sink& TheSink() {
  static Sink* sink = new Sink();  // never destroyed: threads may log during exit
  return *sink;
}

// After a failed set-up from the level source, log calls go on at debug
// level on standard output and try the set-up again only this long after
// (each try may wait for ZooKeeper for seconds).
constexpr std::chrono::seconds kRetryAfter{60};

// The set-up lock and what it guards.
struct Setup {
  std::mutex mu;
  LevelSource source;  // empty: the level kept in ZooKeeper
  acfg::Clock* clock = nullptr;  // measures kRetryAfter; the system clock when not set
  bool failed = false;           // the last set-up from the level source failed ...
  std::chrono::steady_clock::time_point failed_at;  // ... at this time
  std::jthread applier;          // applies the later levels from ZooKeeper
};

Setup& TheSetup() {
  static Setup* setup = new Setup();
  return *setup;
}

// Set while this thread runs the set-up, so that a log call from inside it
// does not try to take the set-up lock a second time.
thread_local bool t_in_setup = false;

acfg::Clock& SetupClock(Setup& setup) { return setup.clock ? *setup.clock : acfg::SystemClock(); }

// The level source in force when none is set: the log-level node in
// ZooKeeper, and the channel of its later values. Caller holds the set-up
// lock.
errs::error LevelFromZooKeeper(std::string& level, std::shared_ptr<conc::Channel<std::string>>& later) {
  qzk::LevelWatch w = qzk::GetLogLevelW();
  if (w.err) return w.err;
  level = std::move(w.level);
  later = std::move(w.ch);
  return nullptr;
}

// Starts the level applier: it takes each later value from the channel and
// applies it (replacing the applier of an earlier set-up). Started after the
// current level is applied, so a change never lands before it. Caller holds
// the set-up lock.
void StartApplier(Setup& setup, std::shared_ptr<conc::Channel<std::string>> later) {
  if (setup.applier.joinable()) {
    setup.applier.request_stop();
    setup.applier.join();
  }
  setup.applier = std::jthread([ch = std::move(later)](std::stop_token st) {
    while (std::optional<std::string> next = ch->Receive(st)) SetLogLevel(*next);
  });
}

// Whether a log call of an uninitialised layer runs the set-up now.
bool SetupDue(Setup& setup) {
  return !setup.failed || SetupClock(setup).Monotonic() - setup.failed_at >= kRetryAfter;
}

// Writes all of `data` to `fd`, retrying interrupted and partial writes.
// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

// The error text of a failed write, as the file layer words it:
// "write <file>: <reason>".
std::string WriteErrorText(const std::string& name, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return "write " + name + ": " + reason;
}

void ReportToStderr(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size() + 1);
  out.append(prefix).append(text).push_back('\n');
  WriteAll(STDERR_FILENO, out);
}

bool ParseLevel(std::string_view name, Level& out) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", PanicLevel}, {"fatal", FatalLevel}, {"error", ErrorLevel}, {"warn", WarnLevel},
      {"warning", WarnLevel}, {"info", InfoLevel}, {"debug", DebugLevel}, {"trace", TraceLevel},
  };
  for (const auto& [n, l] : kNames) {
    if (lower == n) {
      out = l;
      return true;
    }
  }
  return false;
}

void StoreLevel(Level l) {
  Sink& s = TheSink();
  {
    std::lock_guard lock(s.mu);
    s.level = l;
  }
  detail::g_level.store(l, std::memory_order_relaxed);
}

// Byte classes of a value: kBare bytes may stand unquoted (ASCII letters,
// digits and "-._/@^+"; a multi-byte character never qualifies); kEscaped
// bytes are printable ASCII written with a backslash inside quotes ('"' and
// '\\'); kOther bytes (control bytes, DEL, every byte of 0x80 and above) need
// the full Go quoting. Everything else is plain printable ASCII.
enum : uint8_t { kPlain = 0, kBare = 1, kEscaped = 2, kOther = 4 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c >= 0x7f) {
      t[c] = kOther;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+') {
      t[c] = kBare;
    } else if (c == '"' || c == '\\') {
      t[c] = kEscaped;
    }
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

// Appends `v` as a line value: bare when `may_be_bare` and every byte is
// bare (never when empty); otherwise double-quoted with Go's escapes, plain
// printable ASCII done here and anything else through the Go-compatible %q.
void AppendValue(std::string& out, std::string_view v, bool may_be_bare) {
  bool bare = may_be_bare && !v.empty();
  for (unsigned char c : v) {
    const uint8_t cls = kClasses[c];
    if (cls & kOther) {
      out += gofmt::Sprintf("%q", v);
      return;
    }
    bare = bare && (cls & kBare);
  }
  if (bare) {
    out.append(v);
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < v.size(); ++i) {
    if (kClasses[static_cast<unsigned char>(v[i])] & kEscaped) {
      out.append(v.substr(run, i - run)).push_back('\\');
      run = i;
    }
  }
  out.append(v.substr(run)).push_back('"');
}

// Appends " key=value" (no blank before the line's first item, which starts
// at `line_start`).
void AppendItem(std::string& out, size_t line_start, bool file_style, std::string_view key,
                std::string_view value) {
  if (out.size() > line_start) out.push_back(' ');
  out.append(key).push_back('=');
  AppendValue(out, value, file_style);
}

// The time stamp of this thread's last line, kept for the rest of its second.
struct TimeCache {
  int64_t sec = INT64_MIN;
  std::string text;
};

const std::string& CachedTime(int64_t sec) {
  thread_local TimeCache cache;
  if (cache.sec != sec) {
    cache.text = detail::FormatTime(sec);
    cache.sec = sec;
  }
  return cache.text;
}

struct InSetup {
  InSetup() { t_in_setup = true; }
  ~InSetup() { t_in_setup = false; }
};

// Runs the set-up of QlogInit. Caller holds the set-up lock.
void SetupLocked(const Logger& logger) {
  Setup& setup = TheSetup();
  InSetup in_setup;
  {
    Sink& s = TheSink();
    std::string name = "/dev/stdout";
    if (logger.File >= 0) {
      char buf[4096];
      std::string link = "/proc/self/fd/" + std::to_string(logger.File);
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd " + std::to_string(logger.File);
    }
    std::lock_guard lock(s.mu);
    s.fd = logger.File >= 0 ? logger.File : STDOUT_FILENO;
    s.file_style = logger.File >= 0;
    s.name = std::move(name);
  }
  if (!logger.LogLevel.empty()) {
    // The flag first, so that the notice of an unknown name goes to the output
    // just chosen instead of starting a second set-up.
    detail::g_initialised.store(true, std::memory_order_relaxed);
    SetLogLevel(logger.LogLevel);
    return;
  }
  std::string level;
  std::shared_ptr<conc::Channel<std::string>> later;
  errs::error err;
  if (setup.source) {
    err = setup.source(level, [](const std::string& name) { SetLogLevel(name); });
  } else {
    err = LevelFromZooKeeper(level, later);
  }
  setup.failed = static_cast<bool>(err);
  if (err) {
    setup.failed_at = SetupClock(setup).Monotonic();
    {
      Sink& s = TheSink();
      std::lock_guard lock(s.mu);  // not torn by a line of another task
      WriteAll(STDOUT_FILENO, "Error is  " + err.Error() + "\n");
    }
    SetLogLevel("debug");
  } else {
    detail::g_initialised.store(true, std::memory_order_relaxed);
    SetLogLevel(level);
    if (later) StartApplier(setup, std::move(later));
  }
}

}  // namespace

namespace detail {

std::string_view LevelName(Level l) {
  switch (l) {
    case PanicLevel: return "panic";
    case FatalLevel: return "fatal";
    case ErrorLevel: return "error";
    case WarnLevel: return "warning";
    case InfoLevel: return "info";
    case DebugLevel: return "debug";
    case TraceLevel: return "trace";
  }
  return "unknown";
}

void AppendLine(std::string& out, bool file_style, std::string_view time_text, Level l, std::string_view msg,
                std::string_view source) {
  const size_t start = out.size();
  if (file_style) AppendItem(out, start, file_style, "time", time_text);
  AppendItem(out, start, file_style, "level", LevelName(l));
  if (!msg.empty()) AppendItem(out, start, file_style, "msg", msg);
  if (!source.empty()) AppendItem(out, start, file_style, "source", source);
  out.push_back('\n');
}

std::string FormatTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  long zone = tm.tm_gmtoff / 60;  // whole minutes, as the offset is written
  if (zone == 0) {
    out.push_back('Z');
  } else {
    char sign = '+';
    if (zone < 0) {
      sign = '-';
      zone = -zone;
    }
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, zone / 60, zone % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string QualifiedFunctionName(std::string_view s) {
  // Template arguments: " [with T = ...]".
  if (size_t w = s.find(" [with "); w != std::string_view::npos) s = s.substr(0, w);
  // Qualifiers of a member function.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &"}) {
      if (s.size() > q.size() && s.substr(s.size() - q.size()) == q) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  // The parameter list.
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // The return type ends at the last blank outside brackets, scanning back
  // from the name (from "operator" for operators, whose symbols would upset
  // the bracket count). A blank right after ")" belongs to an enclosing
  // function's qualifiers ("f(int) const::<lambda()>") and is passed over.
  size_t end = s.size();
  if (size_t op = s.rfind("operator"); op != std::string_view::npos && (op == 0 || s[op - 1] == ':' || s[op - 1] == ' ')) {
    end = op;
  }
  int depth = 0;
  for (size_t i = end; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')' || c == ']' || c == '}') ++depth;
    if (c == '<' || c == '(' || c == '[' || c == '{') --depth;
    if (c == ' ' && depth == 0 && !(i > 0 && s[i - 1] == ')')) return std::string(s.substr(i + 1));
  }
  return std::string(s);
}

std::string SourceText(const SourceLocation& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string func = loc.function_name() ? QualifiedFunctionName(loc.function_name()) : std::string();
  std::string out;
  out.append(file.empty() ? "???" : file).push_back(':');
  out.append(func.empty() ? "???" : func).push_back(':');
  out.append(std::to_string(loc.line()));
  return out;
}

void Write(Level l, std::string_view msg, const SourceLocation& loc) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  if (!g_initialised.load(std::memory_order_relaxed) && !t_in_setup) {
    Setup& setup = TheSetup();
    std::lock_guard lock(setup.mu);
    if (!g_initialised.load(std::memory_order_relaxed) && SetupDue(setup)) SetupLocked(Logger{});
  }

  std::string source;
  if (g_level.load(std::memory_order_relaxed) == DebugLevel) source = SourceText(loc);

  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  if (static_cast<int>(l) > s.level) return;
  s.line.clear();
  try {
    AppendLine(s.line, s.file_style, s.file_style ? CachedTime(now.tv_sec) : std::string_view(), l, msg, source);
  } catch (const std::exception& e) {
    ReportToStderr("Failed to obtain reader, ", e.what());
    return;
  }
  if (int err = WriteAll(s.fd, s.line)) ReportToStderr("Failed to write to log, ", WriteErrorText(s.name, err));
  if (s.line.capacity() > (64u << 10)) std::string().swap(s.line);
}

void ExitFatal() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

void RaisePanic(const std::string& msg) { throw Panic(msg); }

}  // namespace detail

errs::error QlogInit(const Logger& logger) {
  Setup& setup = TheSetup();
  std::lock_guard lock(setup.mu);
  SetupLocked(logger);
  return nullptr;
}

errs::error SetLogLevel(std::string_view name) {
  Level l;
  if (ParseLevel(name, l)) {
    StoreLevel(l);
    return nullptr;
  }
  errs::error err = errs::New(gofmt::Sprintf("not a valid log level: %q", name));
  StoreLevel(ErrorLevel);
  LogFields{kQlog, kOpSetLogLevel, err}.Error("Set to default log level Error");
  return err;
}

Level CurrentLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }

void SetLevelSource(LevelSource source) {
  Setup& setup = TheSetup();
  std::lock_guard lock(setup.mu);
  setup.source = std::move(source);
}

void SetClockForTest(acfg::Clock* clock) {
  Setup& setup = TheSetup();
  std::lock_guard lock(setup.mu);
  setup.clock = clock;
}

void ResetForTest() {
  Setup& setup = TheSetup();
  std::jthread applier;
  {
    std::lock_guard setup_lock(setup.mu);
    applier = std::move(setup.applier);
  }
  // Outside the lock: the applier may be logging an unknown level name.
  if (applier.joinable()) {
    applier.request_stop();
    applier.join();
  }
  qzk::ResetForTest();
  std::lock_guard setup_lock(setup.mu);
  setup.source = nullptr;
  setup.clock = nullptr;
  setup.failed = false;
  Sink& s = TheSink();
  {
    std::lock_guard lock(s.mu);
    s.fd = STDOUT_FILENO;
    s.file_style = false;
    s.name = "/dev/stdout";
    s.level = DebugLevel;
  }
  detail::g_level.store(DebugLevel, std::memory_order_relaxed);
  detail::g_initialised.store(false, std::memory_order_relaxed);
}

}  // namespace qlog
