#include "wire/rpc/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "wire/gob/decoder.h"
#include "wire/gob/encoder.h"
#include "wire/rpc/head.h"
#include "wire/rpc/http.h"

namespace rpc {

struct Server::Connection {
  Connection(int fd, int listener_fd, std::shared_ptr<const PageTable> listener_pages)
      : conn(fd), peer(conn.Peer()), listener(listener_fd), pages(std::move(listener_pages)) {}
  Conn conn;
  const PeerAddr peer;
  const int listener;                            // the listening socket it came from
  const std::shared_ptr<const PageTable> pages;  // that listener's own pages, or null
  std::mutex send_mu;     // one reply on the wire at a time
  gob::Encoder enc;       // the reply stream; guarded by send_mu
  bool broken = false;    // a write failed; guarded by send_mu

  // The reading: one thread at a time holds it (it reads, or runs the call it
  // read); the request stream and the methods it found are its own.
  std::unique_ptr<gob::Decoder> dec;
  std::map<std::string, std::shared_ptr<Method>, std::less<>> found;  // methods never go away
  std::mutex mu;
  std::condition_variable share_cv;  // a call of this connection ended
  std::condition_variable spare_cv;  // the reading came free, or the connection ended
  size_t calls = 0;                  // calls running; guarded by mu
  bool reader_waits = false;         // for a call of its own to end; guarded by mu
  bool reading_held = false;         // guarded by mu
  uint64_t handoffs = 0;             // times the reading moved on; guarded by mu
  bool in_call = false;              // the reader runs a call; guarded by mu
  std::chrono::steady_clock::time_point call_start;  // of that call; guarded by mu
  size_t spares = 0;                 // threads waiting to take the reading; guarded by mu
  bool ended = false;                // no more requests; guarded by mu
  // Its threads: the first, made with it, and those hand-overs added. One that
  // is not needed any more ends early, and the watcher joins it; the rest are
  // joined by the accept loop once the last has gone, or by Stop.
  std::list<std::jthread> threads;        // guarded by mu
  size_t live = 0;                        // threads not ended; guarded by mu
  std::vector<std::thread::id> finished;  // threads ended, not joined; guarded by mu
  std::atomic<bool> done{false};          // its last thread has gone
};

// A request read and decoded, ready to run.
struct Server::PendingCall {
  std::shared_ptr<Method> m;
  std::shared_ptr<void> arg;
  std::string service_method;
  uint64_t seq = 0;
};

namespace {

const InvalidRequest kPlaceholder;

// How long a thread of a connection waits to take over the reading before it
// ends.
constexpr auto kSpareIdle = std::chrono::seconds(1);
// The watcher goes to sleep after this long without a call coming in (longer
// than kSpareIdle, so it has joined the threads that ended).
constexpr auto kWatchQuiet = std::chrono::seconds(2);

// Joins the threads of a connection that has no way to start new ones (the
// watcher no longer sees it).
void JoinThreads(std::mutex& mu, std::list<std::jthread>& threads) {
  for (;;) {
    std::list<std::jthread> batch;
    {
      std::lock_guard<std::mutex> lock(mu);
      batch.swap(threads);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

// Names the calling thread as the thread list of the diagnostics pages shows it.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Server::Server(ServerOptions opts) : opts_(opts), slots_(opts.max_calls) {}

Server::~Server() { Stop(); }

errs::error Server::AddMethod(const std::string& service, std::shared_ptr<Method> m) {
  if (service.empty() || service.find('.') != std::string::npos)
    return errs::New("rpc.Register: invalid service name \"" + service + "\"");
  if (m->name.empty()) return errs::New("rpc.Register: empty method name");
  std::lock_guard<std::mutex> lock(mu_);
  auto& methods = services_[service];
  if (methods.count(m->name)) return errs::New("rpc: method already defined: " + service + "." + m->name);
  methods.emplace(m->name, std::move(m));
  return nullptr;
}

std::shared_ptr<Server::Method> Server::Find(const std::string& service_method, std::string* err) const {
  const size_t dot = service_method.rfind('.');
  if (dot == std::string::npos) {
    *err = "rpc: service/method request ill-formed: " + service_method;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto svc = services_.find(service_method.substr(0, dot));
  if (svc == services_.end()) {
    *err = "rpc: can't find service " + service_method;
    return nullptr;
  }
  auto m = svc->second.find(service_method.substr(dot + 1));
  if (m == svc->second.end()) {
    *err = "rpc: can't find method " + service_method;
    return nullptr;
  }
  return m->second;
}

void Server::SetPeerAdmission(PeerAdmission admit) {
  std::lock_guard<std::mutex> lock(mu_);
  admit_ = std::move(admit);
}

void Server::HandleHTTP(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_[path] = std::move(handler);
}

errs::error Server::Listen(const std::string& addr, uint16_t* bound, std::shared_ptr<const PageTable> pages) {
  Listener l;
  uint16_t port = 0;
  if (errs::error err = rpc::Listen(addr, &l.fd, &port)) return err;
  if (bound) *bound = port;
  l.port = port;
  l.pages = std::move(pages);
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close(l.fd);
    return errs::New("listen tcp " + addr + ": server stopped");
  }
  if (serving_) {
    StartListener(std::move(l));
  } else {
    pending_.push_back(std::move(l));
  }
  return nullptr;
}

void Server::Serve() {
  std::lock_guard<std::mutex> lock(mu_);
  if (serving_ || stopping_) return;
  serving_ = true;
  for (Listener& l : pending_) StartListener(std::move(l));
  pending_.clear();
}

// Called with mu_ held.
void Server::StartListener(Listener&& from) {
  Listener& l = listeners_.emplace_back(std::move(from));
  l.thread = std::jthread([this, fd = l.fd, pages = l.pages](std::stop_token st) { AcceptLoop(fd, pages, st); });
}

void Server::CloseListener(uint16_t port) {
  std::list<Listener> closing;
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto* list : {&listeners_, &pending_}) {
      for (auto it = list->begin(); it != list->end();) {
        if (it->port == port) {
          closing.splice(closing.end(), *list, it++);
        } else {
          ++it;
        }
      }
    }
  }
  for (Listener& l : closing) {
    if (l.thread.joinable()) {
      l.thread.request_stop();
      shutdown(l.fd, SHUT_RDWR);  // wakes the accept
    }
  }
  std::vector<int> fds;
  for (Listener& l : closing) {
    if (l.thread.joinable()) l.thread.join();
    fds.push_back(l.fd);
  }
  // Its connections came from the accept loops just ended; none come later.
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (std::find(fds.begin(), fds.end(), (*it)->listener) != fds.end()) {
        conns.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : conns) c->conn.Shutdown();
  for (auto& c : conns) JoinThreads(c->mu, c->threads);
  for (int fd : fds) close(fd);  // only now may the number be reused
}

void Server::Stop() {
  std::list<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    listeners.swap(listeners_);
    listeners.splice(listeners.end(), pending_);
  }
  for (Listener& l : listeners) {
    if (!l.thread.joinable()) continue;
    l.thread.request_stop();
    shutdown(l.fd, SHUT_RDWR);  // wakes the accept
  }
  for (Listener& l : listeners) {
    if (l.thread.joinable()) l.thread.join();
    close(l.fd);
  }
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->conn.Shutdown();
  for (auto& c : conns) JoinThreads(c->mu, c->threads);
  std::jthread watcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watcher.swap(watcher_);
  }
  if (watcher.joinable()) {
    {
      std::lock_guard<std::mutex> lock(watch_mu_);
      watch_stop_ = true;
    }
    watch_cv_.notify_all();
    watcher.join();
  }
}

// Joins the threads of connections that have ended.
void Server::Reap() {
  std::list<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) JoinThreads(c->mu, c->threads);
}

