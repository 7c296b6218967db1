// Test fixture: one management-file emulator per test binary, mounted in a
// throw-away sandbox root that the code under test resolves its fixed paths
// in, and the package's log lines captured to a file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "emulator.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "storage/manage/manage.h"

namespace managetest {

// The model most tests start from: two pools, three volumes, one clustered
// resource with scripts.
inline nlohmann::json DefaultModel() {
  return nlohmann::json::parse(R"({
    "pools": [{"name": "POOL1"}, {"name": "POOL2", "attributes": ["shared"]}],
    "volumes": [
      {"name": "VOL1", "pool": "POOL1", "state": "mounted", "mountPoint": "/media/trelm/VOL1",
       "supported": ["compression", "snapshot", "migration"], "enabled": ["snapshot"]},
      {"name": "VOL2", "pool": "POOL1", "state": "deactive"},
      {"name": "VOLA", "pool": "POOL2", "state": "mounted"}
    ],
    "cluster": {"resources": [
      {"name": "RES1", "dn": "cn=RES1,o=org", "pool": "POOL2",
       "loadScript": "exit_on_error wirrocon mount VOLA=1 --pool=POOL2\nexit_on_error wirrocon mount VOLB=2 --pool=POOL2\nexit_on_error wirrocon mount VOLC=3 --pool=POOL2\necho done &amp;&amp; true\n",
       "unloadScript": "ignore_error wirrocon dismount VOLA\n",
       "monitorScript": "exit_on_error wirrocon volume VOLA\nexit_on_error wirrocon volume VOLB\nexit_on_error wirrocon volume VOLC\n"}
    ]}
  })");
}

class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = trelmfs::Emulator::Unavailable();
    if (!skip_.empty()) return;
    char tmpl[] = "/tmp/managetest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + platform::kAgentConfDir);
    emu_ = std::make_unique<trelmfs::Emulator>();
    std::string err;
    ASSERT_TRUE(emu_->Start(root_, &err)) << err;
    setenv(platform::kSandboxEnv, root_.c_str(), 1);
    platform::ReloadSandboxRootForTest();
    log_path_ = root_ + "/test.log";
    log_fd_ = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    qlog::QlogInit(qlog::Logger{log_fd_, "debug", "UPL-AGENT"});
  }

  static void TearDownTestSuite() {
    if (emu_) emu_->Stop();
    emu_.reset();
    if (log_fd_ >= 0) close(log_fd_);
    log_fd_ = -1;
    qlog::ResetForTest();
    unsetenv(platform::kSandboxEnv);
    platform::ReloadSandboxRootForTest();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(emu_->Load(DefaultModel()));
    ASSERT_EQ(ftruncate(log_fd_, 0), 0);
  }

  static trelmfs::Emulator& emu() { return *emu_; }
  static const std::string& root() { return root_; }

  // Everything the package logged since the test began.
  static std::string Logs() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // File descriptors of this process that are open below the emulator's
  // mount point: a request that returned must leave none behind.
  static int OpenFdsOnMount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      target[len] = '\0';
      if (std::string(target).rfind(emu_->mount_point(), 0) == 0) ++n;
    }
    closedir(d);
    return n;
  }

  // Asserts that no handle on a management file is left open, here or in
  // the emulator (where release arrives shortly after close).
  static void ExpectNoOpenHandles() {
    EXPECT_EQ(OpenFdsOnMount(), 0);
    EXPECT_TRUE(emu_->WaitNoOpenHandles(std::chrono::seconds(5)));
  }

  // Requests recorded on one management file (path relative to the emulator).
  static std::vector<trelmfs::RecordedRequest> RequestsOn(const std::string& path) {
    std::vector<trelmfs::RecordedRequest> out;
    for (auto& r : emu_->Requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // The prefixed request the file system gets for a volume request body.
  static std::string VolumeRequestBytes(const std::string& body) {
    return std::string(manage::kVirtualIOPrefix) + "<trelmRequest><volume>" + body + "</volume></trelmRequest>";
  }

  static inline std::string skip_;
  static inline std::string root_;
  static inline std::string log_path_;
  static inline int log_fd_ = -1;
  static inline std::unique_ptr<trelmfs::Emulator> emu_;
};

}  // namespace managetest
