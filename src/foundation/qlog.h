// qlog: the one logging facade of every program.
//
// Code never writes log lines itself: it calls a levelled function here (or
// of a LogFields context record). The call is filtered by the process-wide
// level before anything is formatted, the caller's source location is added
// at debug level, and the line is written with one write(2) to the daemon's
// log file or to standard output, in the key=value text layout the rest of
// the system (and its tools) read:
//   time="2026-12-17T01:57:09Z" level=info msg="x 1"
//
// Call shapes:
//   qlog::Errorf("Failed to open %s: %v", path, err);   // format + values
//   qlog::Info("Started", 3);                            // msg "[Started 3]"
//   qlog::LogFields{qlog::kUplAgent, qlog::kOpUpload, err}.Debugf("x %d", 1);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/gofmt.h"

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace acfg {
class Clock;
}

namespace qlog {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Compilers whose standard library lacks SourceLocation (clang 14 with
// libstdc++, used for the fuzz targets): the same interface from the
// compiler's own builtins.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum Level : int {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// Set-up record of QlogInit.
struct Logger {
  int File = -1;          // open, writable log file descriptor; -1: standard output
  std::string LogLevel;   // start level name; empty: take it from the level source
  std::string Cname;      // component name ("UPL-AGENT", ...); not written in lines
};

// Module and operation names kept for callers.
inline constexpr std::string_view kUplAgent = "UPL-AGENT";
inline constexpr std::string_view kThreadPool = "THREADPOOL";
inline constexpr std::string_view kRecallAgent = "RECALL-AGENT";
inline constexpr std::string_view kVeskScanner = "VESK-SCANNER";
inline constexpr std::string_view kQlog = "QLOG";
inline constexpr std::string_view kOpInit = "INIT";
inline constexpr std::string_view kOpListVol = "LISTVOL";
inline constexpr std::string_view kOpTierCreate = "TIERCREATE";
inline constexpr std::string_view kOpJobRun = "JOBRUN";
inline constexpr std::string_view kOpUpload = "UPLOAD";
inline constexpr std::string_view kOpQuarnDownload = "QUARNDOWNLOAD";
inline constexpr std::string_view kOpScanner = "SCANNER";
inline constexpr std::string_view kOpEnqueue = "ENQUEUE";
inline constexpr std::string_view kOpDequeue = "DEQUEUE";
inline constexpr std::string_view kOpExecute = "EXECUTE";
inline constexpr std::string_view kOpKeepAlive = "KEEPALIVE";
inline constexpr std::string_view kOpStop = "STOP";
inline constexpr std::string_view kOpSetLogLevel = "SETLOGLEVEL";

// The fault raised by Panicf after its line is written: a programming error
// that unwinds the calling task. what() is the line's message.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& msg) : std::runtime_error(msg) {}
};

// Sets the layer up (output, line format, level). Always returns no error.
// With a file, lines carry a time stamp and values are quoted only when they
// need it; on standard output there is no time stamp and every value is
// quoted. Without a level, the level comes from the level source (see
// SetLevelSource); when that fails, "Error is  <error>" goes to standard
// output, the level becomes debug and the layer stays uninitialised, so a
// later log call runs the set-up again (at most once a minute).
errs::error QlogInit(const Logger& logger);
// Makes the named level (any case; "warn" or "warning") the process-wide
// level. An unknown name sets error level, logs it and returns the parse error.
errs::error SetLogLevel(std::string_view name);
// The numeric level copy.
Level CurrentLevel();

// Where the level comes from when QlogInit gets no level (or a program logs
// before QlogInit). Without a source set, it is the log-level node in
// ZooKeeper (qzk::GetLogLevelW; "ZK_URI" unset gives the error
// "ErrConfigReadFailed: Invalid ZK details"), whose later values a level
// applier task applies. A source set here (tests) returns the current level
// name, or an error; on success it may call `on_change` later (from any
// thread) with each new level name, which the layer applies with
// SetLogLevel. A source is called under the set-up lock and must not log.
//
// After a failed set-up the layer logs at debug level to standard output and
// runs the set-up again on a log call only once a minute has passed (an
// explicit QlogInit always runs it).
using LevelSource = std::function<errs::error(std::string& level,
                                              std::function<void(const std::string&)> on_change)>;
void SetLevelSource(LevelSource source);

// Resets the layer (and the ZooKeeper client) to their state at process
// start (tests only).
void ResetForTest();
// The clock that measures the minute between set-up attempts (tests only;
// nullptr: the system clock).
void SetClockForTest(acfg::Clock* clock);

namespace detail {
// The filter, before anything is built: a suppressed call costs one load and
// one comparison.
extern std::atomic<int> g_level;
extern std::atomic<bool> g_initialised;
inline bool Passes(Level l) {
  return !g_initialised.load(std::memory_order_relaxed) ||
         g_level.load(std::memory_order_relaxed) >= static_cast<int>(l);
}
// Writes one line (the message is already built). `loc` is used at debug level.
void Write(Level l, std::string_view msg, const SourceLocation& loc);
// Flushes standard output and ends the process with status 1 (no static
// destructors run while other threads still work).
[[noreturn]] void ExitFatal();
[[noreturn]] void RaisePanic(const std::string& msg);

// The line layout, exposed for tests and benchmarks. Appends one whole line
// (ending in '\n') to `out`. file_style: "time" item first, values bare when
// they need no quotes; otherwise no time and every value quoted. An empty
// `msg` leaves the "msg" item out; an empty `source` leaves "source" out.
void AppendLine(std::string& out, bool file_style, std::string_view time_text, Level l,
                std::string_view msg, std::string_view source);
// RFC 3339 local time with seconds and zone offset ("Z" for a zero offset).
std::string FormatTime(int64_t unix_seconds);
// The "file:function:line" value of the "source" item.
std::string SourceText(const SourceLocation& loc);
// The qualified name (namespaces, classes, lambdas) out of the compiler's
// pretty function signature: "void ns::C::f(int) const" gives "ns::C::f".
std::string QualifiedFunctionName(std::string_view pretty);
// The name written in lines for a level ("warning" for WarnLevel).
std::string_view LevelName(Level l);
}  // namespace detail

// A format text that remembers where it was written.
struct Format {
  std::string_view text;
  SourceLocation loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
};

// The first value of a list call; remembers where the call was written and
// converts its value only when the line is written.
struct First {
  const void* ptr;
  gofmt::Value (*conv)(const void*);
  SourceLocation loc;
  template <class T>
  First(const T& v, SourceLocation l = SourceLocation::current())
      : ptr(&v), conv([](const void* p) { return gofmt::ToValue(*static_cast<const T*>(p)); }), loc(l) {}
};

namespace detail {
// The building halves of the calls, kept out of line so that the inlined
// filter in front of them stays one load and one comparison.
template <class... A>
[[gnu::noinline]] void BuildAndWritef(Level l, const Format& f, const A&... args) {
  Write(l, gofmt::Sprintf(f.text, args...), f.loc);
}
template <class... A>
[[gnu::noinline]] void BuildAndWriteList(Level l, const First& first, const A&... rest) {
  const gofmt::Value vals[] = {first.conv(first.ptr), gofmt::ToValue(rest)...};
  Write(l, gofmt::SprintListV(vals), first.loc);
}
}  // namespace detail

template <class... A>
void Logf(Level l, const Format& f, const A&... args) {
  if (detail::Passes(l)) detail::BuildAndWritef(l, f, args...);
}

template <class... A>
void LogList(Level l, const First& first, const A&... rest) {
  if (detail::Passes(l)) detail::BuildAndWriteList(l, first, rest...);
}

template <class... A> void Errorf(const Format& f, const A&... a) { Logf(ErrorLevel, f, a...); }
template <class... A> void Warnf(const Format& f, const A&... a) { Logf(WarnLevel, f, a...); }
template <class... A> void Infof(const Format& f, const A&... a) { Logf(InfoLevel, f, a...); }
template <class... A> void Debugf(const Format& f, const A&... a) { Logf(DebugLevel, f, a...); }
// Writes the line and ends the process with status 1, at every level.
template <class... A> [[noreturn]] void Fatalf(const Format& f, const A&... a) {
  Logf(FatalLevel, f, a...);
  detail::ExitFatal();
}

template <class... A> void Error(const First& x, const A&... a) { LogList(ErrorLevel, x, a...); }
template <class... A> void Warn(const First& x, const A&... a) { LogList(WarnLevel, x, a...); }
template <class... A> void Info(const First& x, const A&... a) { LogList(InfoLevel, x, a...); }
template <class... A> void Debug(const First& x, const A&... a) { LogList(DebugLevel, x, a...); }

// Per-call context record. The module, operation and status travel with the
// call only; they are not written into the line.
struct LogFields {
  std::string_view Mname;
  std::string_view Op;
  errs::error Status;

