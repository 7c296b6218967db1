/*
 * Wraps the POSIX file calls in a handle that owns its descriptor and turns failures into error
 * values naming the operation, path and reason. Open stores the path so that later read and write
 * errors can name it, and open, read and write are repeated when a signal interrupts them.
 */
#include "storage/manage/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/syserr.h"

namespace manage::detail {
namespace {

errs::error Err(const char* op, const std::string& path, int e) {
  return errs::error(std::make_shared<const PathError>(op, path, e));
}

}  // namespace

std::string PathError::Error() const { return op_ + " " + path_ + ": " + platform::SysError(errno_).Error(); }

errs::error File::Open(const std::string& path, int flags, int mode) {
  // Releases a descriptor from an earlier Open, which would otherwise leak. If the new open fails,
  // the handle stays closed.
  Close();
  path_ = path;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err("open", path, errno);
  fd_ = fd;
  return nullptr;
}

errs::error File::WriteOnce(std::string_view data, size_t* written) {
  *written = 0;
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err("write", path_, errno);
  *written = static_cast<size_t>(n);
  return nullptr;
}

errs::error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    size_t n = 0;
    if (errs::error err = WriteOnce(data, &n)) return err;
    // A write that takes nothing without reporting an error would make this loop endless, so it is
    // turned into EIO.
    if (n == 0) return Err("write", path_, EIO);
    data.remove_prefix(n);
  }
  return nullptr;
}

errs::error File::Read(char* buf, size_t size, size_t* n) {
  *n = 0;
  ssize_t r;
  do {
    r = ::read(fd_, buf, size);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err("read", path_, errno);
  *n = static_cast<size_t>(r);
  return nullptr;
}

void File::Rewind() { (void)::lseek(fd_, 0, SEEK_SET); }

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace manage::detail
