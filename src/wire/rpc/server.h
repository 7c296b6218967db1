// The remote-procedure service of the daemons (agent 65300, scanner 65000,
// recall daemon 65001): RPC over an HTTP CONNECT, calls and replies in the
// self-describing encoding, interoperable with Go's net/rpc clients.
//
//   rpc::Server srv;
//   srv.Register<StopInfo, bool>("Handler", "StopRunHandler",
//       [](const StopInfo& a, bool* reply) -> errs::error { ...; return nullptr; });
//   srv.SetPeerAdmission([](const rpc::PeerAddr& p) { return Allowed(p.ip); });
//   uint16_t port;
//   if (auto err = srv.Listen(":65300", &port)) qlog::Info("Listening errors ", err);
//   srv.Serve();   // accepts in its own threads; returns at once
//
// The listener serves one handler table: "/_goRPC_" (a CONNECT is answered
// "HTTP/1.0 200 Connected to Go RPC", any other method 405 "405 must
// CONNECT"), "/debug/rpc" (the registered methods and their call counts),
// pages added with HandleHTTP, and 404 for anything else. A listener can
// carry pages of its own besides (the diagnostics port serves its profiling
// pages only there), and a server can leave out the two RPC paths.
//
// On an RPC connection one thread at a time reads request head and argument
// and runs the call itself, then reads the next one: a call costs no hand-over
// between threads. A call still running after `handoff_after` gives the
// reading to another thread of the connection (a waiting one, or a new one),
// so calls on one connection and on different connections run at the same
// time, and a call behind a long one waits at most about that long to start.
// Each reply (head and value) is written whole, one at a time, in the order
// the methods finish. An unknown method or an argument that does not decode is
// answered with Go's error text and an empty placeholder, and the connection
// goes on.
//
// Bounds: connections, calls running at once in all and per connection
// (further calls wait to be read until one ends), HTTP head size, message
// size, and the limits of the stream decoder. A connection holds one thread,
// and one more for each of its calls running long at the same time; a thread
// no call needs ends after a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.h"
#include "wire/gob/types.h"
#include "wire/rpc/conn.h"
#include "wire/rpc/http.h"

namespace rpc {

struct ServerOptions {
  size_t max_connections = 256;
  size_t max_calls = 256;  // calls running at once, all connections together
  // Calls running at once on one connection, so that a peer that does not
  // read its replies holds no more than these.
  size_t max_calls_per_connection = 64;
  // How long a call may run on the thread that read it before the reading of
  // its connection goes on in another thread.
  std::chrono::microseconds handoff_after{2000};
  size_t max_head_bytes = (size_t{1} << 20) + 4096;
  size_t max_message = size_t{64} << 20;
  // Whether "/_goRPC_" and "/debug/rpc" are served; a server of pages only
  // answers them 404.
  bool rpc_paths = true;
};

// Pages by exact path.
using PageTable = std::map<std::string, HttpHandler>;

// Decides, for every accepted connection and before anything is read from it,
// whether that peer may use the service.
using PeerAdmission = std::function<bool(const PeerAddr&)>;

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers "service.method". The handler gets the decoded argument and a
  // fresh zero reply; an error it returns travels as the call's error text
  // (and the reply is then not sent).
  template <class Arg, class Reply>
  errs::error Register(const std::string& service, const std::string& method,
                       std::function<errs::error(const Arg&, Reply*)> fn) {
    auto m = std::make_shared<Method>();
    m->name = method;
    m->arg = &gob::TypeOf<Arg>();
    m->reply = &gob::TypeOf<Reply>();
    m->make_arg = [] { return std::static_pointer_cast<void>(std::make_shared<Arg>()); };
    m->make_reply = [] { return std::static_pointer_cast<void>(std::make_shared<Reply>()); };
    m->call = [fn = std::move(fn)](const void* a, void* r) {
      return fn(*static_cast<const Arg*>(a), static_cast<Reply*>(r));
    };
    return AddMethod(service, std::move(m));
  }

