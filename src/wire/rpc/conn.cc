/*
 * Opens TCP sockets for both ends of the RPC transport and moves bytes over a connected one.
 * Listen and Dial share OpenSocket, which walks the resolved addresses and leaves the bind or
 * connect step to a callback. A Conn keeps its unread bytes in buf_ between pos_ and end_;
 * ReadHead and Read both consume from there, so bytes that arrive together with an HTTP head are
 * still there for the decoder. The read side has no lock and must be used by one thread at a time,
 * while Shutdown may be called from another to wake it.
 */
#include "wire/rpc/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/syserr.h"

namespace rpc {

namespace {

constexpr size_t kBufSize = 64 * 1024;

errs::error OpError(const std::string& op, int err) { return errs::New(op + ": " + platform::Errno(err).Error()); }

PeerAddr FromSockaddr(const sockaddr_storage& ss) {
  PeerAddr a;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    a.port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    a.port = ntohs(in6.sin6_port);
  }
  // For other address families the text is still empty and the port 0.
  a.ip = text;
  return a;
}

// Splits "host:port" ("[v6]:port" too); false when there is no port.
void SetNoDelay(int fd) {
  // Without this, a small request could be held back until the peer acknowledges earlier data.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as Go does for every TCP connection
}

}  // namespace

bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "::1" and "80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  // An address such as "host:" fails too, though both outputs have been written by then.
  return !port->empty();
}

std::string PeerAddr::String() const {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Conn::Conn(int fd) : fd_(fd) { SetNoDelay(fd_); }

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

PeerAddr Conn::Peer() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FromSockaddr(ss);
}

// Only shuts the socket down and leaves closing to the destructor. Closing here would free the
// descriptor number for reuse while another thread may still be in recv on it.
void Conn::Shutdown() { shutdown(fd_, SHUT_RDWR); }

// Moves the unread bytes to the front to make room behind them. Pointers that Read handed out
// earlier no longer show the same bytes afterwards.
void Conn::Compact() {
  if (pos_ == 0) return;
  std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
}

// The caller must leave room after end_: recv with a length of 0 returns 0, which would be taken
// for the end of the stream.
bool Conn::FillOnce(bool started, errs::error* err) {
  for (;;) {
    const ssize_t r = recv(fd_, buf_.get() + end_, cap_ - end_, 0);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return true;
    }
    if (r == 0) {
      *err = started ? errs::New("unexpected EOF") : gob::EofError();
      return false;
    }
    if (errno == EINTR) continue;
    *err = OpError("read tcp", errno);
    return false;
  }
}

// The result points into buf_ or big_ and belongs to the Conn, so it must be used or copied before
// the next read. A request is served from the buffer if enough is there, then by filling the
// buffer, and through big_ only if it exceeds the capacity.
const uint8_t* Conn::Read(size_t n, errs::error* err) {
  if (end_ - pos_ >= n) {
    const uint8_t* p = buf_.get() + pos_;
    pos_ += n;
    return p;
  }
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufSize);
    cap_ = kBufSize;
  }
  if (n <= cap_) {
    Compact();
    while (end_ < n) {
      // After Compact the unread bytes start at 0, so end_ > 0 means that part of this item has
      // arrived. An end of stream is then "unexpected EOF" and not a clean one.
      if (!FillOnce(end_ > 0, err)) {
        pos_ = end_ = 0;
        return nullptr;
      }
    }
    pos_ = n;
    return buf_.get();
  }
  // Larger than the buffer: collect it in memory that grows with what arrives,
  // so a length the peer only claims costs nothing.
  const size_t have = end_ - pos_;
  // For n = 200000 and a nearly empty buffer the sizes go 65536, 131072, 200000. `have` can exceed
  // kBufSize because ReadHead may have enlarged the buffer.
  size_t cap = std::min(n, std::max(have, kBufSize));
  big_ = std::make_unique_for_overwrite<uint8_t[]>(cap);
  std::memcpy(big_.get(), buf_.get() + pos_, have);
  pos_ = end_ = 0;
  size_t got = have;
  while (got < n) {
    if (got == cap) {
      const size_t bigger = std::min(n, cap * 2);
      auto next = std::make_unique_for_overwrite<uint8_t[]>(bigger);
      std::memcpy(next.get(), big_.get(), got);
      big_ = std::move(next);
      cap = bigger;
    }
    // Asks for no more than what is missing from this item, so bytes of the next one stay in the
    // socket and buf_ can be left empty.
    const ssize_t r = recv(fd_, big_.get() + got, cap - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      *err = got == 0 ? gob::EofError() : errs::New("unexpected EOF");
      big_.reset();
      return nullptr;
    } else if (errno != EINTR) {
      *err = OpError("read tcp", errno);
      big_.reset();
      return nullptr;
    }
  }
  return big_.get();
}

