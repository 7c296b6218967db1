// doredor: the kernel module stand-in and its device, served over FUSE.
//
//   doredor MOUNTPOINT SOCKET [--debug]
//
// MOUNTPOINT gets two files:
//   quarn    the device: the recall daemon reads requests from it (select
//            works: the file has a poll handler) and writes its replies to
//            it, one record per open
//   control  write one JSON command, read the JSON reply on the same handle
//            (see doredor_module.h)
// SOCKET is where the emulated volumes' read hooks hand over reads of stubs
// (kmod_hook.h); while it exists the module counts as loaded.
//
// Runs in the foreground until unmounted or stopped by SIGINT/SIGTERM/SIGHUP.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doredor_module.h"
#include "kmod_wire.h"

namespace {

doredor::Module* g_module = nullptr;
std::atomic<bool> g_stop{false};
time_t g_started = 0;

std::mutex g_poll_mu;
struct fuse_pollhandle* g_poll = nullptr;  // guarded by g_poll_mu: the reader's select waits on it

// A poll handle serves for one wake-up: notify, free it, forget it. The next OpPoll registers a
// new one. With nobody waiting the call does nothing, so the module may repeat it freely.
void NotifyReadable() {
  std::lock_guard lk(g_poll_mu);
  if (g_poll == nullptr) return;
  fuse_notify_poll(g_poll);
  fuse_pollhandle_destroy(g_poll);
  g_poll = nullptr;
}

// One per open, owned through fi->fh from OpOpen until OpRelease deletes it. Device handles keep
// their record state in the module under the number in writer (0 when not opened for writing);
// control handles keep theirs here under mu.
struct Handle {
  enum Kind { kDevice, kControl } kind = kDevice;
  bool reads = false;
  uint64_t writer = 0;  // device handles opened for writing
  std::mutex mu;        // control handles: request and reply
  std::string request, reply;
  bool answered = false;
};
Handle* H(struct fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

void* OpInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Chunk writes of 4 MiB arrive in pieces of up to 1 MiB.
  conn->max_write = 1 << 20;
  // Nothing may be cached. The files report size 0, and with direct_io reads still reach OpRead
  // instead of ending at that size. nullpath_ok allows a null path in calls on an open handle,
  // which OpGetAttr has to cope with.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->nullpath_ok = 1;
  return nullptr;
}

int OpGetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  st->st_atime = st->st_mtime = st->st_ctime = g_started;
  const std::string p = path != nullptr ? path : "";
  if (p == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (p == "/quarn" || p == "/control" || (path == nullptr && fi != nullptr)) {
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int OpReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (path != nullptr && std::string(path) != "/") return -ENOTDIR;
  for (const char* e : {".", "..", "quarn", "control"}) fill(buf, e, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  const std::string p = path;
  auto h = std::make_unique<Handle>();
  if (p == "/quarn") {
    const int acc = fi->flags & O_ACCMODE;
    h->reads = acc == O_RDONLY || acc == O_RDWR;
    if (acc == O_WRONLY || acc == O_RDWR) h->writer = g_module->OpenWriter();
    fi->nonseekable = 1;
  } else if (p == "/control") {
    h->kind = Handle::kControl;
  } else {
    return -ENOENT;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = reinterpret_cast<uint64_t>(h.release());
  return 0;
}

// The files have no length to change, but an open with O_TRUNC, such as a shell's >, leads to a
// truncate and would fail without this.
int OpTruncate(const char* path, off_t, struct fuse_file_info*) { return 0; }

int OpRead(const char*, char* buf, size_t size, off_t, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->kind == Handle::kDevice) {
    if (!h->reads) return -EBADF;
    return static_cast<int>(g_module->DeviceRead(buf, size));
  }
  std::lock_guard lk(h->mu);
  // The first read runs the command and later reads hand out the rest. A 10-byte reply read 4
  // bytes at a time comes as 4, 4, 2 and then 0, the end of file.
  if (!h->answered) {
    h->reply = g_module->Control(h->request);
    h->answered = true;
    h->request.clear();
  }
  const size_t n = std::min(size, h->reply.size());
  std::memcpy(buf, h->reply.data(), n);
  h->reply.erase(0, n);
  return static_cast<int>(n);
}

int OpWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->kind == Handle::kDevice) {
    if (h->writer == 0) return -EBADF;
    return static_cast<int>(g_module->DeviceWrite(h->writer, buf, size));
  }
  std::lock_guard lk(h->mu);
  // A write after an answer starts a new command on the same handle and drops whatever was left of
  // the old reply.
  if (h->answered) {
    h->answered = false;
    h->reply.clear();
  }
  if (h->request.size() + size > (64u << 20)) return -EFBIG;
  h->request.append(buf, size);
  return static_cast<int>(size);
}

int OpPoll(const char*, struct fuse_file_info* fi, struct fuse_pollhandle* ph, unsigned* reventsp) {
  // The handle is registered before Readable is asked, so a request that arrives between the two
  // steps still finds a handle to notify. In the other order the reader could sleep through it. A
  // previous handle is freed, so the latest poll is the one that gets woken.
  if (ph != nullptr) {
    std::lock_guard lk(g_poll_mu);
    if (g_poll != nullptr) fuse_pollhandle_destroy(g_poll);
    g_poll = ph;
  }
  unsigned ev = POLLOUT | POLLWRNORM;
  if (H(fi)->kind == Handle::kControl || g_module->Readable()) ev |= POLLIN | POLLRDNORM;
  *reventsp = ev;
  return 0;
}

int OpRelease(const char*, struct fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->kind == Handle::kDevice) {
    if (h->writer != 0) g_module->CloseWriter(h->writer);
    // Closing a reading handle is how the module learns that the daemon is gone: ReaderClosed
    // fails the reads that still wait.
    if (h->reads) g_module->ReaderClosed();
  }
  delete h;
  return 0;
}

