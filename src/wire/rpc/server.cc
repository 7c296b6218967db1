#include "wire/rpc/server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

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
  std::mutex calls_mu;
  std::condition_variable calls_cv;  // a call of this connection ended
  size_t calls = 0;                  // calls not yet answered; guarded by calls_mu
  std::atomic<bool> done{false};
  std::jthread thread;    // reads the connection; joined by the accept loop or Stop
};

namespace {

const InvalidRequest kPlaceholder;

// Names the calling thread as the thread list of the diagnostics pages shows it.
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Server::Server(ServerOptions opts) : opts_(opts), runner_(opts.max_calls) {}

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
  for (auto& c : conns) c->thread.join();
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
  for (auto& c : conns) c->thread.join();
  runner_.Stop();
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
  for (auto& c : ended) c->thread.join();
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
    c->thread = std::jthread([this, c] {
      NameThread("rpc-conn");
      ServeConnection(c);
      c->done = true;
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
        ServeRpc(c);
        break;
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
  c->conn.Shutdown();
}

void Server::ServeRpc(const std::shared_ptr<Connection>& c) {
  gob::DecoderLimits limits;
  limits.max_message = opts_.max_message;
  gob::Decoder dec(&c->conn, limits);
  for (;;) {
    Request req;
    if (errs::error err = dec.Decode(&req)) {
      if (!gob::IsEOF(err)) qlog::Debugf("rpc: server cannot decode request: %v", err);
      break;
    }
    std::string failure;
    std::shared_ptr<Method> m = Find(req.ServiceMethod, &failure);
    if (!m) {
      dec.Skip();  // the argument that came with it
      Reply(c, req.ServiceMethod, req.Seq, failure, &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
      continue;
    }
    std::shared_ptr<void> arg = m->make_arg();
    if (errs::error err = dec.DecodeObject(*m->arg, arg.get())) {
      Reply(c, req.ServiceMethod, req.Seq, err.Error(), &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
      if (dec.StreamBroken()) break;  // no next request to find
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(c->calls_mu);
      c->calls_cv.wait(lock, [&] { return c->calls < std::max<size_t>(1, opts_.max_calls_per_connection); });
      ++c->calls;
    }
    const bool started = runner_.Run([this, c, m, arg, sm = std::move(req.ServiceMethod), seq = req.Seq] {
      m->calls.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<void> reply = m->make_reply();
      errs::error err;
      try {
        err = m->call(arg.get(), reply.get());
      } catch (const std::exception& e) {
        qlog::Errorf("rpc: method %s failed: %s", sm, std::string(e.what()));
        err = errs::New("rpc: method " + sm + " failed");
      } catch (...) {
        qlog::Errorf("rpc: method %s failed", sm);
        err = errs::New("rpc: method " + sm + " failed");
      }
      if (err) {
        Reply(c, sm, seq, err.Error(), &gob::TypeOf<InvalidRequest>(), &kPlaceholder);
      } else {
        Reply(c, sm, seq, "", m->reply, reply.get());
      }
      CallEnded(*c);
    });
    if (!started) {
      CallEnded(*c);
      break;
    }
  }
  std::unique_lock<std::mutex> lock(c->calls_mu);
  c->calls_cv.wait(lock, [&] { return c->calls == 0; });
}

void Server::CallEnded(Connection& c) {
  std::lock_guard<std::mutex> lock(c.calls_mu);
  --c.calls;
  c.calls_cv.notify_all();  // under the lock: the reader may end the connection once it wakes
}

void Server::Reply(const std::shared_ptr<Connection>& c, const std::string& service_method, uint64_t seq,
                   const std::string& error, const gob::TypeInfo* type, const void* value) {
  std::lock_guard<std::mutex> lock(c->send_mu);
  if (c->broken) return;
  const gob::Encoder::Mark mark = c->enc.Checkpoint();
  errs::error err = c->enc.Encode(Response{service_method, seq, error});
  if (!err) err = c->enc.EncodeObject(*type, value);
  if (err) {
    // The reply cannot travel: its error does, and the stream stays whole.
    c->enc.RollbackTo(mark);
    qlog::Errorf("rpc: cannot encode the reply of %s: %v", service_method, err);
    c->enc.Encode(Response{service_method, seq, "rpc: cannot encode reply: " + err.Error()});
    c->enc.Encode(kPlaceholder);
  }
  err = c->conn.WriteAll(c->enc.Pieces());
  c->enc.ClearOutput();
  if (err) {
    c->broken = true;
    c->conn.Shutdown();  // the reader ends; the remaining calls are dropped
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

bool Server::CallRunner::Run(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  slot_cv_.wait(lock, [&] { return busy_ < max_ || stop_; });
  if (stop_) return false;
  ++busy_;
  queue_.push_back(std::move(fn));
  // Every queued call needs a thread of its own, now.
  if (queue_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this](std::stop_token st) { Work(st); });
  } else {
    work_cv_.notify_one();
  }
  return true;
}

void Server::CallRunner::Work(std::stop_token) {
  NameThread("rpc-call");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (queue_.empty()) return;  // stopped, nothing left
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // its captures go before the slot does
    lock.lock();
    --busy_;
    slot_cv_.notify_one();
  }
}

void Server::CallRunner::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  slot_cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace rpc
