// Whole-value attribute reads: one call for a value that fits the first
// buffer, the size query and exact read for a longer one, and which call a
// failure is reported at.
#include "platform/xattr_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A getxattr stand-in: answers from `value` (as it stands at each call) and
// fails the call whose number is in `failAt` with `failErrno`.
struct FakeAttr {
  std::vector<std::string> valueAtCall;  // the value seen by call i (the last one from then on)
  int failAt = -1;
  int failErrno = 0;
  int calls = 0;

  ssize_t operator()(char* buf, size_t size) {
    const int call = calls++;
    if (call == failAt) {
      errno = failErrno;
      return -1;
    }
    const std::string& v = valueAtCall[std::min<size_t>(call, valueAtCall.size() - 1)];
    if (size == 0) return static_cast<ssize_t>(v.size());
    if (v.size() > size) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(buf, v.data(), v.size());
    return static_cast<ssize_t>(v.size());
  }
};

TEST(ReadWholeXattr, ValuesAndFailures) {
  const std::string small(336, 'r');
  const std::string edge(platform::kFirstReadSize, 'e');
  const std::string big(platform::kFirstReadSize + 1, 'b');
  const std::string bigger(3 * platform::kFirstReadSize, 'B');
  struct Case {
    const char* name;
    FakeAttr attr;
    ssize_t result;
    std::string value;  // when the read succeeds
    int err;            // when it fails
    platform::XattrReadStep step;
    int calls;
  } cases[] = {
      {"a record fits the first read", {{small}}, 336, small, 0, platform::XattrReadStep::kNone, 1},
      {"empty value", {{""}}, 0, "", 0, platform::XattrReadStep::kNone, 1},
      {"exactly the first buffer", {{edge}}, static_cast<ssize_t>(edge.size()), edge, 0,
       platform::XattrReadStep::kNone, 1},
      {"longer: size query and exact read", {{big}}, static_cast<ssize_t>(big.size()), big, 0,
       platform::XattrReadStep::kNone, 3},
      {"no such attribute", {{small}, 0, ENODATA}, -1, "", ENODATA, platform::XattrReadStep::kSize, 1},
      {"size query of a long value fails", {{big}, 1, EIO}, -1, "", EIO, platform::XattrReadStep::kSize, 2},
      {"exact read of a long value fails", {{big}, 2, EIO}, -1, "", EIO, platform::XattrReadStep::kValue, 3},
      {"long value grows between size and read", {{big, big, bigger}}, -1, "", ERANGE,
       platform::XattrReadStep::kValue, 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "stale";
    platform::XattrReadStep step = platform::XattrReadStep::kNone;
    errno = 0;
    const ssize_t got = platform::ReadWholeXattr(c.attr, value, &step);
    const int err = errno;
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(c.attr.calls, c.calls);
    if (c.result >= 0) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(err, c.err);
      EXPECT_TRUE(value.empty());
    }
  }
}

}  // namespace
