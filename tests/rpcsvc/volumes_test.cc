// The volume listing against the management-file emulator and the console
// stand-in, and the tier test on marker files.
#include <sys/stat.h>

#include <cstdlib>

#include "emulator.h"
#include "harness.h"
#include "storage/vfs/vfs.h"

namespace {

using rpcsvctest::json;
using rpcsvctest::Refusal;

// Each case builds a volume directory with its markers and asks about it in both modes: the quarn
// column is the answer expected for false, the mirl column the one for true. The .sec.mirl marker
// is the one that counts in both.
TEST(IsVolumeTiered, MarkerFilesOfEachMode) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below the volume's "._YOLVAR"
    // With a plain file in place of the directory, looking up a marker below it fails with "not a
    // directory" instead of "not found". Such a failure is expected to count as tiered in both
    // modes, while a marker that is merely absent does not.
    bool yolvarIsFile;
    bool quarn, mirl;
  };
  const Case cases[] = {
      {"no markers", {}, false, false, false},
      {"quarn primary", {".vol.quarn"}, false, true, false},
      {"quarn secondary", {".sec.quarn"}, false, true, false},
      {"mirl primary", {".vol.mirl"}, false, false, true},
      {"mirl secondary counts in both modes", {".sec.mirl"}, false, true, true},
      {"lookup fails otherwise", {}, true, true, true},
  };
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/rpcsvc-tier-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps one case's markers out of the next.
    const std::string vol = std::string(tmpl) + "/v" + std::to_string(n++);
    ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0);
    auto touch = [](const std::string& path) {
      std::FILE* fp = std::fopen(path.c_str(), "w");
      if (fp) std::fclose(fp);
      return fp != nullptr;
    };
    if (c.yolvarIsFile) {
      ASSERT_TRUE(touch(vol + "/._YOLVAR"));
    } else {
      ASSERT_EQ(::mkdir((vol + "/._YOLVAR").c_str(), 0755), 0);
    }
    for (const auto& f : c.files) ASSERT_TRUE(touch(vol + "/._YOLVAR/" + f));
    EXPECT_EQ(agent::IsVolumeTiered(vol, false), c.quarn);
    EXPECT_EQ(agent::IsVolumeTiered(vol, true), c.mirl);
  }
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

class ListVolumes : public rpcsvctest::ServiceTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp before the base class has run and before PATH is saved; TearDown still
    // follows.
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    std::string err;
    ASSERT_TRUE(emu_.Start(box_.Root(), &err)) << err;
    const char* dir = std::getenv("WIRROCON_DIR");
    ASSERT_NE(dir, nullptr) << "run under ctest (WIRROCON_DIR)";
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    // The directory goes in front of the old PATH, so its programs are found before installed ones
    // of the same name.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(dir) + ":" + saved_path_).c_str(), 1);

    // The volumes differ so that each should be listed for its own reason: V4 is deactivated, V5
    // lies in the shared pool P2 that resource R1 serves, and V6 is not mounted below. Only P1
    // counts as local.
    ASSERT_TRUE(emu_.Load(
        {{"pools", json::array({{{"name", "P1"}}, {{"name", "P2"}, {"attributes", {"shared"}}}})},
         {"volumes", json::array({{{"name", "V1"}, {"pool", "P1"}},
                                  {{"name", "V2"}, {"pool", "P1"}},
                                  {{"name", "V3"}, {"pool", "P1"}},
                                  {{"name", "V4"}, {"pool", "P1"}, {"state", "deactivated"}},
                                  {{"name", "V5"}, {"pool", "P2"}},
                                  // Mounted for the file system, but not in the mount table.
                                  {{"name", "V6"}, {"pool", "P1"}}})},
         {"cluster", {{"resources", json::array({{{"name", "R1_SERVER"}, {"dn", "cn=R1,o=org"}, {"pool", "P2"}}})}}}}));
    paths_ = Mount({"V1", "V2", "V3", "V4", "V5"});
    // A mount point of (null) has to come out as an empty shadowvolume; V2, answered next, is the
    // one volume with a real path.
    for (const char* v : {"V1", "V3", "V4", "V5", "V6"}) Answer(v, std::string("Volume ") + v + "\n\tShadow Mount point: (null)\n");
    Answer("V2", "Volume V2\n\tShadow Mount point: /media/shadow/S2\n");
    // This marker gives V1 its tierExists of true in the ordinary listing. The marker on V2 does
    // the same in the listing of mirl pairs.
    ASSERT_TRUE(box_.WriteFile("/media/trelm/V1/._YOLVAR/.vol.quarn", "V1 SEC1"));
    ASSERT_TRUE(box_.WriteFile("/media/trelm/V2/._YOLVAR/.vol.mirl", "V2 S2"));
  }
  void TearDown() override {
    // An empty saved_path_ means that SetUp ended before it saved a PATH, or that none was set, so
    // there is nothing to restore.
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    ServiceTest::TearDown();
  }
  void Answer(const std::string& volume, const std::string& out) {
    ASSERT_TRUE(box_.WriteFile("/.wirrocon/" + volume + ".out", out));
  }
  // The listing is compared as exact text, so key order and the absence of spaces count too.
  json Listed(const std::string& names) {
    json want = rpcsvctest::kAllZero;
    want["HttpRespCode"] = 200;
    want["JsonBytes"] = names;
    return want;
  }

  trelmfs::Emulator emu_;
  std::string saved_path_;
  std::vector<std::string> paths_;  // V1 .. V5
};

