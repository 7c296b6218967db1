// Pools, cluster resources and the shadow map, against the management-file
// emulator and the console stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "emulator.h"
#include "fixture/sandbox.h"
#include "foundation/vornerr.h"
#include "storage/vfs/vfs.h"

namespace {

using nlohmann::json;

// Each test loads its own state into the emulator with emu_.Load and then calls the vfs functions,
// which get their answers from there. Nothing is loaded in SetUp, so a test that needs pools,
// volumes or a cluster has to bring them itself.
class Lookups : public testing::Test {
 protected:
  // The order matters: the availability check comes first, so a machine that cannot run the
  // emulator skips the test instead of failing it, and box_.Init must succeed before emu_.Start is
  // handed box_.Root().
  void SetUp() override {
    if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(box_.Init());
    std::string err;
    ASSERT_TRUE(emu_.Start(box_.Root(), &err)) << err;
  }

  // The four entries cover the cases the lookups tell apart: running on the given server, offline
  // without a location, running on another node, and an "ip" resource without state or location.
  // IP_SERVER shares pool P1 with R1_SERVER, so a lookup that ignored the type would find P1
  // twice.
  json Cluster(const std::string& server) {
    return {{"resources",
             json::array({
                 {{"name", "R1_SERVER"}, {"dn", "cn=R1,o=org"}, {"pool", "P1"}, {"state", "Running"},
                  {"location", server}},
                 {{"name", "R2_SERVER"}, {"dn", "cn=R2,o=org"}, {"pool", "P2"}, {"state", "Offline"},
                  {"location", ""}},
                 {{"name", "R3_SERVER"}, {"dn", "cn=R3,o=org"}, {"pool", "P3"}, {"state", "Running"},
                  {"location", "OTHERNODE"}},
                 {{"name", "IP_SERVER"}, {"dn", "cn=IP1,o=org"}, {"pool", "P1"}, {"type", "ip"}},
             })}};
  }

  // Declared before emu_ and therefore destroyed after it: the emulator goes away while the
  // sandbox it was started on still exists.
  testfix::Sandbox box_;
  trelmfs::Emulator emu_;
};

TEST_F(Lookups, PoolsAndTheirVolumes) {
  // "R&D<1>": a pool name with markup characters reaches the file system
  // escaped.
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}, {"attributes", {"shared", "salvage"}}},
                                                 {{"name", "P2"}, {"attributes", {"salvage"}}},
                                                 {{"name", "P3"}},
                                                 {{"name", "R&D<1>"}}})},
                         {"volumes", json::array({{{"name", "V1"}, {"pool", "P1"}},
                                                  {{"name", "V2"}, {"pool", "P2"}},
                                                  {{"name", "V3"}, {"pool", "P2"}},
                                                  {{"name", "V4"}, {"pool", "P3"}},
                                                  {{"name", "V5"}, {"pool", "R&D<1>"}}})}}));
  auto [pools, err] = vfs::GetPoolList();
  ASSERT_FALSE(err) << err.Error();
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(pools.size(), 4u);
  EXPECT_EQ(pools[0].Name, "P1");
  EXPECT_TRUE(pools[0].Shared);
  EXPECT_EQ(pools[1].Name, "P2");
  // P2 does have an attribute list, only without "shared" in it, so the flag depends on that one
  // entry and not on attributes being present.
  EXPECT_FALSE(pools[1].Shared);

  EXPECT_EQ(vfs::GetVolumeList("P2"), (std::vector<std::string>{"V2", "V3"}));
  // An unknown pool gives an empty list and no error, so a caller cannot tell it from a pool
  // without volumes.
  EXPECT_TRUE(vfs::GetVolumeList("NOPOOL").empty());
  EXPECT_EQ(vfs::GetVolumeList("R&D<1>"), std::vector<std::string>{"V5"});

  std::vector<std::string> local{"KEEP"};
  // Names are appended to what the caller passed in, so KEEP stays in front. P1 is shared and its
  // V1 is left out; P2, P3 and "R&D<1>" are not shared, which adds V2 and V3, then V4, then V5.
  vfs::GetAllVolumesForLocalPools(local);
  EXPECT_EQ(local, (std::vector<std::string>{"KEEP", "V2", "V3", "V4", "V5"}));

  auto [details, derr] = vfs::GetPoolDetailsForVolume("V3");
  ASSERT_FALSE(derr);
  EXPECT_EQ(details.Pool, "P2");
  EXPECT_FALSE(details.Shared);
  EXPECT_TRUE(vfs::GetPoolDetailsForVolume("V1").first.Shared);
  auto [none, nerr] = vfs::GetPoolDetailsForVolume("v3");  // exact match only
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Error(), "Invalid volume name");

  // The request as the file system expects it.
  bool sawListPools = false, sawEscapedPool = false;
  // The whole request log is searched and only presence is checked, so the test does not depend on
  // how many requests the lookups send or in which order.
  for (const auto& r : emu_.Requests()) {
    if (r.data.find("<server><listPools/><noSnapshot/></server>") != std::string::npos) sawListPools = true;
    // Escaped exactly once: a second pass would turn "&amp;" into "&amp;amp;" and this text would
    // not be found.
    if (r.data.find("<poolName>R&amp;D&lt;1&gt;</poolName>") != std::string::npos) sawEscapedPool = true;
  }
  EXPECT_TRUE(sawListPools);
  EXPECT_TRUE(sawEscapedPool);
}