int OpFlush(const char*, struct fuse_file_info*) { return 0; }

// ---- the volumes' read hooks ----

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void ServeHook(int fd) {
  // The timeout ends each recv after 5 s, so a silent peer gets EIO instead of holding the accept
  // thread for good.
  struct timeval tv {
    5, 0
  };
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head(kmodwire::kAskHeadSize, '\0');
  doredor::ReadAsk ask;
  auto fail = [&] {
    const int32_t err = EIO;
    ::send(fd, &err, sizeof err, MSG_NOSIGNAL);
    ::close(fd);
  };
  if (!ReadFull(fd, head.data(), head.size())) return fail();
  kmodwire::AskHead ah;
  if (!kmodwire::DecodeAskHead(head, ah)) return fail();
  std::string rest(ah.rest_size(), '\0');
  if (!ReadFull(fd, rest.data(), rest.size())) return fail();
  ask.offset = ah.offset;
  ask.size = ah.size;
  ask.file_size = ah.file_size;
  // The tail is volume path, backing path and signature without separators: with lengths 3 and 4
  // they start at 0, 3 and 7.
  ask.volume_path = rest.substr(0, ah.volume_len);
  ask.backing_path = rest.substr(ah.volume_len, ah.backing_len);
  ask.signature = rest.substr(ah.volume_len + ah.backing_len);
  // The socket now belongs to the callback, which must run exactly once: it sends the 4-byte
  // result and closes. Read does not wait for the recall, so the accept thread is free for the
  // next hook. MSG_NOSIGNAL keeps a vanished peer from ending the process with SIGPIPE.
  g_module->Read(ask, [fd](int err) {
    const int32_t e = err;
    ::send(fd, &e, sizeof e, MSG_NOSIGNAL);
    ::close(fd);
  });
}

void AcceptLoop(int lfd) {
  while (!g_stop.load()) {
    struct pollfd p {
      lfd, POLLIN, 0
    };
    // Waking every 100 ms lets the thread see g_stop even when no hook connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeHook(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint, socket_path;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--debug") {
      debug = true;
    } else if (!a.empty() && a[0] != '-' && mountpoint.empty()) {
      mountpoint = a;
    } else if (!a.empty() && a[0] != '-' && socket_path.empty()) {
      socket_path = a;
    } else {
      mountpoint.clear();
      break;
    }
  }
  if (mountpoint.empty() || socket_path.empty()) {
    std::fprintf(stderr, "usage: doredor MOUNTPOINT SOCKET [--debug]\n");
    return 2;
  }
  g_started = ::time(nullptr);
  doredor::Module module;
  g_module = &module;
  module.SetReadableNotifier(NotifyReadable);

  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: sun_path has 108 bytes on Linux, so 107
  // characters fit.
  if (lfd < 0 || socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "doredor: cannot make socket %s\n", socket_path.c_str());
    return 1;
  }
  // A socket file left from an earlier run has to go before bind, which fails on a path that
  // exists.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 256) != 0) {
    std::fprintf(stderr, "doredor: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }

  struct fuse_operations ops {};
  ops.init = OpInit;
  ops.getattr = OpGetAttr;
  ops.readdir = OpReadDir;
  ops.open = OpOpen;
  ops.truncate = OpTruncate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.poll = OpPoll;
  ops.release = OpRelease;
  ops.flush = OpFlush;

  std::vector<std::string> args = {"doredor", "-o", "fsname=doredor,allow_other"};
  if (debug) args.push_back("-d");
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  struct ArgsGuard {
    struct fuse_args* a;
    ~ArgsGuard() { fuse_opt_free_args(a); }
  } args_guard{&fargs};
  struct fuse* f = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  if (f == nullptr) return 1;
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    return 1;
  }
  struct fuse_session* se = fuse_get_session(f);
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    return 1;
  }
  // The threads start after the last early return, because destroying a std::thread that was not
  // joined ends the process.
  std::thread accepter(AcceptLoop, lfd);
  std::thread ticker([&] {
    // Tick expires overdue reads and announces requests whose delay has passed; the 5 ms pause
    // sets how exact both are.
    while (!g_stop.load()) {
      module.Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(cfg, 0);
  // Device writes can block, for instance through a delay fault, so requests need several threads.
  fuse_loop_cfg_set_idle_threads(cfg, 32);
  fuse_loop_cfg_set_max_threads(cfg, 256);
  const int rc = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);

  ::unlink(socket_path.c_str());
  // Both threads are joined before what they use goes away: the accept thread polls lfd, and Tick
  // can end in fuse_notify_poll, which needs the FUSE session.
  g_stop = true;
  accepter.join();
  ticker.join();
  ::close(lfd);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  fuse_destroy(f);
  return rc == 0 ? 0 : 1;
}