TEST_F(ListVolumes, WhatEachRequestLists) {
  const std::string v1 = R"({"volname":"V1","tierExists":true,"shadowvolume":""})";
  const std::string v3 = R"({"volname":"V3","tierExists":false,"shadowvolume":""})";
  const std::string server = box_.ServerName();
  struct Case {
    const char* name;
    json req;
    std::string volumes;
  };
  // The media path cases all build on V1's mount path. The path itself and anything below it drop
  // V1 from the list. Adding "x" gives a different directory that only begins with the same
  // characters, so V1 stays. Without ToCheckMedia the path has no effect.
  const Case cases[] = {
      {"local pools", {{"AgentName", server}}, "[" + v1 + "," + v3 + "]"},
      {"mirl pairs", {{"AgentName", server}, {"MirlPair", true}},
       R"([{"volname":"V2","tierExists":true,"shadowvolume":"/media/shadow/S2"}])"},
      {"media path inside a volume",
       {{"AgentName", server}, {"ToCheckMedia", true}, {"MediaVolPath", paths_[0] + "/conf/media"}}, "[" + v3 + "]"},
      {"media path is the mount path", {{"AgentName", server}, {"ToCheckMedia", true}, {"MediaVolPath", paths_[0]}},
       "[" + v3 + "]"},
      {"media path only shares a prefix",
       {{"AgentName", server}, {"ToCheckMedia", true}, {"MediaVolPath", paths_[0] + "x/conf"}},
       "[" + v1 + "," + v3 + "]"},
      {"media path not checked", {{"AgentName", server}, {"MediaVolPath", paths_[0] + "/conf"}},
       "[" + v1 + "," + v3 + "]"},
      {"cluster resource", {{"AgentName", "R1"}}, R"([{"volname":"V5","tierExists":false,"shadowvolume":""}])"},
      {"unknown resource", {{"AgentName", "NORES"}}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call("ListVolumeHandler", c.req);
    // Even an unknown resource is no error: it gets a 200 answer whose volume list is null.
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["reply"], Listed(R"({"volumes":)" + c.volumes + "}"));
  }
  EXPECT_TRUE(Logged("Skipping volume V1 as it is a configuration path"));
  EXPECT_TRUE(Logged("Skipping volume V6: not in the mount table"));
}

TEST_F(ListVolumes, NothingToListIsNull) {
  // A pool without volumes has to list as null, not as an empty array.
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})}}));
  EXPECT_EQ(Call("ListVolumeHandler", {{"AgentName", box_.ServerName()}})["reply"], Listed(R"({"volumes":null})"));
}

TEST_F(ListVolumes, RefusalsWithoutServerName) {
  // The request names no server, so it is refused with 400 while the host name can still be read.
  EXPECT_EQ(Call("ListVolumeHandler", {{"MirlPair", true}})["reply"],
            Refusal("ErrUplAgentServerNotSpecified", "Specify a server for volume listing", 400));
  // The configuration now holds nothing but a tree name. The host name lookup fails, and even a
  // request that names a server is refused with 500.
  ASSERT_TRUE(box_.WriteFile("/etc/opt/halvern/Telvix/conf/tlvd.conf", "tree-name = T\n"));
  EXPECT_EQ(Call("ListVolumeHandler", {{"AgentName", "X"}})["reply"],
            Refusal("ErrUplAgentFailedToGetHostName", "Failed to get host name due to internal error", 500));
}

}  // namespace
