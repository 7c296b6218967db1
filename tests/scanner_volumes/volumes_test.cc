// The volumes of a scan run and their kinds, on emulated Trelm volumes: the
// pools and cluster resources come from the management-file emulator, the
// Mirl shadow map from the console stand-in, the kinds from marker files
// written on the mounted volumes.
#include "scanner/volumes/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../pool/log_capture.h"
#include "emulator.h"
#include "fixture/sandbox.h"
#include "volume.h"

namespace {

namespace vols = scanner::volumes;
using nlohmann::json;
using scanner::VolType;
using vols::VolumeToScan;

// The volumes mounted for the suite (mounting costs): primaries, secondaries
// and a Mirl pair in the local pool LP, DUP1 in the local pool LP2 that the
// cluster resource R2 serves too, CLU1 in the cluster pool SP of resource R1.
const char* const kMounted[] = {"PRIM1", "QSEC1", "MPRIM", "MSHADOW", "MSEC", "BADMARK", "DUP1", "CLU1"};

class Volumes : public testing::Test {
 protected:
  struct Shared {
    testfix::Sandbox box;
    trelmfs::Emulator emu;
    std::map<std::string, std::unique_ptr<trelmfs::VolumeMount>> mounts;  // unmounted before the sandbox goes
    std::string failure;
    std::string savedPath;
    ~Shared() { mounts.clear(); }
  };
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() {
    shared_ = new Shared;
    if (!trelmfs::Emulator::Unavailable().empty() || !trelmfs::VolumeMount::Unavailable().empty()) return;
    // The console stand-in first in PATH; set before any thread runs.
    const char* dir = std::getenv("WIRROCON_DIR");
    if (dir == nullptr) {
      shared_->failure = "run under ctest (WIRROCON_DIR)";
      return;
    }
    shared_->savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(dir) + ":" + shared_->savedPath).c_str(), 1);
    testfix::SandboxOptions options;
    options.install_certs = false;
    std::string err;
    if (auto r = shared_->box.Init(options); !r) {
      shared_->failure = r.message();
      return;
    }
    if (!shared_->box.MakeDir("/.wirrocon") || !shared_->emu.Start(shared_->box.Root(), &err)) {
      shared_->failure = "emulator: " + err;
      return;
    }
    for (const char* name : kMounted) {
      auto m = std::make_unique<trelmfs::VolumeMount>();
      if (!m->Start(shared_->box.Root(), name, &err)) {
        shared_->failure = std::string(name) + ": " + err;
        return;
      }
      shared_->mounts[name] = std::move(m);
    }
  }
  static void TearDownTestSuite() {
    if (!shared_->savedPath.empty()) ::setenv("PATH", shared_->savedPath.c_str(), 1);
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(shared_->failure, "");
    // Every volume starts with an empty "._YOLVAR" folder and no console answer.
    for (const auto& [name, m] : shared_->mounts) {
      const std::string dir = m->mount_point() + "/._YOLVAR";
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
      std::filesystem::remove(box().Path("/.wirrocon/" + name + ".out"), ec);
    }
  }

  testfix::Sandbox& box() { return shared_->box; }
  trelmfs::Emulator& emu() { return shared_->emu; }
  std::string Mount(const std::string& name) { return shared_->mounts.at(name)->mount_point(); }
  void Marker(const std::string& volume, const std::string& marker, const std::string& content) {
    std::ofstream(Mount(volume) + marker) << content;
  }
  void Shadow(const std::string& volume, const std::string& mountPoint) {
    ASSERT_TRUE(box().WriteFile("/.wirrocon/" + volume + ".out",
                                "Volume " + volume + "\n\tShadow Mount point: " + mountPoint + "\n"));
  }

  // Pools LP (local), LP2 (local, also served by the cluster resource R2), SP
  // (shared, resource R1 running here) and SP3 (shared, resource R3 running on
  // another node).
  json Model(const json& localVolumes) {
    json volumes = json::array();
    for (const auto& v : localVolumes) volumes.push_back({{"name", v}, {"pool", "LP"}});
    volumes.push_back({{"name", "DUP1"}, {"pool", "LP2"}});
    volumes.push_back({{"name", "CLU1"}, {"pool", "SP"}});
    volumes.push_back({{"name", "FAR1"}, {"pool", "SP3"}});
    const std::string here = box().ServerName();
    return {{"pools", json::array({{{"name", "LP"}},
                                   {{"name", "LP2"}},
                                   {{"name", "SP"}, {"attributes", {"shared"}}},
                                   {{"name", "SP3"}, {"attributes", {"shared"}}}})},
            {"volumes", volumes},
            {"cluster",
             {{"resources", json::array({
                                {{"name", "R1_SERVER"}, {"dn", "cn=R1,o=org"}, {"pool", "SP"}, {"state", "Running"},
                                 {"location", here}},
                                {{"name", "R2_SERVER"}, {"dn", "cn=R2,o=org"}, {"pool", "LP2"}, {"state", "Running"},
                                 {"location", here}},
                                {{"name", "R3_SERVER"}, {"dn", "cn=R3,o=org"}, {"pool", "SP3"}, {"state", "Running"},
                                 {"location", "OTHERNODE"}},
                            })}}}};
  }

  VolumeToScan Local(const std::string& name) { return {box().ServerName(), "", "", name}; }
};