  template <class... A> void Error(const First& x, const A&... a) const { LogList(ErrorLevel, x, a...); }
  template <class... A> void Info(const First& x, const A&... a) const { LogList(InfoLevel, x, a...); }
  template <class... A> void Debug(const First& x, const A&... a) const { LogList(DebugLevel, x, a...); }
  template <class... A> void Errorf(const Format& f, const A&... a) const { Logf(ErrorLevel, f, a...); }
  template <class... A> void Warnf(const Format& f, const A&... a) const { Logf(WarnLevel, f, a...); }
  template <class... A> void Infof(const Format& f, const A&... a) const { Logf(InfoLevel, f, a...); }
  template <class... A> void Debugf(const Format& f, const A&... a) const { Logf(DebugLevel, f, a...); }
  template <class... A> [[noreturn]] void Fatalf(const Format& f, const A&... a) const {
    Logf(FatalLevel, f, a...);
    detail::ExitFatal();
  }
  // Writes the line (never filtered) and throws qlog::Panic.
  template <class... A> [[noreturn]] void Panicf(const Format& f, const A&... a) const {
    std::string msg = gofmt::Sprintf(f.text, a...);
    detail::Write(PanicLevel, msg, f.loc);
    detail::RaisePanic(msg);
  }
};

}  // namespace qlog
