// The diagnostics listener of the daemons and the utility: an HTTP listener
// on a loopback address that serves what an operator needs to look into a
// running process.
//
//   std::unique_ptr<diag::Listener> dl;
//   if (auto err = diag::Listener::Start("127.0.0.1:6061", {.program = "quarnagents", .rpc = &server}, &dl))
//     qlog::Errorf("Diagnostics listener on %s stopped: %v", addr, err);
//   ...
//   dl->Stop();   // or let it go out of scope
//
// Pages (GET; plain text unless noted):
//   /debug/pprof/           the index (HTML): program, process id, the pages below
//   /debug/pprof/cmdline    the command line, arguments separated by NUL bytes
//   /debug/pprof/profile    a CPU profile of the whole process over ?seconds=N
//                           (default 30, at most 3600), taken by the gperftools
//                           profiler; `go tool pprof BINARY FILE` and
//                           `google-pprof` read it. One profile at a time.
//   /debug/pprof/malloc     the allocator's statistics
//   /debug/pprof/threads    every thread: id, state, CPU time, wait channel, name
// With `rpc` set, the listener also serves that server's RPC paths
// ("/_goRPC_" and "/debug/rpc") and methods; its pages stay on this listener
// and never appear on the RPC server's other ports.
//
// The listener binds to loopback only: an address whose host is not
// 127.0.0.0/8, "::1" or "localhost" is refused, so a profile or the command
// line never leaves the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/error.h"

namespace rpc {
class Server;
}

namespace diag {

struct Options {
  std::string program;        // named on the index page
  rpc::Server* rpc = nullptr;  // when set, its RPC paths are served as well; it must outlive the listener
};

class Listener {
 public:
  // Starts serving on "host:port" (port 0 picks a free one). Errors: a host
  // that is not loopback, or the bind's own error.
  static errs::error Start(const std::string& addr, Options opts, std::unique_ptr<Listener>* out);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // Ends a profile in progress, closes the listener and waits for its
  // connections. Safe to call more than once.
  void Stop();

  struct State;  // what the pages share

 private:
  Listener() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<rpc::Server> own_;  // the server of the pages when no RPC server is given
  rpc::Server* server_ = nullptr;     // own_ or the given RPC server
  uint16_t port_ = 0;
  bool stopped_ = false;
};

// Whether `host` (an IP literal, bracketed or not, or "localhost") names a
// loopback address.
bool IsLoopbackHost(const std::string& host);

}  // namespace diag
