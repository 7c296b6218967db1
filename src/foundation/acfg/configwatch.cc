#include "foundation/acfg/configwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace acfg {

struct ConfigWatcher::Impl {
  ~Impl() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Asks the task to end (done queue, owner).
  void Wake() const {
    const uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void Run();
  // Reads the file after one complete write and applies what it holds.
  void Apply();

  std::string folder;  // watched
  std::string name;    // the file's name in it
  ConfigCallback callback;
  std::shared_ptr<DoneQueue> done;
  int inotifyFd = -1;
  int folderWatch = -1;
  int wakeFd = -1;  // eventfd

  mutable std::mutex mu;
  std::condition_variable endedCv;
  bool ended = false;  // guarded by mu

  std::jthread doneWaiter;  // started before `task`, which stops it when it ends
  std::jthread task;
};

void ConfigWatcher::Impl::Apply() {
  auto [next, err] = Readconfigfile();
  if (err) return;  // caught half-written, or not ours to read: the next write is read again
  const AgtQuarnInfo old = CurrentConfig();
  CompareAndUpdate(next);
  if (callback) callback(old, next);
  UpdateOldwithNewConfig(next);
}

void ConfigWatcher::Impl::Run() {
  // Events are whole records: a buffer that holds at least one of the
  // longest (header and a name of NAME_MAX bytes).
  alignas(inotify_event) char buf[64 * 1024];
  errs::error failure;
  for (bool running = true; running;) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = errs::New("poll: " + platform::Errno(errno).Error());
      break;
    }
    if (fds[0].revents != 0) break;  // the done queue or the owner
    if (fds[1].revents == 0) continue;
    const ssize_t n = ::read(inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = errs::New("read inotify: " + platform::Errno(errno).Error());
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost, a write of the file among them perhaps.
        Apply();
        continue;
      }
      if (ev->wd != folderWatch) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        failure = errs::New("the watched folder " + folder + " was removed or moved");
        running = false;
        break;
      }
      if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev->len > 0 && name == ev->name) Apply();
    }
  }
  if (failure) qlog::Errorf("Config watcher exiting with error %v", failure);
  doneWaiter.request_stop();
  std::lock_guard lock(mu);
  ended = true;
  endedCv.notify_all();
}

ConfigWatcher::ConfigWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConfigWatcher::~ConfigWatcher() {
  impl_->Wake();
  if (impl_->task.joinable()) impl_->task.join();
  impl_->doneWaiter.request_stop();
  if (impl_->doneWaiter.joinable()) impl_->doneWaiter.join();
}

void ConfigWatcher::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->endedCv.wait(lock, [this] { return impl_->ended; });
}

bool ConfigWatcher::Ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::pair<std::unique_ptr<ConfigWatcher>, errs::error> UpdateConfigRoutine(ConfigCallback callback,
                                                                           std::shared_ptr<DoneQueue> done) {
  const std::string path = platform::Path(platform::kIpcConfFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {nullptr, errs::New("stat " + path + ": " + platform::Errno(errno).Error())};

  auto impl = std::make_unique<ConfigWatcher::Impl>();
  const size_t slash = path.rfind('/');
  impl->folder = slash == 0 ? "/" : path.substr(0, slash);
  impl->name = path.substr(slash + 1);
  impl->callback = std::move(callback);
  impl->done = std::move(done);
  impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotifyFd < 0) return {nullptr, errs::New("inotify_init1: " + platform::Errno(errno).Error())};
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) return {nullptr, errs::New("eventfd: " + platform::Errno(errno).Error())};
  impl->folderWatch = ::inotify_add_watch(impl->inotifyFd, impl->folder.c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (impl->folderWatch < 0) {
    return {nullptr, errs::New("inotify_add_watch " + impl->folder + ": " + platform::Errno(errno).Error())};
  }

  ConfigWatcher::Impl* w = impl.get();
  if (w->done) {
    w->doneWaiter = std::jthread([w](std::stop_token stop) {
      w->done->Receive(stop);  // a value, or the close
      if (!stop.stop_requested()) w->Wake();
    });
  }
  w->task = std::jthread([w] { w->Run(); });
  return {std::unique_ptr<ConfigWatcher>(new ConfigWatcher(std::move(impl))), nullptr};
}

}  // namespace acfg
