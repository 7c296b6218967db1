// Fixture of the walker's tests: VOL1 with an identity on its root, its run
// record with a record queue, and a collector that records what is posted.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scanner/record/record.h"
#include "scanner/walker/walker.h"
#include "scanner_common/collector.h"
#include "scanner_common/fixture.h"
#include "scanner_common/oracle.h"
#include "scanner_common/owners.h"

namespace scantest {

class WalkerTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetXiloNames();
    unsetenv("XILO_SIM_FAIL");
    scanner::VolumeStates().ResetForTest();
    root_ = vol1().mount_point();
    auto [id, err] = scanner::record::SetVolFileID(root_);
    ASSERT_FALSE(err) << err.Error();
    root_id_ = id;
    vol_ = NewVol();
  }
  void TearDown() override {
    scanner::efl::StopAllEpochKeepers();
    scanner::VolumeStates().ResetForTest();
  }

  std::shared_ptr<scanner::PerVol> NewVol() {
    auto v = std::make_shared<scanner::PerVol>();
    v->Root = root_;
    v->Type = scanner::VolType::kPrimary;
    v->FileChannel = std::make_shared<scanner::RecordQueue>(scanner::kRecordQueueSize);
    v->EFL.VolName = "VOL1";
    scanner::ScannerStatus s;
    s.AgentName = "SRV1";
    s.VolumeID = "vol1-id";
    s.VolumeName = "VOL1";
    s.RunID = 7;
    s.ScannerRunID = 3;
    s.Status = "running";
    v->SetStatus(s);
    return v;
  }

  static void MakeFile(const std::string& path, const std::string& owner = RootOwner()) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    const std::string meta = Metadata(owner);
    ASSERT_EQ(::lsetxattr(path.c_str(), "yolvar.metadata2", meta.data(), meta.size(), 0), 0) << path;
  }
  static void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
  // The same straight in VOL1's backing folder (`rel` below the root): far
  // faster, and not journaled as a file operation.
  static void QuickFile(const std::string& rel, const std::string& owner = RootOwner()) {
    const std::string path = vol1().backing() + rel;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    const std::string meta = Metadata(owner);
    ASSERT_EQ(::lsetxattr(path.c_str(), "user.tv.yolvar.metadata2", meta.data(), meta.size(), 0), 0) << path;
  }
  static void QuickDir(const std::string& rel) {
    ASSERT_EQ(::mkdir((vol1().backing() + rel).c_str(), 0755), 0) << rel;
  }
  // A fresh record queue of `capacity` slots for the volume.
  void SmallQueue(size_t capacity) { vol_->FileChannel = std::make_shared<scanner::RecordQueue>(capacity); }

  // Waits until the walk is over; false after `timeout`.
  static bool WaitExit(const scanner::walker::Scanner& s, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!s.Exit().stop_requested()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A full walk with `workers` threads; the records up to and with the marker.
  std::vector<scanner::FileErr> Walk(int workers, bool incremental = false) {
    auto [s, err] = scanner::walker::Scanner::NewScanner(workers, vol_, incremental, &collector_);
    EXPECT_FALSE(err) << err.Error();
    if (err) return {};
    s->RunType = 0;
    conc::WaitGroup runWg;
    runWg.Add(1);
    s->Start(&runWg, std::make_shared<conc::Channel<int>>());
    std::vector<scanner::FileErr> records = Drain(*vol_->FileChannel);
    EXPECT_TRUE(WaitExit(*s));
    s->Stop();
    runWg.Wait();
    return records;
  }

  // Checks every file record's JSON against Go's.
  static void ExpectGoJson(const std::vector<scanner::FileErr>& records) {
    std::vector<nlohmann::json> lines;
    std::vector<const scanner::FileJSON*> files;
    for (const auto& r : records) {
      if (r.Err) continue;
      lines.push_back(Describe(r.File));
      files.push_back(&r.File);
    }
    const auto answers = AskGo(lines);
    ASSERT_EQ(answers.size(), files.size()) << "the oracle did not run";
    for (size_t i = 0; i < files.size(); ++i) {
      auto [json, err] = files[i]->MarshalJSON();
      ASSERT_FALSE(err);
      EXPECT_EQ(json, answers[i].json) << files[i]->Name;
      if (!files[i]->IsDir && !files[i]->Type.empty()) {
        EXPECT_EQ(files[i]->Type, answers[i].category) << files[i]->Name;
      }
    }
  }

  static std::string ScanInfoOf(const std::string& path) {
    char buf[512];
    const ssize_t n = ::lgetxattr(path.c_str(), ".scaninfo", buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

  std::string root_, root_id_;
  std::shared_ptr<scanner::PerVol> vol_;
  RecordingCollector collector_;
};

// The file names of the records, a marker as "<marker text>".
inline std::vector<std::string> Names(const std::vector<scanner::FileErr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Err ? "<" + r.Err.Error() + ">" : r.File.Name);
  return out;
}

}  // namespace scantest
