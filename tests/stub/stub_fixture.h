// A sandbox root with two emulated Trelm volumes, PRI (primary) and SEC
// (secondary), and attribute helpers for the stub tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/qlog.h"
#include "fixture/sandbox.h"
#include "volume.h"
#include "wirrostat/volume_fixture.h"

namespace stubtest {

class Volumes : public testing::Test {
 public:
  void SetUp() override {
    // Lines go to a memory file that the test can read back.
    log_fd_ = ::memfd_create("stub-log", 0);
    ASSERT_GE(log_fd_, 0);
    qlog::ResetForTest();
    qlog::QlogInit(qlog::Logger{log_fd_, "debug", "UPL-AGENT"});
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    testfix::SandboxOptions options;
    options.install_certs = false;  // no server here
    ASSERT_TRUE(box_.Init(options));
    std::string err;
    ASSERT_TRUE(pri_.Start(box_.Root(), "PRI", &err)) << err;
    ASSERT_TRUE(sec_.Start(box_.Root(), "SEC", &err)) << err;
  }
  void TearDown() override {
    qlog::ResetForTest();
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  // Every log line written so far.
  std::string LogText() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(log_fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool Logged(std::string_view text) const { return LogText().find(text) != std::string::npos; }

  const std::string& Pri() const { return pri_.mount_point(); }
  const std::string& Sec() const { return sec_.mount_point(); }

  // A new file below the primary volume with `data`; parents made.
  std::string PriFile(const std::string& rel, const std::string& data = "data", mode_t mode = 0644) {
    const std::string p = Pri() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      ::close(fd);
    }
    return p;
  }
  // Attribute reads and writes (following links).
  static std::optional<std::string> Get(const std::string& path, const char* name) {
    return wirrotest::OnVolume::Get(path, name);
  }
  static bool Set(const std::string& path, const char* name, const std::string& value) {
    return wirrotest::OnVolume::Set(path, name, value);
  }
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  int log_fd_ = -1;
  testfix::Sandbox box_;
  trelmfs::VolumeMount pri_;  // after the sandbox: unmounted first
  trelmfs::VolumeMount sec_;
};

}  // namespace stubtest
