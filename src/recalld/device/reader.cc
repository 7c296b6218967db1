/*
 * Reads requests from the device on one thread and passes each on through a channel. Open makes
 * sure the descriptor fits a select set, Start launches Loop, and Loop waits for data, reads it
 * into a pooled buffer and sends it. Stop, which the destructor also calls, joins the thread
 * before the descriptor is closed. A failing read or a vanished device calls the runtime's exit
 * function and leaves the loop.
 */
#include "recalld/device/reader.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "recalld/device/fdset.h"

namespace recalld {
namespace {

constexpr int kExitStatus = 255;
constexpr int kExitDeviceGone = 1;
constexpr long kSelectMicros = 10000;

// Waits `d` or until `st` is asked to stop; false when stopped.
bool Pause(std::chrono::milliseconds d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // Nothing notifies cv and the predicate stays false, so the wait ends by timeout or by the stop
  // token; stop_requested tells the two apart.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

}  // namespace

std::pair<std::unique_ptr<RequestReader>, errs::error> RequestReader::Open(std::shared_ptr<const Runtime> rt) {
  const int fd = ::open(rt->device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {nullptr,
            errs::New(gofmt::Sprintf("Error opening device file: %s, Check if DOREDOR is loaded", rt->device))};
  }
  // FD_SET on a descriptor beyond the set's size would write outside fd_set, so such a descriptor
  // is refused before Loop can use it.
  if (fd >= kFdSetSize) {
    ::close(fd);
    return {nullptr,
            errs::New(gofmt::Sprintf("File descriptor is too big: %d to accommodate for select mechanism", fd))};
  }
  qlog::Debugf("doredorDevFileFD: %d", fd);
  return {std::unique_ptr<RequestReader>(new RequestReader(std::move(rt), fd)), nullptr};
}

RequestReader::RequestReader(std::shared_ptr<const Runtime> rt, int fd) : rt_(std::move(rt)), fd_(fd) {}

RequestReader::~RequestReader() {
  // Loop uses fd_, so the thread must end first; a number closed too early could be reused by
  // another open.
  Stop();
  ::close(fd_);
}

std::shared_ptr<conc::Channel<ReqDataT>> RequestReader::Start() {
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  return requests_;
}

void RequestReader::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RequestReader::Loop(std::stop_token st) {
  while (!st.stop_requested()) {
    FdSetT set{};
    (void)FdSet(fd_, set);  // checked at open
    fd_set rs;
    // select overwrites the set and may change the timeout, so both are built anew each round.
    FD_ZERO(&rs);
    FD_SET(fd_, &rs);
    struct timeval tv {
      0, kSelectMicros
    };
    const int n = rt_->select ? rt_->select(fd_ + 1, &rs, &tv) : ::select(fd_ + 1, &rs, nullptr, nullptr, &tv);
    if (n < 0) {
      // Copied at once, because logging may change errno.
      const int err = errno;
      if (err == EINTR) continue;
      qlog::Errorf("Select error DOREDOR file: %s", platform::Errno(err));
      // A failing select is retried while the device is there; only a device
      // that has gone away ends the daemon (it can serve nothing more).
      if (DeviceGone()) {
        qlog::Errorf("Device file %s is gone, shutting down", rt_->device);
        rt_->exit(kExitDeviceGone);
        return;
      }
      if (!Pause(rt_->timings.selectRetryPause, st)) return;
      continue;
    }
    auto [isSet, err] = FdIsSet(fd_, set);
    if (n == 0 || err || !isSet || !FD_ISSET(fd_, &rs)) continue;
    objstore::ChunkBuf buf = rt_->requestBuffers->Get();
    size_t total = 0;
    const auto space = buf.space();
    // Reads of 68, 100 and 0 bytes give a total of 168. A full buffer also ends the loop, without
    // a read of 0.
    while (total < space.size()) {
      const ssize_t r = ::read(fd_, space.data() + total, space.size() - total);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        qlog::Errorf("Error reading from device file: %s, err: %s", rt_->device, platform::Errno(errno));
        rt_->exit(kExitStatus);
        return;
      }
      if (r == 0) break;
      total += static_cast<size_t>(r);
    }
    buf.set_size(total);
    if (!requests_->Send(ReqDataT{static_cast<int>(total), std::move(buf)}, st)) return;
  }
}

bool RequestReader::DeviceGone() const {
  struct stat open {}, now {};
  if (::fstat(fd_, &open) != 0) return true;
  if (::stat(rt_->device.c_str(), &now) != 0) return true;
  // The same device and inode numbers mean the same file; a node created again at the path counts
  // as gone.
  return open.st_dev != now.st_dev || open.st_ino != now.st_ino;
}

std::unique_ptr<RequestReader> RequestReaderStart(std::shared_ptr<const Runtime> rt) {
  auto [reader, err] = RequestReader::Open(rt);
  if (err) {
    qlog::Errorf("%s", err);
    rt->exit(kExitStatus);
    return nullptr;
  }
  reader->Start();
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(reader);
}

}  // namespace recalld
