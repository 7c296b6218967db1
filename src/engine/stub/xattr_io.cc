/*
 * Reads, sets and removes extended attributes by path, turning the errno of a failed call into an
 * error value. Each function picks the link-following or non-following system call from `follow`
 * and shares no state with the others.
 */
#include "engine/stub/xattr_io.h"

#include <sys/xattr.h>

#include <cerrno>

#include "foundation/gofmt.h"
#include "platform/syserr.h"
#include "platform/xattr_read.h"

namespace engine::stubio {

errs::error GetXattr(const std::string& path, const char* name, std::string& value, bool follow) {
  auto get = follow ? ::getxattr : ::lgetxattr;
  const ssize_t got =
      platform::ReadWholeXattr([&](char* buf, size_t size) { return get(path.c_str(), name, buf, size); }, value);
  if (got < 0) return platform::Errno(errno);
  // A value of exactly 65536 bytes is accepted and one of 65537 refused. It is cleared so that the
  // caller gets no data along with the error.
  if (static_cast<size_t>(got) > kMaxValue) {
    value.clear();
    return errs::New(gofmt::Sprintf("attribute %s of %s is %d bytes, more than the %d read", name, path, got,
                                    kMaxValue));
  }
  return {};
}

errs::error SetXattr(const std::string& path, const char* name, const std::string& value, bool follow) {
  auto set = follow ? ::setxattr : ::lsetxattr;
  if (set(path.c_str(), name, value.data(), value.size(), 0) != 0) return platform::Errno(errno);
  return {};
}

errs::error RemoveXattr(const std::string& path, const char* name, bool follow) {
  auto remove = follow ? ::removexattr : ::lremovexattr;
  if (remove(path.c_str(), name) != 0) return platform::Errno(errno);
  return {};
}

}  // namespace engine::stubio