TEST_F(Lookups, PoolReplyFaults) {
  // P1 is loaded so that the empty pool list expected below can only come from the bad reply and
  // not from a file system without pools.
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})}}));
  // A reply whose element is not "server" cannot be read.
  emu_.CannedReply(trelmfs::kManageCmd, "<trelmReply><pool><x/></pool></trelmReply>");
  auto [pools, err] = vfs::GetPoolList();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Error().find("expected element type <server>"), std::string::npos) << err.Error();
  EXPECT_TRUE(pools.empty());

  emu_.Fault({{"path", trelmfs::kManageCmd}, {"kind", "openError"}, {"errno", 13}});
  EXPECT_TRUE(vfs::GetPoolList().second);
  std::vector<std::string> list{"KEEP"};
  emu_.Fault({{"path", trelmfs::kManageCmd}, {"kind", "openError"}, {"errno", 13}});
  // With the pool request failing, the caller's list comes back as it was: KEEP is neither cleared
  // nor joined by other names.
  vfs::GetAllVolumesForLocalPools(list);
  EXPECT_EQ(list, std::vector<std::string>{"KEEP"});

  // A volume entry without a name is skipped.
  emu_.CannedReply(trelmfs::kManageCmd,
                   "<trelmReply><pool><getPoolInfo><volumeInfo><volumeName></volumeName></volumeInfo>"
                   "<volumeInfo><volumeName>V9</volumeName></volumeInfo></getPoolInfo></pool></trelmReply>");
  // The nameless entry comes first in the reply, so this also shows that reading goes on after it:
  // the result is V9 alone, without an empty string before it.
  EXPECT_EQ(vfs::GetVolumeList("P1"), std::vector<std::string>{"V9"});
}

TEST_F(Lookups, ClusterResources) {
  // Passing the sandbox's own server name makes R1_SERVER the resource that runs on this node; the
  // registration checks further down rest on that.
  ASSERT_TRUE(emu_.Load({{"cluster", Cluster(box_.ServerName())}}));
  auto [list, err] = vfs::GetResourceList();
  ASSERT_FALSE(err) << err.Error();
  ASSERT_EQ(list.size(), 3u);  // the "ip" resource is not a pool's
  EXPECT_EQ(list[0].Name, "R1_SERVER");
  EXPECT_EQ(list[0].DistinguishedName, "cn=R1,o=org");
  EXPECT_EQ(list[0].PoolName, "P1");

  // This lookup takes the name without its "_SERVER" ending: "R2" finds R2_SERVER and gives P2,
  // while the full resource name finds nothing and gives an empty string instead of an error.
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R2"), "P2");
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R2_SERVER"), "");
  // The way back, from pool to resource, returns the full name with the ending, so its result
  // cannot be passed to GetPoolNameFromResourceName as it is.
  EXPECT_EQ(vfs::GetResourceNameForSharedPool("P3").first, "R3_SERVER");
  EXPECT_EQ(vfs::GetResourceNameForSharedPool("P9").second.Error(), "Invalid pool name");

  // Here the full resource name is wanted, and "R1" alone is an error. Cn is the value of the
  // first part of the distinguished name: "cn=R1,o=org" gives R1.
  auto [u, uerr] = vfs::GetUniqueNameFromResourceName("R1_SERVER");
  ASSERT_FALSE(uerr);
  EXPECT_EQ(u.Cn, "R1");
  EXPECT_EQ(u.Dn, "cn=R1,o=org");
  EXPECT_EQ(vfs::GetUniqueNameFromResourceName("R1").second.Error(), "Could not find resource in cluster");

  // The virtual server name is the resource name without "_SERVER", so the accepted and refused
  // forms are the reverse of those for GetUniqueNameFromResourceName.
  auto [v, verr] = vfs::GetUniqueNameFromVirtualServerName("R2");
  ASSERT_FALSE(verr);
  EXPECT_EQ(v.Dn, "cn=R2,o=org");
  auto [v2, verr2] = vfs::GetUniqueNameFromVirtualServerName("R2_SERVER");
  ASSERT_TRUE(verr2);
  EXPECT_EQ(vornerr::CodeOf(verr2), vornerr::ErrInternalError);
  EXPECT_EQ(verr2.Error(), "ErrInternalError: Error in getting unique name from virtual server name");

  // Selects by state and not by place: R1_SERVER and R3_SERVER are running, the latter on
  // OTHERNODE, while R2_SERVER is offline and the "ip" entry has no state.
  auto [running, rerr] = vfs::GetResourcesToManageList(true);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[1].Location, "OTHERNODE");

  // Running here and offline are registered; running on another node is not.
  std::vector<vfs::ResourceData> all;
  EXPECT_EQ(vfs::GetResourcesToRegister(all, false), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Cn, "R1");
  EXPECT_EQ(all[0].Fdn, "cn=R1,o=org");
  EXPECT_EQ(all[0].Name, "R1_SERVER");
  EXPECT_EQ(all[1].Name, "R2_SERVER");
  std::vector<vfs::ResourceData> here;
  // With true the offline resource drops out as well. R2_SERVER was in the list above, and only
  // R1_SERVER, running on this server, remains.
  EXPECT_EQ(vfs::GetResourcesToRegister(here, true), 0);
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].Name, "R1_SERVER");

  // The configuration file fails after the state list was read: -1, what was
  // taken so far stays.
  emu_.Fault({{"path", trelmfs::kClusterConfigCmd}, {"kind", "readError"}, {"times", -1}});
  std::vector<vfs::ResourceData> partial;
  EXPECT_EQ(vfs::GetResourcesToRegister(partial, false), -1);
  EXPECT_TRUE(partial.empty());
  // The fault set above still holds for this call and the next, so the plain list and the name
  // lookup fail too.
  EXPECT_TRUE(vfs::GetResourceList().second);
  auto [u3, uerr3] = vfs::GetUniqueNameFromVirtualServerName("R2");
  ASSERT_TRUE(uerr3);
  EXPECT_EQ(vornerr::CodeOf(uerr3), vornerr::ErrInternalError);
  // The comma after the message shows that a cause follows it. For a name that is merely not
  // found, as with "R2_SERVER" above, the text ends at the message, although the code is the same.
  EXPECT_NE(uerr3.Error().find("Error in getting unique name from virtual server name, "), std::string::npos);
}

