// The event socket of the Wirro server: volume and cluster-resource state.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/register/register.h"
#include "agent/sockets/local.h"
#include "agent/sockets/sockets.h"
#include "engine/core/state.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace agent {
namespace {

// Receives state events over a local stream socket and acts on them. AcceptLoop takes connections,
// keeps those whose peer has uid 0 and puts their descriptors in a bounded queue; ReaderLoop
// threads pop them, and ReadAndProcessEvent reads one event, acts on it and replies. Readers work
// in parallel, but the actions themselves run one at a time. Listen has to succeed before Start,
// and Stop winds down the acceptor, the queue, the readers and the descriptors in that order.
std::mutex g_actions_mu;
EventActions g_actions;  // GUARDED_BY(g_actions_mu)

// Events are acted on one at a time.
std::mutex g_event_mu;

EventActions Actions() {
  EventActions a;
  {
    // Copying lets the actions run without this lock, so SetEventActions need not wait for a slow
    // notification.
    std::lock_guard lock(g_actions_mu);
    a = g_actions;
  }
  // Each unset action falls back on its own, so a caller can replace just one of them.
  if (!a.notifyVolume) a.notifyVolume = NotifyScannerOnVolumeStateChange;
  if (!a.notifyPool) a.notifyPool = NotifyScannerOnPoolStateChange;
  if (!a.registerResource) a.registerResource = RegisterResourceWithVorn;
  return a;
}

void Act(uint32_t type, const std::string& name) {
  const EventActions a = Actions();
  std::lock_guard one_at_a_time(g_event_mu);
  switch (type) {
    case kEvResourceOnline:
      qlog::Infof("Received online event for cluster resource : %s\n", name);
      (void)a.notifyPool(name, true);
      (void)a.registerResource(name);
      break;
    // For a resource, going offline is only logged; neither the pool notification nor the
    // registration runs.
    case kEvResourceOffline:
      qlog::Infof("Received offline event for cluster resource : %s\n", name);
      break;
    case kEvVolumeOnline:
      qlog::Infof("Received online event for volume : %s\n", name);
      // The engine's state is set before the scanner is told. The result of the notification is
      // dropped, so an unreachable scanner does not undo the state.
      OnVolumeOnline(name);
      (void)a.notifyVolume(name, true);
      break;
    case kEvVolumeOffline:
      qlog::Infof("Received offline event for volume : %s\n", name);
      OnVolumeOffline(name);
      (void)a.notifyVolume(name, false);
      break;
    // An unknown type does nothing, yet the sender still gets the normal reply.
    default:
      break;
  }
}

}  // namespace

void OnVolumeOnline(const std::string& volume) { engine::SetVolumeEvent(volume, engine::kVolumeOnline); }
void OnVolumeOffline(const std::string& volume) { engine::SetVolumeEvent(volume, engine::kVolumeOffline); }

void SetEventActions(EventActions actions) {
  std::lock_guard lock(g_actions_mu);
  g_actions = std::move(actions);
}

void ReadAndProcessEvent(int fd) {
  const auto limit = Limits().eventIo;
  // One deadline covers head and name together: with a limit of 5 s, a head that takes 4 s leaves
  // 1 s for the name.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string head;
  if (errs::error err = local::ReadFull(fd, kEventHeadSize, deadline, &head)) {
    qlog::Error("Failure in reading incoming data on /tmp/.wirro2agent.\n");
    qlog::Debugf("Event head not read: %v", err);
    return;
  }
  const InputHdr h = DecodeInputHdr(head);
  if (h.EvMagic != kWirroMagic) {
    qlog::Errorf(
        "Unexpected format of data received on /tmp/.wirro2agent. Expecting : %X, WIRRO_2_AGENT_MAGIC, Received : %X\n",
        kWirroMagic, h.EvMagic);
    return;
  }
  // Checked before the name is read, because ReadFull reserves the announced length up front.
  if (h.EvDataLen > kMaxEventDataLen) {
    qlog::Error("Length field too long in input IPC data. Rejecting event.\n");
    return;
  }
  std::string name;
  if (errs::error err = local::ReadFull(fd, h.EvDataLen, deadline, &name)) {
    qlog::Error("Failure in reading incoming data on /tmp/.wirro2agent.\n");
    qlog::Debugf("Event name not read: %v", err);
    return;
  }
  qlog::Infof("Resource/volume name = %s\n", name);
  // A name that fails this check reaches neither the engine nor the actions, and the sender gets
  // no reply.
  if (!platform::IsPathComponent(name)) {
    qlog::Errorf("Invalid resource/volume name %q in event on /tmp/.wirro2agent. Rejecting event.\n", name);
    return;
  }
  // The reply follows the actions, so it tells the sender that they have run, not how they ended.
  Act(h.EvType, name);
  // ReadFull works with its own deadline and sets nothing on the socket. Without this limit, a
  // peer that does not read could hold the reader thread in the write.
  local::SetIoLimit(fd, limit);
  if (errs::error err = local::WriteAll(fd, EventReply())) {
    qlog::Error("Failure in writing response to unix domain socket : /tmp/.wirro2agent.\n");
  }
}