errs::error Conn::ReadHead(size_t max, std::string* head) {
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufSize);
    cap_ = kBufSize;
  }
  size_t scan = pos_;
  for (;;) {
    const uint8_t* b = buf_.get();
    for (size_t i = scan; i < end_; ++i) {
      if (b[i] != '\n') continue;
      // The head ends at an LF followed by LF or CR LF. In "A\r\n\r\n" the first LF is at 2 and
      // term becomes 5, so the empty line is part of the head. Bytes from term on stay buffered
      // for the next read.
      size_t term = 0;
      if (i + 1 < end_ && b[i + 1] == '\n') term = i + 2;
      else if (i + 2 < end_ && b[i + 1] == '\r' && b[i + 2] == '\n') term = i + 3;
      if (term) {
        head->assign(reinterpret_cast<const char*>(b + pos_), term - pos_);
        pos_ = term;
        return nullptr;
      }
    }
    // The last two bytes are looked at again after the next fill, because an LF there may be the
    // start of a terminator that has only partly arrived.
    scan = end_ >= 2 ? std::max(pos_, end_ - 2) : pos_;
    if (end_ - pos_ > max) return errs::New("http: request header too large");
    if (end_ == cap_) {
      if (pos_ > 0) {
        // scan is an index into the buffer and has to move with the data. This must come before
        // Compact, which sets pos_ to 0.
        scan -= pos_;
        Compact();
      } else {
        const size_t bigger = std::min(cap_ * 2, max + 4);
        if (bigger <= cap_) return errs::New("http: request header too large");
        auto next = std::make_unique_for_overwrite<uint8_t[]>(bigger);
        std::memcpy(next.get(), buf_.get(), end_);
        buf_ = std::move(next);
        cap_ = bigger;
      }
    }
    errs::error err;
    if (!FillOnce(end_ > pos_, &err)) return err;
  }
}

errs::error Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write tcp", errno);
    }
    // send may take only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

errs::error Conn::WriteAll(const std::vector<std::string_view>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  // Empty pieces are left out, so a length of 0 below can only mean that a piece has been sent.
  // The entries point at the caller's memory, which must stay unchanged until the call returns.
  for (std::string_view p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    // The system refuses more than IOV_MAX entries in one call, so longer lists go out in several
    // rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write tcp", errno);
    }
    while (n > 0 && first < iov.size()) {  // drop what went out
      // With pieces of 10 and 20 bytes and n = 15, the first is dropped and the second moves on by
      // 5, with 15 bytes left to send.
      const size_t used = std::min(static_cast<size_t>(n), iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + used;
      iov[first].iov_len -= used;
      n -= static_cast<ssize_t>(used);
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return nullptr;
}

namespace {

// Resolves `addr` and tries `use` on a new socket for each of its addresses
// until one works; `op` names the operation in errors ("listen", "dial").
errs::error OpenSocket(const std::string& op, const std::string& addr, bool passive,
                       const std::function<bool(int fd, const addrinfo& ai, bool any_host)>& use, int* fd_out) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return errs::New(op + " tcp " + addr + ": missing port in address");
  const bool any_host = passive && host.empty();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // When dialing, the port may also be a service name, and an empty host resolves to the loopback
  // address. A listener takes numeric ports only.
  hints.ai_flags = passive ? AI_PASSIVE | AI_NUMERICSERV : 0;
  hints.ai_family = any_host ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && any_host) {  // no IPv6 here: all IPv4 interfaces
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return errs::New(op + " tcp " + addr + ": " + gai_strerror(rc));
  int err = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (use(fd, *ai, any_host)) break;
    // Read before close can change it. When no address works, the error reported is that of the
    // last one tried.
    err = errno;
    close(fd);
    fd = -1;
  }
  // Only now, since the loop and the callback use entries of this list.
  freeaddrinfo(res);
  if (fd < 0) return OpError(op + " tcp " + addr + (passive ? "" : ": connect"), err);
  *fd_out = fd;
  return nullptr;
}

}  // namespace

errs::error Listen(const std::string& addr, int* fd_out, uint16_t* bound) {
  auto use = [](int fd, const addrinfo& ai, bool any_host) {
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Lets the one IPv6 socket accept IPv4 peers as well, whatever the system's default is.
    if (ai.ai_family == AF_INET6 && any_host) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    return bind(fd, ai.ai_addr, ai.ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  };
  int fd = -1;
  if (errs::error err = OpenSocket("listen", addr, true, use, &fd)) return err;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the system picks the port during bind, so it has to be asked for afterwards.
  // `bound` may be null if the caller does not need it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (bound) *bound = FromSockaddr(ss).port;
  *fd_out = fd;
  return nullptr;
}

errs::error Dial(const std::string& addr, int* fd_out) {
  return OpenSocket(
      "dial", addr, false,
      [](int fd, const addrinfo& ai, bool) { return connect(fd, ai.ai_addr, ai.ai_addrlen) == 0; }, fd_out);
}

}  // namespace rpc