TEST_F(Lookups, NoCluster) {
  ASSERT_TRUE(emu_.Load(json::object()));
  // Without a cluster the lookups differ: this one and GetResourcesToRegister report success with
  // nothing found, GetResourceList reports an error, and GetPoolNameFromResourceName gives an
  // empty string.
  auto [list, err] = vfs::GetResourcesToManageList(true);
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  std::vector<vfs::ResourceData> res;
  EXPECT_EQ(vfs::GetResourcesToRegister(res, false), 0);
  EXPECT_TRUE(res.empty());
  EXPECT_TRUE(vfs::GetResourceList().second);
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R1"), "");
}

class ShadowMap : public Lookups {
 protected:
  void SetUp() override {
    Lookups::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before the environment is changed.
    if (IsSkipped() || HasFatalFailure()) return;
    const char* dir = std::getenv("WIRROCON_DIR");
    ASSERT_NE(dir, nullptr) << "run under ctest (WIRROCON_DIR)";
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(dir) + ":" + saved_path_).c_str(), 1);
    ASSERT_TRUE(box_.MakeDir("/.wirrocon"));
    saved_timeout_ = vfs::ConsoleTimeout();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early. The check then keeps PATH from being
    // overwritten with an empty string that was never read from it.
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    vfs::SetConsoleTimeout(saved_timeout_);
  }
  void Answer(const std::string& volume, const std::string& out, int rc = 0) {
    ASSERT_TRUE(box_.WriteFile("/.wirrocon/" + volume + ".out", out));
    if (rc != 0) ASSERT_TRUE(box_.WriteFile("/.wirrocon/" + volume + ".rc", std::to_string(rc)));
  }
  std::string saved_path_;
  std::chrono::milliseconds saved_timeout_{};
};