TEST_F(Volumes, PrimaryNameFromTheMarker) {
  const std::string dir = Mount("PRIM1") + "/._YOLVAR";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* want;
    std::string wantErr;
  } cases[] = {
      {"primary and secondary", "PRIM1 QSEC1", "PRIM1", ""},
      {"only the first line counts", "PRIM1 QSEC1\nOTHER X\n", "PRIM1", ""},
      {"blanks around the names", "  PRIM1   QSEC1 \n", "PRIM1", ""},
      {"one word", "PRIM1\n", "", "Secondary name is missing in " + dir + "/m"},
      {"empty first line", "\nPRIM1 QSEC1\n", "", "Secondary name is missing in " + dir + "/m"},
      {"empty file", "", "", ""},
      {"no file", nullptr, "", "stat " + dir + "/m: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir + "/m");
    if (c.content != nullptr) std::ofstream(dir + "/m") << c.content;
    auto [primary, err] = vols::GetPrimaryName(dir + "/m");
    EXPECT_EQ(primary, c.want);
    EXPECT_EQ(err ? err.Error() : "", c.wantErr);
  }
}

TEST_F(Volumes, KindsFromMarkersAndShadowMap) {
  Marker("QSEC1", vols::kQuarnSecondaryMarker, "PRIM1 QSEC1");
  // Both markers: the Mirl one wins.
  Marker("MSEC", vols::kMirlSecondaryMarker, "MPRIM MSEC");
  Marker("MSEC", vols::kQuarnSecondaryMarker, "OTHER MSEC");
  Marker("BADMARK", vols::kQuarnSecondaryMarker, "ONEWORD");
  // "._YOLVAR" a file: the marker's status fails with something other than
  // "does not exist".
  std::filesystem::remove_all(Mount("DUP1") + "/._YOLVAR");
  std::ofstream(Mount("DUP1") + "/._YOLVAR") << "x";
  const std::map<std::string, std::string> shadows{{Mount("MSHADOW"), "MPRIM"}};

  struct Case {
    const char* volume;
    VolType want;
    std::string wantPrimary;
    std::string wantErr;
  } cases[] = {
      {"PRIM1", VolType::kPrimary, "PRIM1", ""},
      {"QSEC1", VolType::kQuarnSecondary, "PRIM1", ""},
      {"MSEC", VolType::kMirlSecondary, "MPRIM", ""},
      {"MSHADOW", VolType::kMirlShadow, "MPRIM", ""},
      {"BADMARK", VolType::kUnknown, "",
       "Secondary name is missing in " + Mount("BADMARK") + "/._YOLVAR/.sec.quarn"},
      {"DUP1", VolType::kUnknown, "", "stat " + Mount("DUP1") + "/._YOLVAR/.sec.mirl: not a directory"},
      {"GHOST", VolType::kUnknown, "", "\"GHOST\" is not a valid Trelm volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    auto [kind, primary, err] = vols::GetVolType(c.volume, shadows);
    EXPECT_EQ(kind, c.want);
    EXPECT_EQ(primary, c.wantPrimary);
    EXPECT_EQ(err ? err.Error() : "", c.wantErr);
  }
}

TEST_F(Volumes, OnlyPrimariesAndTheirShadowsAreScanned) {
  Marker("QSEC1", vols::kQuarnSecondaryMarker, "PRIM1 QSEC1");
  Marker("MSEC", vols::kMirlSecondaryMarker, "MPRIM MSEC");
  Marker("BADMARK", vols::kQuarnSecondaryMarker, "ONEWORD");
  Shadow("MPRIM", Mount("MSHADOW"));
  Shadow("PRIM1", "(null)");
  const json local = {"PRIM1", "QSEC1", "MPRIM", "MSHADOW", "MSEC", "BADMARK", "GHOST"};
  const VolumeToScan clu1{"R1_SERVER", "R1", "cn=R1,o=org", "CLU1"};
  // DUP1 is in a local pool and in the pool of cluster resource R2: listed
  // once, as the resource's.
  const VolumeToScan dup1{"R2_SERVER", "R2", "cn=R2,o=org", "DUP1"};

  struct Case {
    const char* name;
    json localVolumes;
    bool filterMirlShadow;
    std::vector<VolumeToScan> want;
  } cases[] = {
      {"shadows filtered", local, true, {clu1, dup1, Local("MPRIM"), Local("PRIM1")}},
      {"shadow right after its primary", local, false,
       {clu1, dup1, Local("MPRIM"), Local("MSHADOW"), Local("PRIM1")}},
      // A shadow volume in no pool of this server is not scanned.
      {"shadow in no pool", json{"PRIM1", "MPRIM"}, false, {clu1, dup1, Local("MPRIM"), Local("PRIM1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emu().Load(Model(c.localVolumes)));
    pooltest::LogCapture log("debug");
    EXPECT_EQ(vols::GetVolumesToScan(c.filterMirlShadow), c.want);
    // The shadow map names the shadow by its volume name; a mount path that
    // is no volume stays as it is.
    EXPECT_EQ(log.Count("debug", "The Mirl Shadow Map is map[MPRIM:MSHADOW PRIM1:(null)]"), 1) << log.Raw();
  }
}

TEST_F(Volumes, NothingToScan) {
  struct Case {
    const char* name;
    json model;
  } cases[] = {
      {"no pools, no cluster", json::object()},
      {"only shared pools of other nodes",
       {{"pools", json::array({{{"name", "SP3"}, {"attributes", {"shared"}}}})},
        {"volumes", json::array({{{"name", "FAR1"}, {"pool", "SP3"}}})},
        {"cluster",
         {{"resources", json::array({{{"name", "R3_SERVER"}, {"dn", "cn=R3,o=org"}, {"pool", "SP3"},
                                      {"state", "Running"}, {"location", "OTHERNODE"}}})}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emu().Load(c.model));
    EXPECT_TRUE(vols::GetVolumesToScan(false).empty());
  }
}

TEST_F(Volumes, ClusterVolumesReplaceLocalEntries) {
  ASSERT_TRUE(emu().Load(Model(json::array())));
  vols::VolumeMap in{{"DUP1", Local("DUP1")}, {"KEEP", Local("KEEP")}};
  const vols::VolumeMap got = vols::GetClusterVolsToScan(in);
  const vols::VolumeMap want{{"CLU1", {"R1_SERVER", "R1", "cn=R1,o=org", "CLU1"}},
                             {"DUP1", {"R2_SERVER", "R2", "cn=R2,o=org", "DUP1"}},
                             {"KEEP", Local("KEEP")}};
  EXPECT_EQ(got, want);
  // The cluster's files cannot be read: the local entries stay as they were.
  emu().Fault({{"path", trelmfs::kClusterConfigCmd}, {"kind", "readError"}, {"times", -1}});
  EXPECT_EQ(vols::GetClusterVolsToScan(in), in);
}

}  // namespace