EventServer::EventServer(CredentialReader readCredentials) : read_credentials_(std::move(readCredentials)) {
  if (!read_credentials_) {
    read_credentials_ = [](int fd, uint32_t* uid, uint32_t* gid) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
      *uid = cred.uid;
      *gid = cred.gid;
      return true;
    };
  }
}

EventServer::~EventServer() { Stop(); }

errs::error EventServer::Listen(const std::string& name) {
  if (errs::error err = local::Listen(name, 64, &listen_fd_)) return err;
  // AcceptLoop polls without a timeout; this descriptor is what Stop writes to in order to wake
  // it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return platform::Errno(e);
  }
  return nullptr;
}

void EventServer::Start() {
  const SocketLimits limits = Limits();
  // Created before the threads start, since both loops use the queue without checking for null.
  pending_ = std::make_unique<conc::BoundedQueue<int>>(limits.eventBacklog);
  // A setting of 0 or less still gives one reader; otherwise accepted connections would sit in the
  // queue unanswered.
  for (int i = 0; i < std::max(1, limits.eventReaders); ++i) {
    readers_.emplace_back([this](std::stop_token st) { ReaderLoop(st); });
  }
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

void EventServer::Stop() {
  // The acceptor goes first: once it is joined, nothing pushes to the queue any more. It is not
  // joinable before Start or after an earlier Stop, so Stop can be called again, as the destructor
  // does.
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    // Written after the stop request, so that the woken loop sees it.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
  }
  if (pending_) pending_->Close();
  for (std::jthread& r : readers_) r.request_stop();
  readers_.clear();  // joins
  // Connections that no reader took are still owned by the queue and are closed here, after the
  // readers are gone.
  if (pending_) {
    while (auto fd = pending_->TryPop()) ::close(*fd);
  }
  // The -1 marks a descriptor as closed, so a second Stop does not close a number that may have
  // been reused.
  for (int* fd : {&listen_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void EventServer::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      qlog::Errorf("Failed to accept connection for .wirro2agent - error : %s, ignoring incoming connection\n",
                   platform::Errno(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (st.stop_requested()) break;
    // After EINTR revents is still zero, so the loop just polls again.
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      qlog::Errorf("Failed to accept connection for .wirro2agent - error : %s, ignoring incoming connection\n",
                   platform::Errno(errno));
      // Out of descriptors and the like: a short pause, not a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    uint32_t uid = 0, gid = 0;
    if (!read_credentials_(fd, &uid, &gid)) {
      qlog::Error("Could not read peer credentials, closing incoming connection.\n");
      ::close(fd);
      continue;
    }
    if (uid != 0) {
      qlog::Errorf("Peer is not ROOT, closing incoming connection. Peer uid = %d, gid = %d\n", uid, gid);
      ::close(fd);
      continue;
    }
    // A copy goes into the queue, so fd still names the connection to close when the push is
    // refused. After a successful push the reader side owns it.
    int item = fd;
    if (pending_->TryPush(std::move(item)) != conc::WaitStatus::kOk) {
      qlog::Errorf("Too many event connections waiting on .wirro2agent, closing incoming connection\n");
      ::close(fd);
    }
  }
}

void EventServer::ReaderLoop(std::stop_token st) {
  // The popped descriptor belongs to this thread, which closes it whether or not the event was
  // valid.
  while (auto fd = pending_->Pop(st)) {
    ReadAndProcessEvent(*fd);
    ::close(*fd);
  }
}

errs::error ipcserv_wirro() {
  // Serves for the rest of the process: never stopped, never freed.
  static EventServer* server = new EventServer();
  if (errs::error err = server->Listen(platform::SocketName(platform::kWirroEventSocket))) {
    qlog::Errorf("Listen on unix socket .wirro2agent failed - error : %s\n", err);
    return err;
  }
  server->Start();
  return nullptr;
}

}  // namespace agent
