// Fixture of the run driver's tests: a sandbox with the testbed's
// certificates, the management-file emulator with four emulated volumes in
// one local pool (VOL1 journals its file operations into its event lists;
// VOL2 is Mirl-paired with its shadow volume VOL3, as the console stand-in
// reports; VOL4 is VOL1's Quarn secondary by its marker file),
// quarnsim over TLS with the collector client connected to it, and the log
// captured to a file. One of each per test binary; each test starts from
// empty volumes, an empty collector store and no fault scripts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "emulator.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/driver/driver.h"
#include "scanner/efl/efl.h"
#include "scanner/volumes/volumes.h"
#include "scanner_collector/sim_client.h"
#include "scanner_common/fixture.h"
#include "scanner_common/owners.h"
#include "volume.h"

namespace drivetest {

class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = trelmfs::Emulator::Unavailable();
    if (skip_.empty()) skip_ = trelmfs::VolumeMount::Unavailable();
    if (!skip_.empty()) return;
    setup_error_ = "fixture set-up failed";
    // The console stand-in first in PATH; set before any thread runs.
    const char* wirrocon = std::getenv("WIRROCON_DIR");
    ASSERT_NE(wirrocon, nullptr) << "run under ctest (WIRROCON_DIR)";
    ::setenv("PATH", (std::string(wirrocon) + ":" + std::getenv("PATH")).c_str(), 1);
    box_ = std::make_unique<testfix::Sandbox>();
    ASSERT_TRUE(box_->Init());
    ASSERT_TRUE(box_->MakeDir("/.wirrocon"));
    emu_ = std::make_unique<trelmfs::Emulator>();
    std::string err;
    ASSERT_TRUE(emu_->Start(box_->Root(), &err)) << err;
    vol1_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol1_->Start(box_->Root(), "VOL1", &err)) << err;
    vol2_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol2_->Start(box_->Root(), "VOL2", &err)) << err;
    vol3_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol3_->Start(box_->Root(), "VOL3", &err)) << err;
    vol4_ = std::make_unique<trelmfs::VolumeMount>();
    ASSERT_TRUE(vol4_->Start(box_->Root(), "VOL4", &err)) << err;
    ASSERT_TRUE(box_->WriteFile("/.wirrocon/VOL2.out",
                                "Volume VOL2\n\tShadow Mount point: " + vol3_->mount_point() + "\n"));
    log_path_ = box_->Root() + "/test.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{log_fd_, "debug", "VRSCANNER"}));
    sim_ = std::make_unique<testfix::QuarnSim>();
    ASSERT_TRUE(sim_->Start());
    ASSERT_TRUE(colltest::ConnectToSim(*box_, *sim_, std::chrono::milliseconds(5000)));
    scantest::SetXiloNames();
    setup_error_.clear();
  }

  static void TearDownTestSuite() {
    scanner::collector::StopConfigWatcher();
    scanner::efl::StopAllEpochKeepers();
    sim_.reset();
    vol4_.reset();
    vol3_.reset();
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
    scanner::efl::StopAllEpochKeepers();
    for (const auto* v : {vol1_.get(), vol2_.get(), vol3_.get(), vol4_.get()}) scantest::ClearVolume(*v);
    ASSERT_TRUE(emu_->Load(Model()));
    // VOL4 holds VOL1's tier copies.
    ASSERT_EQ(::mkdir((vol4_->backing() + "/._YOLVAR").c_str(), 0755), 0);
    {
      std::ofstream(vol4_->backing() + "/._YOLVAR/.sec.quarn") << "VOL1 VOL4";
    }
    colltest::ResetCollector(*sim_);
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    scanner::VolumeStates().ResetForTest();
    scanner::driver::Configure({.Threads = 4, .FilterMirlShadow = true, .MainWaitGroup = &mainWg_});
    scanner::driver::SetEnvironment({.VolumesToScan = scanner::volumes::GetVolumesToScan,
                                     .LoadGate = [](std::stop_token st) { return !st.stop_requested(); },
                                     .WeightedLoad = [] { return 1.0; },
                                     .Sleep = [](std::chrono::nanoseconds d, std::stop_token st) {
                                       std::mutex mu;
                                       std::condition_variable_any cv;
                                       std::unique_lock lk(mu);
                                       cv.wait_for(lk, st, d, [] { return false; });
                                       return !st.stop_requested();
                                     }});
  }

  void TearDown() override { scanner::efl::StopAllEpochKeepers(); }

  // Four volumes without epochs; VOL1 journals its file operations.
  static nlohmann::json Model() {
    return nlohmann::json{{"pools", {{{"name", "POOL1"}}}},
                          {"volumes",
                           {scantest::JournaledVolumeEntry("VOL1", *vol1_, "vol1-id"),
                            scantest::VolumeEntry("VOL2", *vol2_, "vol2-id"),
                            scantest::VolumeEntry("VOL3", *vol3_, "vol3-id"),
                            scantest::VolumeEntry("VOL4", *vol4_, "vol4-id")}}};
  }

  // A file through the volume's mount (journaled on VOL1), with the
  // attribute its record needs.
  static void MakeFile(const std::string& path, const std::string& data = "data") {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    const std::string meta = scantest::Metadata(scantest::RootOwner());
    ASSERT_EQ(::lsetxattr(path.c_str(), "yolvar.metadata2", meta.data(), meta.size(), 0), 0) << path;
  }
  // The same straight in the backing folder: fast and not journaled.
  static void QuickFile(const trelmfs::VolumeMount& v, const std::string& rel) {
    const std::string path = v.backing() + rel;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    const std::string meta = scantest::Metadata(scantest::RootOwner());
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tv.yolvar.metadata2", meta.data(), meta.size(), 0), 0) << path;
  }

  static nlohmann::json Store() { return colltest::CollectorStore(*sim_); }

  // The paths below the volume root of the files the collector holds for
  // `volumeID` (from each record's parent and name).
  static std::set<std::string> StoredPaths(nlohmann::json store, const std::string& volumeID) {
    std::map<std::string, std::pair<std::string, std::string>> byID;  // id -> parent, name
    std::string root;
    for (const auto& [id, f] : store["volumes"][volumeID]["files"].items()) {
      byID[id] = {f["parentid"], f["fileName"]};
      if (f["parentid"] == "root") root = id;
    }
    std::set<std::string> out;
    for (const auto& [id, pn] : byID) {
      if (id == root) continue;
      std::string path;
      std::string cur = id;
      int depth = 0;
      while (cur != root && byID.count(cur) && depth++ < 64) {
        path = "/" + byID[cur].second + path;
        cur = byID[cur].first;
      }
      out.insert(cur == root ? path : "?" + path);
    }
    return out;
  }

  // The paths below a volume's mount point.
  static std::set<std::string> VolumePaths(const trelmfs::VolumeMount& v) {
    std::set<std::string> out;
    const std::string root = v.mount_point();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out.insert(e.path().string().substr(root.size()));
    }
    return out;
  }

  static std::string Logs() { return colltest::ReadWhole(log_path_); }

  static inline std::string skip_;
  static inline std::string setup_error_;
  static inline std::unique_ptr<testfix::Sandbox> box_;
  static inline std::unique_ptr<trelmfs::Emulator> emu_;
  static inline std::unique_ptr<trelmfs::VolumeMount> vol1_, vol2_, vol3_, vol4_;
  static inline std::unique_ptr<testfix::QuarnSim> sim_;
  static inline std::string log_path_;
  static inline int log_fd_ = -1;
  static inline conc::WaitGroup mainWg_;
};

}  // namespace drivetest
