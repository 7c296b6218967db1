/*
 * Plays both ends of a local stream-socket protocol: a server that records requests and sends
 * scripted answers, and clients that send events. Start binds the socket and runs Loop on a
 * thread, which accepts one connection at a time and hands it to Serve; the script and the
 * recorded requests are shared with the caller's thread under mu_. Stop wakes that thread through
 * an eventfd and joins it before closing descriptors. EventPeer, SendEvent and SendEventAs connect
 * out, the last from a forked child with another identity.
 */
#include "wirrosim.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>

namespace wirrosim {
namespace {

// Caps the announced payload length that Serve waits for, so a huge value can't make it buffer
// without bound.
constexpr size_t kMaxRequest = 1 << 20;
constexpr auto kReadLimit = std::chrono::seconds(5);

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bytes beyond the end of b count as zero instead of being read.
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < b.size(); ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// Fills *a and returns the length to pass to bind or connect, or 0 when the name is empty or too
// long. A leading '@' selects the abstract namespace, where each byte within the length is part of
// the name, so no ending NUL is counted: "@ab" adds 3 bytes to the path's offset, while the file
// path "ab" adds 3 including its NUL.
socklen_t Address(const std::string& name, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name[0] == '@';
  if (name.empty() || name.size() > sizeof a->sun_path - (abstract ? 0 : 1)) return 0;
  std::memcpy(a->sun_path, name.data(), name.size());
  if (abstract) a->sun_path[0] = '\0';
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
}

// Reads until `want` bytes are in *buf or the peer stops; false on an end or
// a timeout before that.
bool ReadUpTo(int fd, std::string* buf, size_t want, std::chrono::steady_clock::time_point deadline) {
  char tmp[8192];
  while (buf->size() < want) {
    // Worked out anew each turn, so a peer that trickles bytes can't stretch the total wait past
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline test, which decides whether to
    // stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Never takes more than is wanted; later bytes stay in the socket for the next read.
    const ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, want - buf->size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
  }
  return true;
}

int ConnectTo(const std::string& name) {
  sockaddr_un a;
  const socklen_t len = Address(name, &a);
  if (len == 0) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. A short send is continued with the rest.
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the answer to an event: up to 8 bytes, until the agent closes or
// the time is up.
std::string ReadAnswer(int fd, std::chrono::milliseconds limit) {
  std::string got;
  ReadUpTo(fd, &got, 8, std::chrono::steady_clock::now() + limit);
  return got;
}

}  // namespace

std::string ReplyHead(int32_t err) {
  std::string out;
  Put32(out, 0xFEDCBA98);
  Put32(out, 12);
  Put32(out, static_cast<uint32_t>(err));
  return out;
}

bool Server::Start(const std::string& name, std::string* err) {
  sockaddr_un a;
  const socklen_t len = Address(name, &a);
  if (len == 0) {
    *err = "bad socket name " + name;
    return false;
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 16) != 0) {
    *err = "listen " + name + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // Must exist before the thread starts, since Loop polls it. Clients can connect from listen
  // onward and queue until Loop accepts them.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  return true;
}

// The stop request comes before the wake-up write, so that Loop sees it when poll returns. The
// join waits for a request being served, including its delay, and only then are the descriptors
// closed, as the thread uses them until its end. A second call finds nothing to join or close.
void Server::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Server::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  // Replaces answers not yet used rather than adding to them.
  script_.assign(answers.begin(), answers.end());
}

std::vector<Request> Server::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Server::WaitRequests(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // The lock ends before the sleep, so that Serve can record requests between checks.
      std::lock_guard lock(mu_);
      if (requests_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Server::Loop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || st.stop_requested()) continue;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ::close(fd);
  }
}

void Server::Serve(int fd) {
  Request req;
  sockaddr_un peer{};
  socklen_t plen = sizeof peer;
  // A client that bound no address yields a length that covers only the family, and peer stays
  // empty.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && plen > offsetof(sockaddr_un, sun_path)) {
    const size_t n = plen - offsetof(sockaddr_un, sun_path);
    req.peer.assign(peer.sun_path, strnlen(peer.sun_path, n));
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  const size_t head = protocol_ == Protocol::kWirro ? 24 : 12;
  if (ReadUpTo(fd, &req.bytes, head, deadline)) {
    const uint32_t more = Get32(req.bytes, protocol_ == Protocol::kWirro ? 20 : 8);
    // The wanted size counts the whole buffer, head included: a kWirro head announcing 10 waits
    // for 34 bytes. A request cut short is still recorded and answered.
    ReadUpTo(fd, &req.bytes, head + std::min<size_t>(more, kMaxRequest), deadline);
  }
  // Recorded before the answer goes out: a client that has its answer finds
  // its request in the record.
  Answer answer{ReplyHead(0)};
  {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
    requests_.push_back(std::move(req));
  }
  // Done outside the lock, so a long delay doesn't block Script or Requests.
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  if (!answer.silent) WriteAll(fd, answer.bytes);
}

bool EventPeer::Connect(const std::string& name, std::string* err) {
  Close();
  fd_ = ConnectTo(name);
  if (fd_ < 0 && err) *err = "connect " + name + ": " + std::strerror(errno);
  return fd_ >= 0;
}

bool EventPeer::Write(std::string_view bytes) { return fd_ >= 0 && WriteAll(fd_, bytes); }

std::string EventPeer::Read(size_t n, std::chrono::milliseconds limit) {
  std::string got;
  if (fd_ >= 0) ReadUpTo(fd_, &got, n, std::chrono::steady_clock::now() + limit);
  return got;
}

bool EventPeer::ClosedByPeer(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte for a later Read. Only an end of stream gives 0; pending data
  // means false.
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void EventPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A given length is written as it stands, so the head can announce more or less than the name
// holds.
std::string Event(uint32_t type, std::string_view name, std::optional<uint32_t> length, uint32_t magic) {
  std::string out;
  Put32(out, magic);
  Put32(out, type);
  Put32(out, length.value_or(static_cast<uint32_t>(name.size())));
  out.append(name);
  return out;
}

std::optional<std::string> SendEvent(const std::string& name, std::string_view event, std::chrono::milliseconds limit) {
  const int fd = ConnectTo(name);
  if (fd < 0) return std::nullopt;
  std::string got;
  // A failed write gives "" just like a close without an answer; nullopt is kept for a failed
  // connection.
  if (WriteAll(fd, event)) got = ReadAnswer(fd, limit);
  ::close(fd);
  return got;
}

std::optional<std::string> SendEventAs(uid_t uid, gid_t gid, const std::string& name, std::string_view event,
                                       std::chrono::milliseconds limit) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  sockaddr_un a;
  // Done before the fork to keep the child to system calls. A length of 0 is tested in the child,
  // which then exits with 2.
  const socklen_t len = Address(name, &a);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // System calls only from here on.
    ::close(pipefd[0]);
    // The groups must change first: once the user is no longer root, the process may not change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || len == 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(2);
    size_t off = 0;
    while (off < event.size()) {
      const ssize_t n = ::send(fd, event.data() + off, event.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[8];
    size_t got = 0;
    while (got < sizeof buf) {
      pollfd p{fd, POLLIN, 0};
      // The limit applies to each wait, not to the answer as a whole.
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > 0) (void)!::write(pipefd[1], buf, got);
    _exit(0);
  }
  ::close(pipefd[1]);
  // The parent's write end is closed by now; otherwise the read below would never see the end of
  // the pipe.
  std::string got;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 2 (no connection) and 3 (identity not changed), or death by a signal, give nullopt.
  // Exit 0 with nothing in the pipe gives "".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace wirrosim
