// Whole-value reads of extended attributes in as few calls as the value
// allows.
//
// A size query followed by a read costs two calls; on a volume whose every
// attribute call is a round trip to the file system's server that doubles
// the cost of each read. Here the value is first read into a buffer of
// kFirstReadSize bytes, which holds every record the file system itself
// keeps; only when the value is longer (ERANGE) are the size query and the
// exact-size read made, as before. The value is the same either way: the one
// call returns the whole value or fails.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace platform {

inline constexpr size_t kFirstReadSize = 1024;

// Which call of a read failed: the first stands for the size query (its
// failure is what a size query would have answered), the second for the
// exact-size read after it.
enum class XattrReadStep { kNone, kSize, kValue };

// `get(buf, size)` is a getxattr- or listxattr-style call (size 0 asks the
// size). On success `value` holds the whole value and the result is its
// size; on failure the result is -1 with errno set, and `*step` tells which
// call failed. Each read's buffer has `extra` bytes of room beyond the first
// size or the size reported (for a name list, which may grow in between).
template <class Get>
ssize_t ReadWholeXattr(Get&& get, std::string& value, XattrReadStep* step = nullptr, size_t extra = 0) {
  value.assign(kFirstReadSize + extra, '\0');
  ssize_t got = get(value.data(), value.size());
  if (got >= 0) {
    value.resize(static_cast<size_t>(got));
    if (step) *step = XattrReadStep::kNone;
    return got;
  }
  if (errno != ERANGE) {
    value.clear();
    if (step) *step = XattrReadStep::kSize;
    return -1;
  }
  ssize_t size = get(nullptr, 0);
  if (size < 0) {
    value.clear();
    if (step) *step = XattrReadStep::kSize;
    return -1;
  }
  value.assign(static_cast<size_t>(size) + extra, '\0');
  got = value.empty() ? 0 : get(value.data(), value.size());
  if (got < 0) {
    value.clear();
    if (step) *step = XattrReadStep::kValue;
    return -1;
  }
  value.resize(static_cast<size_t>(got));
  if (step) *step = XattrReadStep::kNone;
  return got;
}

}  // namespace platform