void Server::AcceptLoop(int lfd, std::shared_ptr<const PageTable> pages, std::stop_token st) {
  NameThread("rpc-accept");
  while (!st.stop_requested()) {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (st.stop_requested() || e == EINVAL || e == EBADF) return;
      if (e == EINTR || e == ECONNABORTED) continue;
      qlog::Errorf("rpc: accept: %v", platform::Errno(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors: let some close
      continue;
    }
    Reap();
    auto c = std::make_shared<Connection>(fd, lfd, pages);
    PeerAdmission admit;
    {
      std::lock_guard<std::mutex> lock(mu_);
      admit = admit_;
    }
    if (admit && !admit(c->peer)) {
      qlog::Debugf("rpc: connection from %s refused", c->peer.String());
      continue;  // closed with c
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (conns_.size() >= opts_.max_connections) {
      qlog::Errorf("rpc: connection from %s refused: %d connections open", c->peer.String(), conns_.size());
      continue;
    }
    conns_.push_back(c);
    std::lock_guard<std::mutex> cl(c->mu);
    ++c->live;
    c->threads.emplace_back([this, c] {
      NameThread("rpc-conn");
      ServeConnection(c);
      Leave(*c);
    });
  }
}

void Server::ServeConnection(const std::shared_ptr<Connection>& c) {
  for (;;) {
    std::string head;
    if (errs::error err = c->conn.ReadHead(opts_.max_head_bytes, &head)) {
      if (err.Error() == "http: request header too large") {
        c->conn.WriteAll(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
      }
      break;
    }
    HttpRequest req;
    req.remote = c->peer.String();
    if (ParseRequestHead(head, &req)) {
      c->conn.WriteAll(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
      break;
    }
    HttpReply reply;
    if (opts_.rpc_paths && req.path == kRpcPath) {
      if (req.method == "CONNECT") {
        if (c->conn.WriteAll(std::string("HTTP/1.0 ") + kConnected + "\n\n")) break;
        ServeRpc(c);  // the connection may go on in other threads
        return;
      }
      reply.status = 405;
      reply.body = "405 must CONNECT\n";
    } else if (opts_.rpc_paths && req.path == kDebugPath) {
      reply.content_type = "text/html; charset=utf-8";
      reply.body = DebugPage();
    } else {
      HttpHandler page;
      if (c->pages) {
        auto it = c->pages->find(req.path);
        if (it != c->pages->end()) page = it->second;
      }
      if (!page) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pages_.find(req.path);
        if (it != pages_.end()) page = it->second;
      }
      if (page) {
        try {
          page(req, &reply);
        } catch (const std::exception& e) {
          qlog::Errorf("rpc: page %s failed: %s", req.path, std::string(e.what()));
          reply = HttpReply{500, "text/plain; charset=utf-8", "500 Internal Server Error\n"};
        }
      } else {
        reply.status = 404;
        reply.body = "404 page not found\n";
      }
    }
    const bool close = !req.KeepAlive() || req.HasBody();
    if (c->conn.WriteAll(FormatResponse(req, reply, close)) || close) break;
  }
  std::lock_guard<std::mutex> lock(c->mu);
  c->ended = true;
}

// A thread of the connection ends; the last one closes it.
void Server::Leave(Connection& c) {
  std::lock_guard<std::mutex> lock(c.mu);
  c.finished.push_back(std::this_thread::get_id());
  if (--c.live == 0) {
    c.conn.Shutdown();
    c.done = true;
  }
}

void Server::ServeRpc(const std::shared_ptr<Connection>& c) {
  gob::DecoderLimits limits;
  limits.max_message = opts_.max_message;
  c->dec = std::make_unique<gob::Decoder>(&c->conn, limits);
  StartWatcher();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->reading_held = true;
  }
  ReadAndRun(c, false);
}

// Runs on the threads of a connection (`spare`: one a hand-over added, which
// starts by waiting for the reading): holding the reading, reads a call and
// runs it, and again. A thread whose reading moved on while its call ran
// waits to take it back, unless another thread already waits. Returns once
// the connection has no more requests, or when the thread is not needed
// (another waits, or it waited kSpareIdle in vain).
void Server::ReadAndRun(const std::shared_ptr<Connection>& c, bool spare) {
  const size_t share = std::max<size_t>(1, opts_.max_calls_per_connection);
  std::unique_lock<std::mutex> lock(c->mu);
  for (;;) {
    if (spare) {  // counted in c->spares by whoever made it one
      const bool wanted = c->spare_cv.wait_for(lock, kSpareIdle, [&] { return !c->reading_held || c->ended; });
      --c->spares;
      if (!wanted || c->ended) return;
      c->reading_held = true;
      spare = false;
    }
    lock.unlock();
    PendingCall call;
    const bool more = NextCall(*c, &call);
    lock.lock();
    if (!more) {
      c->ended = true;
      c->reading_held = false;
      c->spare_cv.notify_all();
      return;
    }
    if (c->calls >= share) {
      c->reader_waits = true;
      c->share_cv.wait(lock, [&] { return c->calls < share; });
      c->reader_waits = false;
    }
    ++c->calls;
    lock.unlock();
    slots_.Acquire();
    calls_started_.fetch_add(1, std::memory_order_relaxed);
    if (watch_asleep_.load()) {
      std::lock_guard<std::mutex> wl(watch_mu_);
      watch_asleep_ = false;
      watch_cv_.notify_one();
    }
    lock.lock();
    const uint64_t handoffs = c->handoffs;
    c->in_call = true;
    c->call_start = std::chrono::steady_clock::now();
    lock.unlock();
    RunCall(c, call);
    call = PendingCall{};  // the argument goes before the slot does
    slots_.Release();
    lock.lock();
    --c->calls;
    if (c->reader_waits) c->share_cv.notify_one();
    if (c->handoffs == handoffs) {
      c->in_call = false;  // still the reader
    } else {
      if (c->ended || c->spares > 0) return;
      ++c->spares;
      spare = true;
    }
  }
}

// Reads requests until one names a method and its argument decodes (the
// others are answered here); false when the connection has no more.
bool Server::NextCall(Connection& c, PendingCall* call) {
  gob::Decoder& dec = *c.dec;
  for (;;) {
    Request req;
    if (errs::error err = dec.Decode(&req)) {
      if (!gob::IsEOF(err)) qlog::Debugf("rpc: server cannot decode request: %v", err);
      return false;
    }
    std::shared_ptr<Method> m;
    if (auto it = c.found.find(req.ServiceMethod); it != c.found.end()) {
      m = it->second;
    } else {
      std::string failure;
      m = Find(req.ServiceMethod, &failure);
      if (!m) {
        dec.Skip();  // the argument that came with it
        Reply(c, req.ServiceMethod, req.Seq, failure, &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
        continue;
      }
      c.found.emplace(req.ServiceMethod, m);
    }
    std::shared_ptr<void> arg = m->make_arg();
    if (errs::error err = dec.DecodeObject(*m->arg, arg.get())) {
      Reply(c, req.ServiceMethod, req.Seq, err.Error(), &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
      if (dec.StreamBroken()) return false;  // no next request to find
      continue;
    }
    call->m = std::move(m);
    call->arg = std::move(arg);
    call->service_method = std::move(req.ServiceMethod);
    call->seq = req.Seq;
    return true;
  }
}

void Server::RunCall(const std::shared_ptr<Connection>& c, PendingCall& call) {
  const std::string& sm = call.service_method;
  call.m->calls.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<void> reply = call.m->make_reply();
  errs::error err;
  try {
    err = call.m->call(call.arg.get(), reply.get());
  } catch (const std::exception& e) {
    qlog::Errorf("rpc: method %s failed: %s", sm, std::string(e.what()));
    err = errs::New("rpc: method " + sm + " failed");
  } catch (...) {
    qlog::Errorf("rpc: method %s failed", sm);
    err = errs::New("rpc: method " + sm + " failed");
  }
  if (err) {
    Reply(*c, sm, call.seq, err.Error(), &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
  } else {
    Reply(*c, sm, call.seq, "", call.m->reply, reply.get());
  }
}

void Server::StartWatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  if (watcher_.joinable() || stopping_) return;
  watcher_ = std::jthread([this] { Watch(); });
}

// Every `handoff_after` while calls come in, hands on the reading of the
// connections whose call has run longer than that (so a call behind a long
// one starts within twice that); sleeps once no call has come in for a while.
void Server::Watch() {
  NameThread("rpc-watch");
  const auto tick = std::max<std::chrono::microseconds>(opts_.handoff_after, std::chrono::microseconds(100));
  const int quietTicks = static_cast<int>(kWatchQuiet / tick);  // then sleeps until a call comes in
  int quiet = 0;
  uint64_t seen = calls_started_.load(std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(watch_mu_);
  while (!watch_stop_) {
    watch_cv_.wait_for(lock, tick, [&] { return watch_stop_; });
    if (watch_stop_) break;
    lock.unlock();
    const bool running = HandOffLongCalls();
    const uint64_t started = calls_started_.load(std::memory_order_relaxed);
    quiet = (running || started != seen) ? 0 : quiet + 1;
    seen = started;
    lock.lock();
    if (quiet < quietTicks) continue;
    // A reader takes its slot before it looks whether the watcher sleeps, and
    // the watcher says it sleeps before it looks at the slots: one of the two
    // sees the other.
    watch_asleep_ = true;
    if (slots_.Used() != 0) {
      watch_asleep_ = false;
      continue;
    }
    watch_cv_.wait(lock, [&] { return !watch_asleep_ || watch_stop_; });
    quiet = 0;
  }
}

// Gives the reading of each connection whose reader has run its call for
// longer than `handoff_after` to a spare thread of the connection, or a new
// one. True when some reader runs a call.
bool Server::HandOffLongCalls() {
  const auto now = std::chrono::steady_clock::now();
  bool running = false;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> cl(c->mu);
    for (std::thread::id id : c->finished) {
      auto it = std::find_if(c->threads.begin(), c->threads.end(), [&](const std::jthread& t) { return t.get_id() == id; });
      if (it == c->threads.end()) continue;
      it->join();  // it takes no lock after it said it ended
      c->threads.erase(it);
    }
    c->finished.clear();
    if (!c->in_call || c->ended) continue;
    running = true;
    if (now - c->call_start < opts_.handoff_after) continue;
    if (c->spares == 0) {
      try {
        c->threads.emplace_back([this, c] {
          NameThread("rpc-conn");
          ReadAndRun(c, true);
          Leave(*c);
        });
      } catch (const std::system_error& e) {
        qlog::Errorf("rpc: no thread to go on reading %s: %s", c->peer.String(), std::string(e.what()));
        continue;  // the connection's next call waits for this one
      }
      ++c->spares;
      ++c->live;
    }
    ++c->handoffs;
    c->reading_held = false;
    c->in_call = false;
    c->spare_cv.notify_one();
  }
  return running;
}

void Server::Reply(Connection& c, const std::string& service_method, uint64_t seq, const std::string& error,
                   const gob::TypeInfo* type, const void* value) {
  std::lock_guard<std::mutex> lock(c.send_mu);
  if (c.broken) return;
  const gob::Encoder::Mark mark = c.enc.Checkpoint();
  errs::error err = c.enc.Encode(Response{service_method, seq, error});
  if (!err) err = c.enc.EncodeObject(*type, value);
  if (err) {
    // The reply cannot travel: its error does, and the stream stays whole.
    c.enc.RollbackTo(mark);
    qlog::Errorf("rpc: cannot encode the reply of %s: %v", service_method, err);
    c.enc.Encode(Response{service_method, seq, "rpc: cannot encode reply: " + err.Error()});
    c.enc.Encode(kPlaceholder);
  }
  err = c.conn.WriteAll(c.enc.Pieces());
  c.enc.ClearOutput();
  if (err) {
    c.broken = true;
    c.conn.Shutdown();  // the reader ends; the remaining calls are dropped
  }
}

std::string Server::DebugPage() const {
  // The layout of Go's net/rpc debug template, whitespace and all.
  std::string out = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [service, methods] : services_) {
    out += "\n\t<hr>\n\tService " + HtmlEscape(service) +
           "\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th align=center>Calls</th>\n\t\t";
    for (const auto& [name, m] : methods) {
      out += "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>" + HtmlEscape(name) + "(" +
             HtmlEscape(m->arg->go_string) + ", " + HtmlEscape("*" + m->reply->go_string) +
             ") error</td>\n\t\t\t<td align=center>" +
             std::to_string(m->calls.load()) + "</td>\n\t\t\t</tr>\n\t\t";
    }
    out += "\n\t\t</table>\n\t";
  }
  out += "\n\t</body>\n\t</html>";
  return out;
}

// ---- calls ----

void Server::CallSlots::Acquire() {
  size_t n = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (n < max_) {
      if (used_.compare_exchange_weak(n, n + 1)) return;
      continue;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before it looks at the slots, and a release looks at the count
    // after it freed one: the wake-up cannot pass between the two.
    waiters_.fetch_add(1);
    cv_.wait(lock, [&] { return used_.load() < max_; });
    waiters_.fetch_sub(1);
    n = used_.load();
  }
}

void Server::CallSlots::Release() {
  used_.fetch_sub(1);
  if (waiters_.load() != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_one();
  }
}

}  // namespace rpc
