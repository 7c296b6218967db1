/*
 * Opens Unix stream sockets as client or server and moves bytes over them with limits on waiting.
 * Connect and Listen share Address to turn a name into a socket address; they hand a descriptor to
 * the caller, who then owns it, only when every step worked. WriteAll and ReadOnce rely on the
 * limits that SetIoLimit put on the socket, whereas ReadFull keeps an absolute deadline by
 * polling.
 */
#include "agent/sockets/local.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/syserr.h"

namespace agent::local {
namespace {

errs::error Fail(const std::string& what, int e) { return errs::New(what + ": " + platform::Errno(e).Error()); }

// The address of `name`; false when it does not fit.
bool Address(const std::string& name, sockaddr_un* a, socklen_t* len) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '@';
  // An abstract name takes every byte it uses; a path needs its terminator.
  const size_t room = abstract ? sizeof a->sun_path : sizeof a->sun_path - 1;
  if (name.empty() || name.size() > room) return false;
  std::memcpy(a->sun_path, name.data(), name.size());
  // A leading zero byte marks an abstract address. The kernel counts every byte of the given
  // length as part of such a name, so the length must be exact: "@abc" adds 4 to the offset, while
  // the path "/a/b" adds 5 with its terminator.
  if (abstract) a->sun_path[0] = '\0';
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

}  // namespace

void SetIoLimit(int fd, std::chrono::milliseconds limit) {
  // Zero or less leaves the socket's present limits as they are.
  if (limit.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder below a second, in microseconds: 2500 ms gives 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

errs::error Connect(const std::string& name, const std::string& bindPath, std::chrono::milliseconds limit,
                    int* fd) {
  *fd = -1;
  sockaddr_un to{};
  socklen_t to_len = 0;
  if (!Address(name, &to, &to_len)) return errs::New("dial unix " + name + ": address too long");
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail("dial unix " + name + ": socket", errno);
  SetIoLimit(s, limit);  // connect waits at most the send limit
  if (!bindPath.empty()) {
    sockaddr_un from{};
    socklen_t from_len = 0;
    if (!Address(bindPath, &from, &from_len)) {
      ::close(s);
      return errs::New("bind unix " + bindPath + ": address too long");
    }
    // Fails when the path already exists. Once bound, the path outlives the socket, so removing it
    // is up to the caller, also when the connect below fails.
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      const int e = errno;
      ::close(s);
      return Fail("bind unix " + bindPath, e);
    }
  }
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), to_len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(s);
    return Fail("dial unix " + name + ": connect", e);
  }
  *fd = s;
  return nullptr;
}

errs::error Listen(const std::string& name, int backlog, int* fd) {
  *fd = -1;
  sockaddr_un a{};
  socklen_t len = 0;
  if (!Address(name, &a, &len)) return errs::New("listen unix " + name + ": address too long");
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail("listen unix " + name + ": socket", errno);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, backlog) != 0) {
    const int e = errno;
    ::close(s);
    return Fail("listen unix " + name, e);
  }
  *fd = s;
  return nullptr;
}

errs::error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A blocking send that runs into the socket's limit reports EAGAIN; it is passed on as a
      // timeout.
      return Fail("write", errno == EAGAIN ? ETIMEDOUT : errno);
    }
    // send may take only part of the data; the rest goes out in the next round, with a fresh
    // limit.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

errs::error ReadOnce(int fd, size_t max, std::string* out) {
  out->assign(max, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, out->data(), max, 0);
    // Zero bytes means the peer closed, which is no error here.
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return nullptr;
    }
    if (errno == EINTR) continue;
    const int e = errno == EAGAIN ? ETIMEDOUT : errno;
    out->clear();
    return Fail("read", e);
  }
}

errs::error ReadFull(int fd, size_t n, std::chrono::steady_clock::time_point deadline, std::string* out) {
  out->clear();
  out->reserve(n);
  char buf[4096];
  while (out->size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left is cut to 0 and counts as timed out. With n of 0 the loop is
    // not entered, so the call succeeds even after the deadline.
    if (left.count() <= 0) return errs::New("read: timed out");
    pollfd p{fd, POLLIN, 0};
    // The cap keeps a far deadline within the int that poll takes; the loop then waits again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("poll", errno);
    }
    if (r == 0) return errs::New("read: timed out");
    // Asking for no more than is missing leaves later bytes for the next call, such as an event's
    // name after its head. MSG_DONTWAIT keeps a false wake-up from blocking past the deadline.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail("read", errno);
    }
    if (got == 0) return errs::New("unexpected EOF");
    out->append(buf, static_cast<size_t>(got));
  }
  return nullptr;
}

}  // namespace agent::local