  void SetPeerAdmission(PeerAdmission admit);
  // Adds a page to the handler table (exact path).
  void HandleHTTP(const std::string& path, HttpHandler handler);

  // Opens a listener on `addr` (":65300" for all interfaces); *bound gets the
  // port (useful with port 0). Listeners opened before or after Serve are all
  // served. `pages` are served on this listener only, before the server's own.
  errs::error Listen(const std::string& addr, uint16_t* bound = nullptr,
                     std::shared_ptr<const PageTable> pages = nullptr);
  // Closes the listener bound to `port`, ends its connections and waits for
  // them (not from one of its own pages); the other listeners go on.
  void CloseListener(uint16_t port);
  // Starts serving the listeners in threads of the server; returns at once.
  void Serve();
  // Stops accepting, ends every connection, waits for the running calls and
  // the threads. Handlers that never return keep Stop waiting.
  void Stop();

  // The diagnostics page, as served on "/debug/rpc".
  std::string DebugPage() const;

 private:
  struct Method {
    std::string name;
    const gob::TypeInfo* arg = nullptr;
    const gob::TypeInfo* reply = nullptr;
    std::function<std::shared_ptr<void>()> make_arg;
    std::function<std::shared_ptr<void>()> make_reply;
    std::function<errs::error(const void*, void*)> call;
    std::atomic<uint64_t> calls{0};
  };
  struct Connection;
  struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::shared_ptr<const PageTable> pages;  // this listener's own, or null
    std::jthread thread;
  };

  // The bound on calls running at once, all connections together: taking a
  // free slot is one atomic step; only a full table waits.
  class CallSlots {
   public:
    explicit CallSlots(size_t max) : max_(max ? max : 1) {}
    void Acquire();
    void Release();
    size_t Used() const { return used_.load(); }

   private:
    const size_t max_;
    std::atomic<size_t> used_{0};
    std::atomic<size_t> waiters_{0};
    std::mutex mu_;
    std::condition_variable cv_;  // a slot came free
  };
  struct PendingCall;

  errs::error AddMethod(const std::string& service, std::shared_ptr<Method> m);
  std::shared_ptr<Method> Find(const std::string& service_method, std::string* err) const;
  void StartListener(Listener&& l);
  void AcceptLoop(int fd, std::shared_ptr<const PageTable> pages, std::stop_token st);
  void ServeConnection(const std::shared_ptr<Connection>& c);
  void ServeRpc(const std::shared_ptr<Connection>& c);
  void ReadAndRun(const std::shared_ptr<Connection>& c, bool spare);
  bool NextCall(Connection& c, PendingCall* call);
  void RunCall(const std::shared_ptr<Connection>& c, PendingCall& call);
  void Leave(Connection& c);
  void StartWatcher();
  void Watch();
  bool HandOffLongCalls();
  void Reply(Connection& c, const std::string& service_method, uint64_t seq, const std::string& error,
             const gob::TypeInfo* type, const void* value);
  void Reap();

  const ServerOptions opts_;
  mutable std::mutex mu_;
  // guarded by mu_:
  std::map<std::string, std::map<std::string, std::shared_ptr<Method>>> services_;
  std::map<std::string, HttpHandler> pages_;
  PeerAdmission admit_;
  std::list<Listener> pending_;   // listeners opened before Serve
  std::list<Listener> listeners_;
  std::list<std::shared_ptr<Connection>> conns_;
  bool serving_ = false;
  bool stopping_ = false;

  CallSlots slots_;
  std::atomic<uint64_t> calls_started_{0};  // a hint for the watcher: calls come in
  // The watcher: hands the reading of a connection on when its call runs
  // long; it sleeps while no call comes in.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;               // guarded by watch_mu_
  std::atomic<bool> watch_asleep_{false};
  std::jthread watcher_;                  // started with the first RPC connection; guarded by mu_
};

}  // namespace rpc
