#include "engine/stub/xattr_io.h"

#include <sys/xattr.h>

#include <cerrno>

#include "foundation/gofmt.h"
#include "platform/syserr.h"

namespace engine::stubio {

errs::error GetXattr(const std::string& path, const char* name, std::string& value, bool follow) {
  auto get = follow ? ::getxattr : ::lgetxattr;
  ssize_t size = get(path.c_str(), name, nullptr, 0);
  if (size < 0) return platform::Errno(errno);
  if (static_cast<size_t>(size) > kMaxValue) {
    return errs::New(gofmt::Sprintf("attribute %s of %s is %d bytes, more than the %d read", name, path, size,
                                    kMaxValue));
  }
  value.assign(static_cast<size_t>(size), '\0');
  ssize_t got = get(path.c_str(), name, value.data(), value.size());
  if (got < 0) {
    value.clear();
    return platform::Errno(errno);
  }
  value.resize(static_cast<size_t>(got));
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
