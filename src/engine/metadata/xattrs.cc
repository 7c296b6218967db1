/*
 * Reads one attribute value or the list of names through the platform's whole-value reader, and
 * turns that reader's failed step and errno into the caller's Step and error.
 */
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
  std::string buf;
  platform::XattrReadStep step = platform::XattrReadStep::kNone;
  if (platform::ReadWholeXattr([&](char* b, size_t size) { return ::listxattr(path.c_str(), b, size); }, buf, &step,
                               extraRoom) < 0) {
    if (failed) *failed = step == platform::XattrReadStep::kSize ? Step::kListSize : Step::kList;
    return platform::Errno(errno);
  }
  // Split at every zero byte; empty names are skipped.
  size_t start = 0;
  // Runs one past the end so that a last name without a zero byte is kept too. With "user.a",
  // zero, "user.b", zero (14 bytes), names end at 6 and 13; at 14 start is also 14 and nothing is
  // added.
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
