// A sandbox root with one emulated Trelm volume, and attribute helpers.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fixture/sandbox.h"
#include "volume.h"

namespace wirrotest {

// Gives each test its own sandbox and a volume named VOL1 mounted below the sandbox root. The
// helpers use plain system calls, so results are checked independently of the routines under test.
class OnVolume : public testing::Test {
 public:
  void SetUp() override {
    // The skip returns from SetUp before anything is mounted, and the test body does not run.
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(box_.Init());
    std::string err;
    ASSERT_TRUE(vol_.Start(box_.Root(), "VOL1", &err)) << err;
  }
  // A new file on the volume with `data`.
  std::string File(const std::string& name, const std::string& data = "data") {
    const std::string p = vol_.mount_point() + "/" + name;
    const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // ASSERT_GE needs a function returning void, so a failed open is recorded here and the path is
    // returned anyway.
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(fd);
    }
    return p;
  }
  static std::optional<std::string> Get(const std::string& path, const char* name) {
    // A size of zero asks only for the length. The second call may return fewer bytes, hence the
    // final resize.
    const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return std::nullopt;
    std::string v(static_cast<size_t>(n), '\0');
    const ssize_t m = ::getxattr(path.c_str(), name, v.data(), v.size());
    if (m < 0) return std::nullopt;
    v.resize(static_cast<size_t>(m));
    return v;
  }
  static bool Set(const std::string& path, const char* name, const std::string& value, int flags = 0) {
    return ::setxattr(path.c_str(), name, value.data(), value.size(), flags) == 0;
  }

  testfix::Sandbox box_;
  trelmfs::VolumeMount vol_;  // after the sandbox: unmounted first
};

}  // namespace wirrotest
