// Test support for tiers: a sandbox root laid out as a file server with the
// management-file emulator (pool P1 holding VOL1 and SEC1, both mounted as
// emulated volumes, and volumes that requests add mounted the same way), the
// stand-ins of the Wirro and CIFS servers, and the agent's RPC service in
// this process, called through Go's net/rpc client (quarnctl) as the Quarn
// server calls it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../agent_sockets/bytes.h"
#include "../gob/subprocess.h"
#include "agent/rpcsvc/service.h"
#include "agent/sockets/sockets.h"
#include "agent/tier/tier.h"
#include "emulator.h"
#include "engine/core/state.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "mounting.h"
#include "platform/paths.h"
#include "volume.h"
#include "wirrosim.h"

namespace tiertest {

using nlohmann::json;
using socktest::Field;
using socktest::Hex;
using socktest::Unhex;

// The state lines of a creation on a given secondary, as the file shows them.
inline const std::vector<std::string> kPlainOnGiven = {
    "VOL_UNTIERED",      "SECONDARY SEC1 quarn", "PAIRING_STARTED",   "PAIRING_COMPLETED",   "WIRRO_PAIR_STARTED",
    "WIRRO_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"};

inline std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The sandbox, the emulator and the two volumes are shared by the tests of
// a suite (mounting costs); each test starts from empty "._YOLVAR" folders, a
// fresh model, fresh stand-ins and a fresh RPC service.
class TierTest : public testing::Test {
 protected:
  struct Shared {
    testfix::Sandbox box;
    trelmfs::Emulator emu;
    trelmfs::VolumeMount prim, sec;  // unmounted before the sandbox goes
    std::string failure;
  };
  static Shared* shared_;