TEST_F(ShadowMap, FromTheConsole) {
  json vols = json::array();
  for (const char* v : {"V1", "V2", "V3", "V4", "V5", "V6", "V7"}) vols.push_back({{"name", v}, {"pool", "P1"}});
  // Index 5 is V6. It gets a valid answer below all the same, so its absence from the result comes
  // from the volume's state and not from the console.
  vols[5]["state"] = "deactivated";
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})}, {"volumes", vols}}));

  Answer("V1", "Volume V1\n\tShadow Mount point: /media/shadow/S1\n\tStatus: ok\n");
  // Named as a Quarn shadow pair: left out even with a plain phrase too.
  Answer("V2", "Volume V2\n\tQuarn Shadow Mount point: /x\n\tShadow Mount point: /media/shadow/S2\n");
  // The text "(null)" is taken over as a value like any other, so a map entry does not prove that
  // a shadow path exists.
  Answer("V3", "Volume V3\n\tShadow Mount point: (null)\n");
  Answer("V4", "Volume V4\n\tShadow Mount point: /media/shadow/S4\n", 3);  // non-zero exit
  Answer("V5", "Volume V5 without shadow\n");
  Answer("V6", "Volume V6\n\tShadow Mount point: /media/shadow/S6\n");  // not mounted
  // With the phrase twice on one line the later one counts, giving /second. The cut-off phrase at
  // the end lacks "point:" and changes nothing.
  Answer("V7", "Shadow Mount point: /first Shadow Mount point: /second\n\tShadow Mount");
  std::map<std::string, std::string> shadows{{"OLD", "/kept"}};
  vfs::InitMirlShadowMap({"V1", "V2", "V3", "V4", "V5", "V6", "V7", "GHOST"}, shadows);
  const std::map<std::string, std::string> want{
      {"OLD", "/kept"}, {"V1", "/media/shadow/S1"}, {"V3", "(null)"}, {"V7", "/second"}};
  EXPECT_EQ(shadows, want);

  // The console got its two arguments and the fixed input; a volume that is
  // not mounted (or unknown) is never asked.
  EXPECT_EQ(box_.ReadFile("/.wirrocon/V1.log").value_or(""), "args=volume V1\nstdin=dummy reader\n");
  // The missing log is the proof, since V6 has an answer file and the map alone would not show
  // whether the console had been run for it.
  EXPECT_FALSE(box_.ReadFile("/.wirrocon/V6.log").has_value());
  EXPECT_FALSE(box_.ReadFile("/.wirrocon/GHOST.log").has_value());
}

TEST_F(ShadowMap, HungConsoleIsStopped) {
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})},
                         {"volumes", json::array({{{"name", "V1"}, {"pool", "P1"}},
                                                  {{"name", "V2"}, {"pool", "P1"}}})}}));
  // The file is empty because its presence is what matters; V1 gets no answer text at all.
  ASSERT_TRUE(box_.WriteFile("/.wirrocon/V1.hang", ""));
  Answer("V2", "Volume V2\n\tShadow Mount point: /media/shadow/S2\n");
  vfs::SetConsoleTimeout(std::chrono::milliseconds(1000));
  std::map<std::string, std::string> shadows;
  vfs::InitMirlShadowMap({"V1", "V2"}, shadows);
  // The hung volume is left out and the next one is still asked.
  EXPECT_EQ(shadows, (std::map<std::string, std::string>{{"V2", "/media/shadow/S2"}}));
  // The log shows that the console was started for V1, so V1 is missing from the map because it
  // was stopped and not because it was passed over.
  EXPECT_TRUE(box_.ReadFile("/.wirrocon/V1.log").has_value());
}

// A console that answers, closes its output and then does not end is
// stopped at the time limit like a silent one: the wait for its end counts.
TEST_F(ShadowMap, ConsoleThatNeverEndsIsStopped) {
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})},
                         {"volumes", json::array({{{"name", "V1"}, {"pool", "P1"}},
                                                  {{"name", "V2"}, {"pool", "P1"}}})}}));
  // V1 gives a complete, usable answer and is still expected to be missing: output from a console
  // that had to be stopped is not used.
  Answer("V1", "Volume V1\n\tShadow Mount point: /media/shadow/S1\n");
  ASSERT_TRUE(box_.WriteFile("/.wirrocon/V1.linger", ""));
  Answer("V2", "Volume V2\n\tShadow Mount point: /media/shadow/S2\n");
  vfs::SetConsoleTimeout(std::chrono::milliseconds(1000));
  std::map<std::string, std::string> shadows;
  const auto t0 = std::chrono::steady_clock::now();
  vfs::InitMirlShadowMap({"V1", "V2"}, shadows);
  // The bound is far above the one-second limit, to leave room for a slow machine, yet low enough
  // to catch a wait without end. The steady clock keeps changes of the system time out of the
  // measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(shadows, (std::map<std::string, std::string>{{"V2", "/media/shadow/S2"}}));
}

TEST_F(ShadowMap, NoConsoleOnThePath) {
  ASSERT_TRUE(emu_.Load({{"pools", json::array({{{"name", "P1"}}})},
                         {"volumes", json::array({{{"name", "V1"}, {"pool", "P1"}}})}}));
  ::setenv("PATH", "/nonexistent", 1);
  std::map<std::string, std::string> shadows;
  vfs::InitMirlShadowMap({"V1"}, shadows);
  EXPECT_TRUE(shadows.empty());
}

}  // namespace
