#include "engine/metadata/xattrs.h"

#include <sys/xattr.h>

#include <cerrno>

#include "platform/syserr.h"
#include "platform/xattr_read.h"

namespace engine::xattr {

errs::error Get(const std::string& path, const char* name, std::string& value, Step* failed) {
  platform::XattrReadStep step = platform::XattrReadStep::kNone;
  const ssize_t got = platform::ReadWholeXattr(
      [&](char* buf, size_t size) { return ::getxattr(path.c_str(), name, buf, size); }, value, &step);
  if (got < 0) {
    if (failed) *failed = step == platform::XattrReadStep::kSize ? Step::kValueSize : Step::kValue;
    return platform::Errno(errno);
  }
  if (failed) *failed = Step::kNone;
  return {};
}

errs::error List(const std::string& path, size_t extraRoom, std::vector<std::string>& names, Step* failed) {
  names.clear();
  // One call when the list fits the first buffer (its failure stands for the
  // size query's); the size query and a read of that size plus `extraRoom`
  // only for a longer list.
  std::string buf(platform::kFirstReadSize + extraRoom, '\0');
  ssize_t got = ::listxattr(path.c_str(), buf.data(), buf.size());
  if (got < 0 && errno != ERANGE) {
    if (failed) *failed = Step::kListSize;
    return platform::Errno(errno);
  }
  if (got < 0) {
    const ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (failed) *failed = Step::kListSize;
      return platform::Errno(errno);
    }
    buf.assign(static_cast<size_t>(n) + extraRoom, '\0');
    if (!buf.empty()) {
      got = ::listxattr(path.c_str(), buf.data(), buf.size());
      if (got < 0) {
        if (failed) *failed = Step::kList;
        return platform::Errno(errno);
      }
    }
  }
  // The whole buffer is split: room beyond the list holds zero bytes only.
  size_t start = 0;
  for (size_t i = 0; i <= buf.size(); ++i) {
    if (i == buf.size() || buf[i] == '\0') {
      if (i > start) names.emplace_back(buf, start, i - start);
      start = i + 1;
    }
  }
  if (failed) *failed = Step::kNone;
  return {};
}

}  // namespace engine::xattr
