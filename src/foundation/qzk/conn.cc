/*
 * Carries ZooKeeper requests over a TLS socket and pairs each reply with the call that waits for
 * it. Open dials, shakes hands and asks for the session under deadlines, and only then builds a
 * Conn, whose constructor starts Run on its own thread. Call puts a frame in outq_ and an entry in
 * pending_ under mu_, wakes that thread through an eventfd and waits on a one-shot channel. Run
 * writes the queue and passes incoming frames to Dispatch, which answers the oldest entry or fires
 * watches. When Run ends, Fail answers whatever is still waiting.
 */
#include "foundation/qzk/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qzk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

errs::error ConnError(std::string text) { return errs::error(std::make_shared<const ZkError>(kConnectionLoss, std::move(text))); }

// Turns a deadline into a poll timeout. A passed deadline gives 0, never a negative number, which
// poll would take as no limit; the cap keeps the result within an int, so 90 s left gives 60000.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A non-blocking TCP connection to host:port within the deadline.
std::pair<int, errs::error> Dial(const std::string& server, const std::string& host, const std::string& port,
                                 Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return {-1, ConnError("ZooKeeper server " + server + ": cannot resolve " + host + ": " + gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        // The time left is worked out again on each turn, so signals cannot stretch the deadline.
        // The addresses share it: once it has passed, a later one gets a poll of 0 ms.
        do {
          n = ::poll(&p, 1, RemainingMs(deadline));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
          err = ETIMEDOUT;
        } else {
          // A socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR
          // holds the outcome, 0 meaning connected.
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {fd, nullptr};
    }
    why = std::strerror(err);
    ::close(fd);
  }
  return {-1, ConnError("ZooKeeper server " + server + ": connect: " + why)};
}

// Waits until the socket is ready for what the last TLS call asked for.
bool WaitSsl(int fd, int ssl_err, Clock::time_point deadline) {
  // A TLS read may need to write and a write may need to read, so the event follows the error
  // code, not the call made. False covers both a passed deadline and a failed poll.
  pollfd p{fd, static_cast<short>(ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int n;
  do {
    n = ::poll(&p, 1, RemainingMs(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The text of a failed TLS call: OpenSSL's queue, else the system error.
std::string SslFailure(int ssl_err, int ret) {
  // Works from what the failed call left behind, so it must run before anything else changes errno
  // or this thread's OpenSSL queue.
  std::string text = OpenSSLErrors();
  if (!text.empty()) return text;
  if (ssl_err == SSL_ERROR_ZERO_RETURN || (ssl_err == SSL_ERROR_SYSCALL && ret == 0)) return "connection closed by the server";
  if (ssl_err == SSL_ERROR_SYSCALL) return errno ? std::strerror(errno) : "connection closed by the server";
  return "TLS error " + std::to_string(ssl_err);
}

// Writes all of `data` over TLS before the deadline (set-up phase only).
errs::error WriteAllSsl(SSL* ssl, int fd, std::string_view data, Clock::time_point deadline,
                        const std::string& server) {
  size_t off = 0;
  while (off < data.size()) {
    // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
    // would make a plain WANT_READ look fatal.
    ERR_clear_error();
    const int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitSsl(fd, e, deadline)) continue;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return ConnError("ZooKeeper server " + server + ": timed out sending the session request");
    }
    return ConnError("ZooKeeper server " + server + ": sending the session request: " + SslFailure(e, n));
  }
  return nullptr;
}

// Reads one frame over TLS before the deadline (set-up phase only).
errs::error ReadFrameSsl(SSL* ssl, int fd, FrameReader& frames, std::string& frame, Clock::time_point deadline,
                         const std::string& server) {
  for (;;) {
    errs::error ferr;
    // Looks for a whole frame before reading, since one read may bring only part of it. Bytes past
    // the frame stay in `frames`, where Open checks for them.
    if (frames.Next(frame, ferr)) return nullptr;
    if (ferr) return ConnError("ZooKeeper server " + server + ": " + ferr.Error());
    char buf[4096];
    ERR_clear_error();
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitSsl(fd, e, deadline)) continue;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return ConnError("ZooKeeper server " + server + ": no answer to the session request in time");
    }
    return ConnError("ZooKeeper server " + server + ": reading the session answer: " + SslFailure(e, n));
  }
}

// Lays out length, xid, op and body. The length counts the eight bytes of xid and op but not
// itself: a ping, with no body, has length 8 and takes 12 bytes in all.
std::string Framed(int32_t xid, int32_t op, std::string_view body) {
  Writer w;
  w.Int(xid).Int(op);
  std::string payload = w.Bytes();
  payload.append(body);
  Writer f;
  f.Int(static_cast<int32_t>(payload.size()));
  return f.Bytes() + payload;
}

}  // namespace

int32_t ErrorCode(const errs::error& err) {
  if (!err) return kOk;
  if (const ZkError* z = err.As<ZkError>()) return z->Code();
  return kSystemError;
}

// "zk1:2281" gives zk1 and 2281, "[::1]:2281" gives ::1 and 2281, while "::1" is refused because
// its first and last colon differ. The outputs may already be changed when the result is false.
bool SplitHostPort(std::string_view server, std::string& host, std::string& port) {
  port = "2181";
  if (server.empty()) return false;
  if (server.front() == '[') {
    const size_t close = server.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(server.substr(1, close - 1));
    std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return false;
      port = std::string(rest.substr(1));
    }
  } else {
    const size_t colon = server.rfind(':');
    if (colon != std::string_view::npos && server.find(':') != colon) return false;  // bare IPv6 needs brackets
    host = std::string(server.substr(0, colon));
    if (colon != std::string_view::npos) {
      if (colon + 1 == server.size()) return false;
      port = std::string(server.substr(colon + 1));
    }
  }
  if (host.empty()) return false;
  // Checking for digits and then for at most five of them comes before stoi, which throws on other
  // text or on a number too big for an int. Ports 1 to 65535 pass.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return port.size() <= 5 && std::stoi(port) > 0 && std::stoi(port) < 65536;
}

std::pair<std::unique_ptr<Conn>, errs::error> Conn::Open(const std::string& server, const TLSConfig& tls,
                                                         const ConnOptions& options) {
  std::string host, port;
  if (!SplitHostPort(server, host, port)) {
    return {nullptr, ConnError("ZooKeeper server \"" + server + "\": not a host:port address")};
  }
  if (!tls) return {nullptr, ConnError("ZooKeeper server " + server + ": no TLS settings")};
  auto [fd, derr] = Dial(server, host, port, Clock::now() + options.dial_timeout);
  if (derr) return {nullptr, derr};

  const Clock::time_point deadline = Clock::now() + options.handshake_timeout;
  ERR_clear_error();
  SSL* ssl = SSL_new(tls.get());
  if (!ssl) {
    ::close(fd);
    return {nullptr, ConnError("ZooKeeper server " + server + ": cannot make a TLS session: " + OpenSSLErrors())};
  }
  // SSL_set_fd does not make the SSL object own the socket, so both are released here.
  auto fail = [&](errs::error err) {
    SSL_free(ssl);
    ::close(fd);
    return std::pair<std::unique_ptr<Conn>, errs::error>{nullptr, std::move(err)};
  };
  // The server's certificate must name the host dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries, a name against its DNS names. The
  // server name extension goes out for names only, as TLS allows no address in it.
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  SSL_set_fd(ssl, fd);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int e = SSL_get_error(ssl, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitSsl(fd, e, deadline)) continue;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      return fail(ConnError("ZooKeeper server " + server + ": TLS handshake timed out"));
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return fail(ConnError("ZooKeeper server " + server + ": certificate refused: " +
                            X509_verify_cert_error_string(verify)));
    }
    return fail(ConnError("ZooKeeper server " + server + ": TLS handshake failed: " + SslFailure(e, rc)));
  }

  ConnectRequest req;
  req.timeOut = static_cast<int32_t>(options.session_timeout.count());
  const std::string frame = Writer().Buffer(EncodeConnectRequest(req)).Bytes();  // length, then the request
  if (errs::error err = WriteAllSsl(ssl, fd, frame, deadline, server)) return fail(err);
  FrameReader frames(kConnectResponseFixed);
  std::string answer;
  if (errs::error err = ReadFrameSsl(ssl, fd, frames, answer, deadline, server)) return fail(err);
  ConnectResponse resp;
  if (errs::error err = DecodeConnectResponse(answer, resp)) {
    return fail(ConnError("ZooKeeper server " + server + ": " + err.Error()));
  }
  if (resp.timeOut <= 0) {
    return fail(ConnError("ZooKeeper server " + server + ": the server refused the session"));
  }
  // Run starts with a FrameReader of its own, so bytes left in this one would be lost and the
  // stream read out of step.
  if (frames.Buffered() != 0) {
    return fail(ConnError("ZooKeeper server " + server + ": unexpected bytes after the session answer"));
  }
  // The time-out kept is the one the server granted, which may differ from the one asked; Run
  // derives its ping interval from it. From here ~Conn releases ssl and fd.
  std::unique_ptr<Conn> conn(new Conn(server, ssl, fd, milliseconds(resp.timeOut), resp.sessionId, options));
  return {std::move(conn), nullptr};
}