  static void SetUpTestSuite() {
    // The cluster's volumes, for the name collision rule. Set once, before
    // any task of the service runs: the environment is not for changing
    // while other threads read it.
    setenv("HALDO_SIM_POOLS", "CP1=VOL1CBV12,OTHER", 1);
    shared_ = new Shared;
    if (!trelmfs::Emulator::Unavailable().empty() || !trelmfs::VolumeMount::Unavailable().empty()) return;
    testfix::SandboxOptions options;
    options.install_certs = false;
    std::string err;
    if (auto r = shared_->box.Init(options); !r) {
      shared_->failure = r.message();
    } else if (!shared_->emu.Start(shared_->box.Root(), &err) ||
               !shared_->prim.Start(shared_->box.Root(), "VOL1", &err) ||
               !shared_->sec.Start(shared_->box.Root(), "SEC1", &err)) {
      shared_->failure = err;
    }
  }
  static void TearDownTestSuite() {
    unsetenv("HALDO_SIM_POOLS");
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(shared_->failure, "");
    engine::ResetStateForTest();
    log_fd_ = ::open((box_.Root() + "/test.log").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    qlog::ResetForTest();
    qlog::QlogInit(qlog::Logger{log_fd_, "Debug", "UPL-AGENT"});
    agent::TierHooks hooks;
    hooks.volumeSettle = std::chrono::milliseconds(0);
    agent::SetTierHooks(hooks);
    agent::SocketLimits limits;
    limits.requestIo = std::chrono::seconds(2);
    agent::SetLimits(limits);

    // Volumes an earlier test made go first; every volume's "._YOLVAR"
    // folder (which the file system gives each volume) starts empty.
    const json before = emu_.Model();
    for (const auto& v : before.value("volumes", json::array())) {
      const std::string name = v.value("name", "");
      if (name != "VOL1" && name != "SEC1" && !v.value("mountPoint", "").empty()) ASSERT_FALSE(agent::RemoveVolume(name));
    }
    for (const std::string& dir : {P("/._YOLVAR"), S("/._YOLVAR")}) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    }
    ASSERT_TRUE(emu_.Load(Model()));
    ::unlink(box_.Path(platform::kCifsClientPath).c_str());
    std::string err;
    ASSERT_TRUE(wirro_.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
    ASSERT_TRUE(cifs_.Start(platform::SocketName(platform::kCifsRequestSocket), &err)) << err;

    srv_ = std::make_unique<rpc::Server>();
    ASSERT_FALSE(agent::RegisterHandlers(*srv_));
    srv_->SetPeerAdmission(&agent::AdmitPeer);
    ASSERT_FALSE(srv_->Listen("127.0.0.1:0", &port_));
    srv_->Serve();
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
    wirro_.Stop();
    cifs_.Stop();
    agent::SetTierHooks({});
    agent::SetLimits({});
    qlog::ResetForTest();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // The emulator's model: pool P1 with VOL1 (its attributes are what a new
  // secondary copies) and SEC1; `extra` volumes join P1 unmounted.
  json Model(const std::vector<std::string>& extra = {}) {
    json vols = json::array();
    vols.push_back({{"name", "VOL1"},
                    {"pool", "P1"},
                    {"mountPoint", prim_.mount_point()},
                    {"enabled", {"salvage", "compression", "snapshot", "backup", "userQuota"}}});
    vols.push_back({{"name", "SEC1"}, {"pool", "P1"}, {"mountPoint", sec_.mount_point()}});
    for (const auto& v : extra) vols.push_back({{"name", v}, {"pool", "P1"}});
    return {{"pools", {{{"name", "P1"}}}}, {"volumes", vols}, {"mounting", trelmfs::VolumeMounting(box_.Root())}};
  }

  // TierHandler through Go's net/rpc client; the reply as quarnctl prints it.
  json Tier(const json& req) {
    std::string out;
    const int rc = testproc::Run({testproc::GoBinary("quarnctl"), "-addr", "127.0.0.1:" + std::to_string(port_),
                                  "TierHandler", req.dump()},
                                 &out);
    EXPECT_EQ(rc, 0) << out;
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  static json Ok(const std::string& payload = "") {
    return {{"Err", false}, {"HttpErrorCode", ""}, {"HttpErrorMessage", ""}, {"HttpRespCode", 0}, {"JsonBytes", payload}};
  }
  static json Refused(const std::string& code, const std::string& message, int status) {
    return {{"Err", true}, {"HttpErrorCode", code}, {"HttpErrorMessage", message}, {"HttpRespCode", status}, {"JsonBytes", ""}};
  }
  static std::string Answer(bool exists, const std::string& name) {
    return std::string("{\"volumeExists\":") + (exists ? "true" : "false") + ",\"secVolName\":\"" + name + "\"}";
  }

  std::string P(const std::string& rel) const { return prim_.mount_point() + rel; }
  std::string S(const std::string& rel) const { return sec_.mount_point() + rel; }
  std::string Media(const std::string& volume) const { return box_.Root() + "/media/trelm/" + volume; }
  static std::optional<std::string> Read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static bool Write(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
  }
  std::string StateFile() const { return Read(P("/._YOLVAR/.vol.quarn.state")).value_or("<none>"); }
  // Names in a folder, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::string n = e->d_name; n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Requests the emulator received on the management file.
  std::vector<std::string> ManageRequests(const std::string& containing) {
    std::vector<std::string> out;
    for (const auto& r : emu_.Requests()) {
      if (r.path == trelmfs::kManageCmd && r.data.find(containing) != std::string::npos) out.push_back(r.data);
    }
    return out;
  }
  bool InModel(const std::string& volume) {
    const json model = emu_.Model();
    for (const auto& v : model["volumes"]) {
      if (v["name"] == volume) return true;
    }
    return false;
  }
  std::string Log() const { return box_.ReadFile("/test.log").value_or(""); }

  testfix::Sandbox& box_ = shared_->box;
  trelmfs::Emulator& emu_ = shared_->emu;
  trelmfs::VolumeMount& prim_ = shared_->prim;
  trelmfs::VolumeMount& sec_ = shared_->sec;
  wirrosim::Server wirro_{wirrosim::Protocol::kWirro};
  wirrosim::Server cifs_{wirrosim::Protocol::kCifs};
  std::unique_ptr<rpc::Server> srv_;
  uint16_t port_ = 0;
  int log_fd_ = -1;
};

// The exact requests the two servers expect for a tier.
inline std::string WirroAdd(const std::string& primary, const std::string& secondary, const std::string& mount) {
  return Unhex("98badcfecabacada8c2000000100000001000000" "80200000") + Field(primary, 64) + Field(secondary, 64) +
         Field(mount, 4096) + Field(mount, 4096);
}
inline std::string WirroRemove(const std::string& primary, const std::string& secondary, const std::string& mount) {
  std::string len(4, '\0');
  for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((mount.size() >> (8 * i)) & 0xFF);
  return Unhex("98badcfecabacada941000000200000001000000" "88100000") + std::string("\x01\0\0\0", 4) +
         Field(primary, 64) + Field(secondary, 64) + len + Field(mount, 4096);
}
inline std::string Cifs(uint32_t cmd, const std::string& primary, const std::string& secondary, const std::string& mount) {
  std::string c(4, '\0');
  c[0] = static_cast<char>(cmd);
  return Unhex("98badcfed1badefa90200000" "100000000100000084200000") + c + Field(primary, 64) + Field(secondary, 64) +
         Field(mount, 4096) + Field(mount, 4096);
}

inline TierTest::Shared* TierTest::shared_ = nullptr;

}  // namespace tiertest
