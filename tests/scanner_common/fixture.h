// Test fixture of the scanner's libraries: one sandbox root per test binary
// with the management-file emulator and two emulated Trelm volumes, VOL1 and
// VOL2 (listed in the sandbox's mount table; VOL1's file operations reach
// its event lists), and the log lines captured to a file.
//
// Header only; include as "scanner_common/fixture.h" and link
// quarn_testfixture and trelmfs_harness.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "emulator.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "volume.h"

namespace scantest {

// Empties an emulated volume for the next test: its files and folders and the
// scan attributes of its root.
inline void ClearVolume(const trelmfs::VolumeMount& v) {
  for (const auto& e : std::filesystem::directory_iterator(v.backing())) std::filesystem::remove_all(e.path());
  ::lremovexattr(v.backing().c_str(), "user.tv..scaninfo");
  ::lremovexattr(v.backing().c_str(), "user.tv..scanepochs");
}

// A volume's entry in the emulator's model, in pool POOL1.
inline nlohmann::json VolumeEntry(const std::string& name, const trelmfs::VolumeMount& v, const std::string& id,
                                  int64_t interval = 1209600) {
  return {{"name", name}, {"pool", "POOL1"}, {"mountPoint", v.mount_point()}, {"volumeID", id},
          {"interval", interval}};
}

// VolumeEntry of a volume whose file operations reach its event lists; the
// journal's lines written so far are counted as read.
inline nlohmann::json JournaledVolumeEntry(const std::string& name, const trelmfs::VolumeMount& v,
                                           const std::string& id, int64_t interval = 1209600) {
  std::error_code ec;
  const auto journal = std::filesystem::file_size(v.events_journal(), ec);
  nlohmann::json entry = VolumeEntry(name, v, id, interval);
  entry["eventJournal"] = v.events_journal();
  entry["journalOffset"] = ec ? 0 : journal;
  return entry;
}

class VolumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = trelmfs::Emulator::Unavailable();
    if (skip_.empty()) skip_ = trelmfs::VolumeMount::Unavailable();
    if (!skip_.empty()) return;
    setup_error_ = "fixture set-up failed";
    box_ = std::make_unique<testfix::Sandbox>();
    ASSERT_TRUE(box_->Init(testfix::SandboxOptions{.install_certs = false}));
    emu_ = std::make_unique<trelmfs::Emulator>();
    std::string err;
    ASSERT_TRUE(emu_->Start(box_->Root(), &err)) << err;
    vol1_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol1_->Start(box_->Root(), "VOL1", &err)) << err;
    vol2_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol2_->Start(box_->Root(), "VOL2", &err)) << err;
    log_path_ = box_->Root() + "/test.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{log_fd_, "debug", "VRSCANNER"}));
    setup_error_.clear();
  }

  static void TearDownTestSuite() {
    vol2_.reset();
    vol1_.reset();
    emu_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    qlog::ResetForTest();
    box_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    // Each test starts from empty volumes and a fresh model.
    for (const auto* v : {vol1_.get(), vol2_.get()}) ClearVolume(*v);
    ASSERT_TRUE(emu_->Load(Model()));
    emu_->ClearRequests();
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
  }

  // Two volumes without epochs; VOL1 journals its file operations. The
  // journal's lines written so far are counted as read.
  static nlohmann::json Model(int64_t interval = 1209600) {
    return nlohmann::json{{"pools", {{{"name", "POOL1"}}}},
                          {"volumes",
                           {JournaledVolumeEntry("VOL1", *vol1_, "vol1-id", interval),
                            VolumeEntry("VOL2", *vol2_, "vol2-id", interval)}}};
  }

  static trelmfs::Emulator& emu() { return *emu_; }
  static const trelmfs::VolumeMount& vol1() { return *vol1_; }
  static const trelmfs::VolumeMount& vol2() { return *vol2_; }
  static testfix::Sandbox& box() { return *box_; }

  // Requests written to a volume's event-list file.
  static std::vector<std::string> EflRequests(const std::string& volume) {
    std::vector<std::string> out;
    for (const auto& r : emu_->Requests()) {
      if (r.path == trelmfs::FileEventsPath(volume)) out.push_back(r.data);
    }
    return out;
  }

  // Everything logged since the test began.
  static std::string Logs() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::unique_ptr<testfix::Sandbox> box_;
  static inline std::unique_ptr<trelmfs::Emulator> emu_;
  static inline std::unique_ptr<trelmfs::VolumeMount> vol1_, vol2_;
  static inline std::string log_path_;
  static inline int log_fd_ = -1;
};

}  // namespace scantest