Conn::Conn(std::string server, SSL* ssl, int fd, milliseconds timeout, int64_t session_id,
           const ConnOptions& options)
    : server_(std::move(server)),
      ssl_(ssl),
      fd_(fd),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timeout_(timeout),
      session_id_(session_id),
      options_(options) {
  io_ = std::jthread([this](std::stop_token st) { Run(st); });
}

// Close joins the connection thread first; freeing the SSL object or the descriptors earlier would
// take them away from under Run.
Conn::~Conn() {
  Close();
  SSL_free(ssl_);
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Conn::Wake() {
  // Adds one to the eventfd's counter, so a wake sent before Run reaches poll is kept. Several
  // wakes may merge into one, since Run takes the whole outq_ each time.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

int32_t Conn::NextXidLocked() {
  const int32_t xid = next_xid_;
  next_xid_ = next_xid_ == INT32_MAX ? 1 : next_xid_ + 1;  // the negative ones are reserved
  return xid;
}

errs::error Conn::CloseReason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

// Has no time limit of its own: the wait ends when Dispatch sends the reply or Fail the reason. It
// must not run on the connection thread, which would wait for a reply that it alone can read.
Conn::Reply Conn::Call(int32_t op, std::string_view body, std::string_view what, std::string_view watch_path,
                       Watch* watch) {
  auto [reply_tx, reply_rx] = conc::MakeOneShot<Reply>();
  {
    std::lock_guard lock(mu_);
    // Fail sets close_reason_ and takes the pending list under this same lock, so a request is
    // either refused here or queued in time for Fail to answer it.
    if (close_reason_) return Reply{close_reason_, {}};
    const int32_t xid = op == kOpAuth ? kXidAuth : NextXidLocked();
    Pending p{xid, std::string(what), std::string(watch_path), std::move(reply_tx), {}};
    if (!watch_path.empty() && watch) {
      auto [watch_tx, watch_rx] = conc::MakeOneShot<Event>();
      p.watch = std::move(watch_tx);
      *watch = std::move(watch_rx);
    }
    // The frame and its pending entry are added under one lock, so both queues keep the same
    // order. Dispatch relies on this, comparing a reply with the front entry only.
    outq_ += Framed(xid, op, body);
    pending_.push_back(std::move(p));
  }
  Wake();
  std::optional<Reply> r = reply_rx.Wait();
  if (!r) return Reply{ConnError("ZooKeeper " + std::string(what) + " on " + server_ + ": connection ended"), {}};
  return std::move(*r);
}

errs::error Conn::AddAuth(std::string_view scheme, std::string_view auth, std::string_view who) {
  Reply r = Call(kOpAuth, EncodeAuth(scheme, auth), "authentication as " + std::string(who));
  if (r.err && ErrorCode(r.err) != kConnectionLoss) {
    // The server ends the session after a refused authentication.
    Close();
  }
  return r.err;
}

std::pair<bool, errs::error> Conn::Exists(const std::string& path) {
  Reply r = Call(kOpExists, EncodePathWatch(path, false), "exists " + path);
  if (ErrorCode(r.err) == kNoNode) return {false, nullptr};
  if (r.err) return {false, r.err};
  Stat st;
  if (errs::error err = DecodeStat(r.body, st)) return {false, err};
  return {true, nullptr};
}

errs::error Conn::Create(const std::string& path, std::string_view data, const std::vector<ACL>& acl, int32_t flags) {
  Reply r = Call(kOpCreate, EncodeCreate(path, data, acl, flags), "create " + path);
  if (r.err) return r.err;
  std::string created;
  return DecodeCreate(r.body, created);
}

Conn::Data Conn::GetW(const std::string& path) {
  Data d;
  Reply r = Call(kOpGetData, EncodePathWatch(path, true), "get " + path, path, &d.watch);
  // Call fills d.watch before the reply is known, so a failure has to take it back, or the caller
  // would hold a watch without data.
  if (r.err) {
    d.err = r.err;
    d.watch = Watch();
    return d;
  }
  if (errs::error err = DecodeGetData(r.body, d.data, d.stat)) {
    d.err = err;
    d.watch = Watch();
  }
  return d;
}

void Conn::Close() {
  std::lock_guard close_lock(close_mu_);
  if (!io_.joinable()) return;
  if (Alive()) {
    // Ask the server to end the session now rather than at its time-out; it
    // answers and then closes the connection.
    auto [reply_tx, reply_rx] = conc::MakeOneShot<Reply>();
    {
      std::lock_guard lock(mu_);
      // From now on Fail reports the end as the client's doing, even if Run notices the server
      // hanging up first.
      closing_ = true;
      if (!close_reason_) {
        const int32_t xid = NextXidLocked();
        outq_ += Framed(xid, kOpCloseSession, {});
        pending_.push_back(Pending{xid, "close session", {}, std::move(reply_tx), {}});
      }
    }
    Wake();
    reply_rx.WaitFor(std::chrono::seconds(1));
  }
  io_.request_stop();
  Wake();
  io_.join();
}

// Runs on the connection thread after its loop has ended. Both tables are swapped out under mu_
// and answered once it is released, so the threads that wake up can take the lock at once.
void Conn::Fail(const errs::error& why) {
  std::deque<Pending> pending;
  std::map<std::string, std::vector<conc::OneShotSender<Event>>> watches;
  {
    std::lock_guard lock(mu_);
    if (!close_reason_) {
      close_reason_ = closing_ ? ConnError("ZooKeeper server " + server_ + ": connection closed by the client") : why;
    }
    pending.swap(pending_);
    watches.swap(data_watches_);
    outq_.clear();
    closed_ = true;
  }
  const errs::error reason = CloseReason();
  for (Pending& p : pending) p.reply.Send(Reply{reason, {}});
  for (auto& [path, senders] : watches) {
    for (auto& s : senders) s.Send(Event{kEventNone, kStateDisconnected, path, reason});
  }
}

// Sorts a frame by its xid: ping answers and watch events carry reserved numbers and have no
// pending entry, anything else must answer the oldest request. A returned error ends the
// connection, while an error code for one request goes to its caller alone.
errs::error Conn::Dispatch(std::string_view frame) {
  ReplyHeader h;
  std::string_view body;
  if (errs::error err = DecodeReplyHeader(frame, h, body)) return err;
  if (h.xid == kXidPing) return nullptr;
  if (h.xid == kXidWatchEvent) {
    WatcherEvent ev;
    if (errs::error err = DecodeWatcherEvent(body, ev)) return err;
    if (ev.type == kEventNone) {
      // A change of the session's state: an expired session is the end.
      if (ev.state == kStateExpired) return ConnError("ZooKeeper server " + server_ + ": session expired");
      return nullptr;
    }
    if (ev.type != kEventNodeDataChanged && ev.type != kEventNodeDeleted) return nullptr;  // no such watches are set
    // A ZooKeeper watch fires once, so the path's entry goes away with all its senders; hearing of
    // a further change takes another GetW.
    std::vector<conc::OneShotSender<Event>> fire;
    {
      std::lock_guard lock(mu_);
      auto it = data_watches_.find(ev.path);
      if (it != data_watches_.end()) {
        fire = std::move(it->second);
        data_watches_.erase(it);
      }
    }
    for (auto& s : fire) s.Send(Event{ev.type, ev.state, ev.path, nullptr});
    return nullptr;
  }
  Pending p;
  {
    std::lock_guard lock(mu_);
    // Replies come in the order of the requests. With request 5 at the front, a reply numbered 7
    // means the two sides are out of step and later replies could reach the wrong callers.
    if (pending_.empty() || pending_.front().xid != h.xid) {
      return ConnError("ZooKeeper server " + server_ + ": reply to request " + std::to_string(h.xid) +
                       ", which is not the one waiting");
    }
    p = std::move(pending_.front());
    pending_.pop_front();
    // The server sets this watch only when the read succeeds. It is recorded before the next frame
    // is handled, so a change reported right behind the reply finds it; after a failure the sender
    // goes away with p.
    if (h.err == kOk && !p.watch_path.empty()) data_watches_[p.watch_path].push_back(std::move(p.watch));
  }
  if (h.err != kOk) {
    std::string text = "ZooKeeper " + p.what + " on " + server_ + ": " + CodeText(h.err);
    p.reply.Send(Reply{errs::error(std::make_shared<const ZkError>(h.err, std::move(text))), {}});
  } else {
    p.reply.Send(Reply{nullptr, std::string(body)});
  }
  return nullptr;
}

// One turn takes the queue, writes, reads until dry, checks for silence and sleeps in poll. Each
// way out of the loop sets `why`, which Fail needs. While this thread runs it alone uses ssl_, so
// the TLS calls take no lock.
void Conn::Run(std::stop_token st) {
  FrameReader frames(kReplyHeaderSize);
  std::string wbuf;
  size_t wpos = 0;
  Clock::time_point last_send = Clock::now(), last_recv = Clock::now();
  // With a time-out of 1000 ms, a ping goes out after 333 ms without a send, which leaves time for
  // an answer before the silence limit of 1000 ms.
  const Clock::duration ping_every = timeout_ / 3;
  const Clock::duration silence_limit = timeout_;
  const std::string ping = Framed(kXidPing, kOpPing, {});
  errs::error why;
  bool clean = false;

  while (!why) {
    if (st.stop_requested()) {
      why = ConnError("ZooKeeper server " + server_ + ": connection closed by the client");
      clean = true;
      break;
    }
    {
      std::lock_guard lock(mu_);
      wbuf += outq_;
      outq_.clear();
    }
    const Clock::time_point now = Clock::now();
    // Only with nothing left to write: unsent bytes will do a ping's work once they go out, and
    // more pings would pile up behind a blocked socket.
    if (options_.send_pings && wbuf.size() == wpos && now - last_send >= ping_every) wbuf += ping;

    bool want_write = false;
    while (wpos < wbuf.size()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, wbuf.data() + wpos, static_cast<int>(std::min<size_t>(wbuf.size() - wpos, 1 << 30)));
      if (n > 0) {
        wpos += static_cast<size_t>(n);
        last_send = Clock::now();
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        want_write = e == SSL_ERROR_WANT_WRITE;
        break;
      }
      why = ConnError("ZooKeeper server " + server_ + ": sending: " + SslFailure(e, n));
      break;
    }
    if (why) break;
    if (wpos == wbuf.size()) {
      wbuf.clear();
      wpos = 0;
    }

    // Frames are handled as soon as they are whole, so at most one partial
    // frame is ever held; those that arrived whole are handled even when the
    // connection then ends (a refusal's reply comes just before the server
    // hangs up).
    std::string frame;
    // Reads until OpenSSL has nothing more to give. Bytes it has already taken from the socket do
    // not make poll return, so stopping early could leave a reply lying there while the thread
    // sleeps.
    for (;;) {
      char buf[16384];
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, sizeof buf);
      const int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      const bool ended = n <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
      // Taken before the frames are handled, since that work may change errno or the error queue.
      const std::string end_text = ended ? SslFailure(e, n) : std::string();
      if (n > 0) {
        frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
        last_recv = Clock::now();
      }
      errs::error ferr;
      while (frames.Next(frame, ferr)) {
        if (errs::error derr = Dispatch(frame)) {
          ferr = derr;
          break;
        }
      }
      if (ferr) {
        why = ConnError("ZooKeeper server " + server_ + ": " + ferr.Error());
        break;
      }
      if (n > 0) continue;
      if (ended) {
        why = ConnError("ZooKeeper server " + server_ + ": " + end_text);
        break;
      }
      want_write = want_write || e == SSL_ERROR_WANT_WRITE;
      break;
    }
    if (why) break;

    const Clock::time_point after = Clock::now();
    if (options_.send_pings && after - last_recv > silence_limit) {
      why = ConnError("ZooKeeper server " + server_ + ": no answer for " +
                      std::to_string(std::chrono::duration_cast<milliseconds>(after - last_recv).count()) + " ms");
      break;
    }
    Clock::time_point wake_at = Clock::now() + std::chrono::seconds(60);
    // The earlier of the two moments at which the loop must act unprompted. With a time-out of
    // 3000 ms and the last traffic both ways at 0, it wakes at 1000 to ping.
    if (options_.send_pings) wake_at = std::min(last_recv + silence_limit, last_send + ping_every);
    // A write that waits for the peer's bytes (TLS may need them) waits for
    // the socket to be readable, not writable, or this loop would spin.
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {wake_fd_, POLLIN, 0}};
    // At least 1 ms: while a blocked write holds back last_send, the ping time may lie in the
    // past, and a timeout of 0 would make the loop spin.
    const int wait_ms = std::max(1, RemainingMs(wake_at));
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
      why = ConnError("ZooKeeper server " + server_ + ": poll: " + std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      // Reading sets the eventfd's counter back to 0; otherwise each later poll would return at
      // once.
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
    }
  }
  // The close notice is for a requested stop only: after a fatal TLS error OpenSSL does not allow
  // SSL_shutdown.
  if (clean) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one try: the close notice, without waiting for the answer
  }
  ::shutdown(fd_, SHUT_RDWR);
  Fail(why);
  OPENSSL_thread_stop();  // this thread's error queue
}

}  // namespace qzk
