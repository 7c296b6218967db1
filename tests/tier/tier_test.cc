// Tiers made and removed through TierHandler as the Quarn server calls it:
// the files and volumes each step leaves, the exact requests the management
// file, the Wirro server and the CIFS server receive, and the replies.
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "storage/manage/manage.h"

namespace {

using namespace tiertest;
using namespace std::chrono_literals;

std::string Xattr(const std::string& path, const char* name) {
  std::string v(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, v.data(), v.size());
  if (n < 0) return "<none>";
  v.resize(static_cast<size_t>(n));
  return v;
}

// ---- Creation ----

TEST_F(TierTest, PlainTierOnAGivenSecondary) {
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));

  EXPECT_EQ(StateFile(), Lines(kPlainOnGiven));
  for (const std::string& marker : {P("/._YOLVAR/.vol.quarn"), S("/._YOLVAR/.sec.quarn")}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(Read(marker), "VOL1 SEC1");
    struct stat st {};
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);  // made with no permission bits
  }
  // Nothing else is left in the folders (no temporary files).
  EXPECT_EQ(List(P("/._YOLVAR")), (std::vector<std::string>{".vol.quarn", ".vol.quarn.state"}));
  EXPECT_EQ(List(S("/._YOLVAR")), (std::vector<std::string>{".sec.quarn"}));
  EXPECT_EQ(Xattr(S(""), "yolvar.metadata2"), Xattr(P(""), "yolvar.metadata2"));

  auto w = wirro_.Requests();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].bytes == WirroAdd("VOL1", "SEC1", S(""))) << Hex(w[0].bytes.substr(0, 24));
  auto c = cifs_.Requests();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].bytes == Cifs(agent::kCifsPair, "VOL1", "SEC1", S(""))) << Hex(c[0].bytes.substr(0, 24));
  EXPECT_EQ(c[0].peer, box_.Path(platform::kCifsClientPath));
  EXPECT_FALSE(Exists(box_.Path(platform::kCifsClientPath)));
  EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), "SEC1");
  EXPECT_TRUE(ManageRequests("addVolume").empty());
}

TEST_F(TierTest, MirlTierIsNotAnnounced) {
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}, {"ShadowVolume", "SHADOW1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "SECONDARY SEC1 mirl", "PAIRING_STARTED", "PAIRING_COMPLETED"}));
  EXPECT_EQ(Read(P("/._YOLVAR/.vol.mirl")), "VOL1 SEC1");
  EXPECT_EQ(Read(S("/._YOLVAR/.sec.mirl")), "VOL1 SEC1");
  EXPECT_FALSE(Exists(P("/._YOLVAR/.vol.quarn")));
  EXPECT_TRUE(wirro_.Requests().empty());
  EXPECT_TRUE(cifs_.Requests().empty());

  // Deleting it removes the Mirl markers only.
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"ShadowVolume", "SHADOW1"}, {"IsDelete", true}}), Ok());
  EXPECT_FALSE(Exists(P("/._YOLVAR/.vol.mirl")));
  EXPECT_FALSE(Exists(S("/._YOLVAR/.sec.mirl")));
  EXPECT_EQ(StateFile(), "<none>");
  EXPECT_TRUE(wirro_.Requests().empty());
}

// A new secondary from the suffix: the name collision rule over the local
// pools' volumes and the cluster's, the volume made through the management
// file with the primary's attributes but the snapshot one, mounted, paired,
// announced (a plain tier); then the whole tier removed again.
TEST_F(TierTest, NewSecondaryFromSuffixAndItsRemoval) {
  ASSERT_TRUE(emu_.Load(Model({"VOL1CBV", "VOL1CBV1"})));  // the cluster holds VOL1CBV12 (fixture)
  struct Case {
    const char* name;
    const char* shadow;  // "" for a plain tier
    const char *primaryMarker, *secondaryMarker;
    std::vector<std::string> states;
  } cases[] = {
      {"plain", "", "/._YOLVAR/.vol.quarn", "/._YOLVAR/.sec.quarn",
       {"VOL_UNTIERED", "VOL_CREATE_STARTED", "SECONDARY VOL1CBV123 quarn", "VOL_CREATE_COMPLETED", "PAIRING_STARTED",
        "PAIRING_COMPLETED", "WIRRO_PAIR_STARTED", "WIRRO_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED",
        "VOL_TIERED"}},
      {"Mirl", "SHADOW1", "/._YOLVAR/.vol.mirl", "/._YOLVAR/.sec.mirl",
       {"VOL_UNTIERED", "VOL_CREATE_STARTED", "SECONDARY VOL1CBV123 mirl", "VOL_CREATE_COMPLETED", "PAIRING_STARTED",
        "PAIRING_COMPLETED"}},
  };
  const std::string vol = "VOL1CBV123", mount = Media(vol);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool plain = *c.shadow == '\0';
    emu_.ClearRequests();
    const size_t wirro0 = wirro_.Requests().size(), cifs0 = cifs_.Requests().size();
    EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Suffix", "cbv"}, {"ShadowVolume", c.shadow}}), Ok(Answer(true, vol)));

    auto adds = ManageRequests("addVolume");
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0], std::string(manage::kVirtualIOPrefix) +
                           "<trelmRequest><volume><addVolume state=\"mounted\"><volumeName>VOL1CBV123</volumeName>"
                           "<poolName>P1</poolName><tlvdName></tlvdName><context></context><tlvdPoolName></tlvdPoolName>"
                           "<updateVLDB/></addVolume></volume></trelmRequest>");
    json created;
    const json model = emu_.Model();
    for (const auto& v : model["volumes"]) {
      if (v["name"] == vol) created = v;
    }
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["pool"], "P1");
    auto enabled = created["enabled"].get<std::vector<std::string>>();
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, (std::vector<std::string>{"backup", "compression", "migration", "salvage", "userQuota"}));
    EXPECT_EQ(StateFile(), Lines(c.states));
    EXPECT_EQ(Read(P(c.primaryMarker)), "VOL1 VOL1CBV123");
    EXPECT_EQ(Read(mount + c.secondaryMarker), "VOL1 VOL1CBV123");
    ASSERT_EQ(wirro_.Requests().size(), wirro0 + (plain ? 1 : 0));
    if (plain) EXPECT_TRUE(wirro_.Requests().back().bytes == WirroAdd("VOL1", vol, mount));

    EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"ShadowVolume", c.shadow}, {"IsDelete", true}}), Ok());
    auto cf = cifs_.Requests();
    ASSERT_EQ(cf.size(), cifs0 + (plain ? 2 : 0));
    if (plain) EXPECT_TRUE(cf.back().bytes == Cifs(agent::kCifsUnpair, "VOL1", vol, ""));
    auto w = wirro_.Requests();
    ASSERT_EQ(w.size(), wirro0 + (plain ? 2 : 0));
    if (plain) EXPECT_TRUE(w.back().bytes == WirroRemove("VOL1", vol, mount));
    auto removes = ManageRequests("removeVolume");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0], std::string(manage::kVirtualIOPrefix) +
                              "<trelmRequest><volume><removeVolume><volumeName>VOL1CBV123</volumeName><context/>"
                              "<updateVLDB/></removeVolume></volume></trelmRequest>");
    EXPECT_FALSE(InModel(vol));
    EXPECT_FALSE(Exists(P(c.primaryMarker)));
    EXPECT_EQ(StateFile(), "<none>");
    EXPECT_EQ(box_.ReadFile("/etc/mtab")->find(vol), std::string::npos);
    // Deletion leaves the map as it was.
    EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), vol);
  }
}

TEST(SecondaryNames, FromTheSuffix) {
  struct Case {
    const char *primary, *suffix, *want;
  } cases[] = {
      {"DATA", "cbv", "DATACBV"},
      {"DATA", "", ""},
      {"DATA", "cloudtier1", "DATACLOUDTI"},  // 7 bytes of the suffix at most
      {"DEPARTMENTSHARE", "_cloud", "DEPARTMEN_CLOUD"},
      {"ARCHIVE_2019_", "_cloudtier", "ARCHIVE_CLOUDT"},  // cut, then "__" -> "_"
      {"ARCHIVE_", "_cloudtier", "ARCHIVE__CLOUDT"},       // 15 bytes: kept as it is
      {"data", "Cbv", "dataCBV"},                          // the primary keeps its case
  };
  for (const auto& c : cases) {
    agent::Tier t;
    t.Primary = c.primary;
    EXPECT_EQ(t.uniqueNameForSecondary(c.suffix), c.want) << c.primary << " + " << c.suffix;
  }
}

TEST(SecondaryNames, CollisionRule) {
  struct Case {
    const char* name;
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {"NAME", {}, "NAME"},
      {"NAME", {"", "OTHER"}, "NAME"},
      {"NAME", {"NAME", "NAME1", "NAME12"}, "NAME123"},
      {"ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNO"}, "ABCDEFGHIJKLMN1"},  // 15 bytes: first 14 and "1"
      {"ABCDEFGHIJKLMNO", {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMN1"}, "ABCDEFGHIJKLMN2"},  // 16 bytes cut again
  };
  for (const auto& c : cases) {
    auto [name, err] = agent::UniqueVolumeName(c.name, c.taken);
    EXPECT_FALSE(err);
    EXPECT_EQ(name, c.want) << c.name;
  }
}

TEST_F(TierTest, RefusedRequestsWriteNothing) {
  struct Case {
    const char* name;
    json req;
    json want;
  } cases[] = {
      {"neither name nor suffix", {{"Primary", "VOL1"}},
       Refused("ErrUplAgentSecNameAndSuffixNotSpecified",
               "Neither secondary volume name nor suffix for volume creation are provided", 400)},
      {"no primary", {{"Secondary", "SEC1"}}, Refused("ErrAgentFailedRequest", "Invalid volume name \"\"", 400)},
      {"primary ..", {{"Primary", ".."}, {"Secondary", "SEC1"}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \"..\"", 400)},
      {"primary with /", {{"Primary", "VOL1/../x"}, {"IsDelete", true}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \"VOL1/../x\"", 400)},
      {"secondary .", {{"Primary", "VOL1"}, {"Secondary", "."}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \".\"", 400)},
      {"secondary with NUL", {{"Primary", "VOL1"}, {"Secondary", std::string("SEC1\0x", 6)}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \"SEC1\\x00x\"", 400)},
      {"shadow with /", {{"Primary", "VOL1"}, {"Secondary", "SEC1"}, {"ShadowVolume", "/media/x"}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \"/media/x\"", 400)},
      {"suffix with /", {{"Primary", "VOL1"}, {"Suffix", "/x"}},
       Refused("ErrAgentFailedRequest", "Invalid volume name \"/x\"", 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tier(c.req), c.want);
  }
  EXPECT_EQ(List(P("/._YOLVAR")), std::vector<std::string>{});
  EXPECT_TRUE(wirro_.Requests().empty());
}

TEST_F(TierTest, PrimaryWithoutPoolAnswersNoVolume) {
  json model = Model();
  model["volumes"].erase(0);  // VOL1 in no pool
  ASSERT_TRUE(emu_.Load(model));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(false, "")));
  EXPECT_EQ(StateFile(), "VOL_UNTIERED\n");
  EXPECT_FALSE(Exists(P("/._YOLVAR/.vol.quarn")));
  EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), std::nullopt);
}

TEST_F(TierTest, FailedWirroPairingLeavesTheMarkersAndNoName) {
  struct Case {
    const char* name;
    bool listening;
    std::vector<wirrosim::Answer> script;
  } cases[] = {{"not listening", false, {}}, {"Err 5", true, {{wirrosim::ReplyHead(5)}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    if (c.listening) {
      ASSERT_TRUE(wirro_.Start(platform::SocketName(platform::kWirroRequestSocket), &err)) << err;
    } else {
      wirro_.Stop();
    }
    wirro_.Script(c.script);
    EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "")));
    EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "SECONDARY SEC1 quarn", "PAIRING_STARTED", "PAIRING_COMPLETED",
                                  "WIRRO_PAIR_STARTED"}));
    EXPECT_EQ(Read(P("/._YOLVAR/.vol.quarn")), "VOL1 SEC1");
    EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), std::nullopt);  // an empty name counts as none
    EXPECT_TRUE(cifs_.Requests().empty());
    // Cleaned up for the next case: the deletion sends no Wirro request.
    EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}), Ok());
    EXPECT_EQ(StateFile(), "<none>");
  }
}

TEST_F(TierTest, FailedCifsPairingStillTiers) {
  cifs_.Stop();
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "SECONDARY SEC1 quarn", "PAIRING_STARTED", "PAIRING_COMPLETED",
                                "WIRRO_PAIR_STARTED", "WIRRO_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "VOL_TIERED"}));
}

TEST_F(TierTest, VolumeTheFileSystemRefuses) {
  json model = Model();
  model["mounting"]["trelmvol"] = "/nonexistent/trelmvol";
  ASSERT_TRUE(emu_.Load(model));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Suffix", "cbv"}}),
            Refused("ErrUplAgentVolumeCreateFailed",
                    "Error creating new volume with error Did not receive zOK for adding new volume", 500));
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "VOL_CREATE_STARTED"}));
  EXPECT_FALSE(InModel("VOL1CBV"));
}

// ---- Deletion ----

// Deletion undoes what the last state line says was done. The files are
// written by hand, as an agent before the SECONDARY line wrote them.
TEST_F(TierTest, DeletionAfterEachLastState) {
  struct Case {
    int state;
    bool created;  // the agent made the secondary (VOL1CBV)
  } cases[] = {{0, false}, {1, false}, {3, false}, {4, false}, {5, false}, {6, false}, {7, false}, {8, false},
               {9, false}, {2, true},  {3, true},  {4, true},  {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(agent::TierStateName(c.state)) + (c.created ? " on a volume the agent made" : ""));
    const std::string secondary = c.created ? "VOL1CBV" : "SEC1";
    if (c.created) ASSERT_FALSE(agent::AddVolume("P1", secondary));
    const std::string smount = Media(secondary);
    std::vector<std::string> lines;
    for (int s = 0; s <= c.state; ++s) {
      if (!c.created && (s == 1 || s == 2) && c.state > 2) continue;
      lines.push_back(std::string(agent::TierStateName(s)));
    }
    ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"), Lines(lines)));
    ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn"), "VOL1 " + secondary));
    ASSERT_TRUE(Write(smount + "/._YOLVAR/.sec.quarn", "VOL1 " + secondary));
    const size_t wirro0 = wirro_.Requests().size(), cifs0 = cifs_.Requests().size();
    const size_t removes0 = ManageRequests("removeVolume").size();

    EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}), Ok());

    const auto w = wirro_.Requests();
    const auto cf = cifs_.Requests();
    EXPECT_EQ(cf.size() - cifs0, c.state > 7 ? 1u : 0u);
    if (cf.size() > cifs0) EXPECT_TRUE(cf.back().bytes == Cifs(agent::kCifsUnpair, "VOL1", secondary, ""));
    EXPECT_EQ(w.size() - wirro0, c.state > 5 ? 1u : 0u);
    if (w.size() > wirro0) EXPECT_TRUE(w.back().bytes == WirroRemove("VOL1", secondary, smount));
    EXPECT_EQ(Exists(P("/._YOLVAR/.vol.quarn")), c.state <= 3);
    const bool volumeGone = c.created && c.state > 1;
    EXPECT_EQ(ManageRequests("removeVolume").size() - removes0, volumeGone ? 1u : 0u);
    EXPECT_EQ(InModel(secondary), !volumeGone);
    if (!volumeGone) EXPECT_EQ(Exists(smount + "/._YOLVAR/.sec.quarn"), c.state <= 3);
    EXPECT_EQ(Exists(P("/._YOLVAR/.vol.quarn.state")), c.state == 0);
    EXPECT_EQ(InModel("SEC1"), true);  // a given secondary always stays

    // Clean up for the next case.
    ::unlink(P("/._YOLVAR/.vol.quarn.state").c_str());
    ::unlink(P("/._YOLVAR/.vol.quarn").c_str());
    ::unlink((smount + "/._YOLVAR/.sec.quarn").c_str());
    if (c.created && !volumeGone) ASSERT_FALSE(agent::RemoveVolume(secondary));
  }
}

TEST_F(TierTest, DeletionWithTheSecondaryMarkerGone) {
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  ASSERT_EQ(::unlink(S("/._YOLVAR/.sec.quarn").c_str()), 0);
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}),
            Refused("ErrUplAgentTierDeletionFailed", "Failed to delete Quarn tier with given primary volume VOL1", 500));
  EXPECT_FALSE(Exists(P("/._YOLVAR/.vol.quarn")));
  EXPECT_EQ(StateFile(), "<none>");
  EXPECT_TRUE(InModel("SEC1"));
}

TEST_F(TierTest, DeletionWithoutMarkerDoesNothing) {
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"), Lines(kPlainOnGiven)));
  ASSERT_TRUE(Write(S("/._YOLVAR/.sec.quarn"), "VOL1 SEC1"));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}), Ok());
  EXPECT_EQ(StateFile(), Lines(kPlainOnGiven));
  EXPECT_TRUE(Exists(S("/._YOLVAR/.sec.quarn")));
  EXPECT_TRUE(wirro_.Requests().empty());
}

// ---- An earlier creation on the same primary ----

TEST_F(TierTest, PrimaryPairedWithAnotherSecondaryIsRefused) {
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  const std::string state = StateFile();
  struct Case {
    const char* name;
    json req;
  } cases[] = {
      {"another given secondary", {{"Primary", "VOL1"}, {"Secondary", "SEC2"}}},
      {"another suffix", {{"Primary", "VOL1"}, {"Suffix", "cbv"}}},
      {"a Mirl tier", {{"Primary", "VOL1"}, {"Secondary", "SEC1"}, {"ShadowVolume", "SHADOW1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tier(c.req), Refused("ErrInternalError", "Primary volume VOL1 is already tiered with secondary volume SEC1",
                                   500));
  }
  EXPECT_EQ(StateFile(), state);
  EXPECT_EQ(Read(P("/._YOLVAR/.vol.quarn")), "VOL1 SEC1");
  EXPECT_EQ(wirro_.Requests().size(), 1u);
  EXPECT_TRUE(ManageRequests("addVolume").empty());
}

TEST_F(TierTest, RepeatedCreationCompletesOnlyTheMissingSteps) {
  wirro_.Script({{wirrosim::ReplyHead(5)}});
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "")));
  ASSERT_EQ(wirro_.Requests().size(), 1u);

  // The server asks again: only the pairings are made.
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "SECONDARY SEC1 quarn", "PAIRING_STARTED", "PAIRING_COMPLETED",
                                "WIRRO_PAIR_STARTED", "WIRRO_PAIR_STARTED", "WIRRO_PAIR_COMPLETED",
                                "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"}));
  EXPECT_EQ(wirro_.Requests().size(), 2u);
  EXPECT_EQ(cifs_.Requests().size(), 1u);
  EXPECT_EQ(engine::GetSecondaryVolume("VOL1"), "SEC1");

  // Once more: nothing is missing, nothing is sent or written.
  const std::string state = StateFile();
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(StateFile(), state);
  EXPECT_EQ(wirro_.Requests().size(), 2u);
  EXPECT_EQ(cifs_.Requests().size(), 1u);
}

TEST_F(TierTest, RepeatedCreationAfterTheCifsPairing) {
  cifs_.Script({{"", /*silent=*/true}});  // no answer: CIFS_PAIR_STARTED, then VOL_TIERED
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  // VOL_TIERED is final: the CIFS pairing is not tried again.
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(cifs_.Requests().size(), 1u);
  // A file that stopped after the Wirro pairing gets the CIFS one only.
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"),
                    Lines({"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "WIRRO_PAIR_STARTED",
                           "WIRRO_PAIR_COMPLETED"})));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(wirro_.Requests().size(), 1u);
  EXPECT_EQ(cifs_.Requests().size(), 2u);
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "PAIRING_STARTED", "PAIRING_COMPLETED", "WIRRO_PAIR_STARTED",
                                "WIRRO_PAIR_COMPLETED", "SECONDARY SEC1 quarn", "CIFS_PAIR_STARTED",
                                "CIFS_PAIR_COMPLETED", "VOL_TIERED"}));
}

// A creation that failed before the markers were written left its state
// file: it is undone first, as a deletion would, and the new creation
// starts a fresh file.
TEST_F(TierTest, UnfinishedCreationIsUndoneFirst) {
  // The volume the unfinished creation made, and its state file.
  ASSERT_FALSE(agent::AddVolume("P1", "VOL1CBV"));
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"),
                    Lines({"VOL_UNTIERED", "VOL_CREATE_STARTED", "SECONDARY VOL1CBV quarn", "VOL_CREATE_COMPLETED",
                           "PAIRING_STARTED"})));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Suffix", "cbv"}}), Ok(Answer(true, "VOL1CBV")));
  // Removed, then made anew under the same name: nothing is orphaned.
  const auto removes = ManageRequests("removeVolume");
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_NE(removes[0].find("<volumeName>VOL1CBV</volumeName>"), std::string::npos);
  EXPECT_EQ(ManageRequests("addVolume").size(), 2u);
  EXPECT_EQ(StateFile(), Lines({"VOL_UNTIERED", "VOL_CREATE_STARTED", "SECONDARY VOL1CBV quarn",
                                "VOL_CREATE_COMPLETED", "PAIRING_STARTED", "PAIRING_COMPLETED", "WIRRO_PAIR_STARTED",
                                "WIRRO_PAIR_COMPLETED", "CIFS_PAIR_STARTED", "CIFS_PAIR_COMPLETED", "VOL_TIERED"}));
}

TEST_F(TierTest, FailedVolumeCreationThenASuccessfulOne) {
  json model = Model();
  model["mounting"]["trelmvol"] = "/nonexistent/trelmvol";
  ASSERT_TRUE(emu_.Load(model));
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Suffix", "cbv"}})["HttpErrorCode"], "ErrUplAgentVolumeCreateFailed");
  ASSERT_TRUE(emu_.Load(Model()));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"Suffix", "cbv"}}), Ok(Answer(true, "VOL1CBV")));
  const std::string state = StateFile();
  EXPECT_EQ(state.rfind("VOL_UNTIERED\nVOL_CREATE_STARTED\n", 0), 0u) << state;
  EXPECT_EQ(state.find("VOL_UNTIERED", 1), std::string::npos) << state;  // one creation in the file
}

// A state file of an older agent that records a volume it created, left
// without markers: a later tier on a given secondary must never have that
// secondary taken for the agent's own volume.
TEST_F(TierTest, GivenSecondaryIsNeverRemovedForAnEarlierCreation) {
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"),
                    Lines({"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "PAIRING_STARTED"})));
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  EXPECT_EQ(StateFile(), Lines(kPlainOnGiven));
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}), Ok());
  EXPECT_TRUE(ManageRequests("removeVolume").empty());
  EXPECT_TRUE(InModel("SEC1"));
}

TEST_F(TierTest, StateFileReading) {
  struct Case {
    std::vector<std::string> lines;
    int state;
    bool created;
    const char* secondary;
  } cases[] = {
      // A second creation attempt of an older agent: state 0, its deletion does nothing.
      {{"VOL_UNTIERED", "VOL_CREATE_STARTED", "VOL_CREATE_COMPLETED", "VOL_UNTIERED"}, 0, true, ""},
      {{"VOL_UNTIERED", "PAIRING_STARTED", "GARBAGE"}, 0, false, ""},
      {{"VOL_UNTIERED", "SECONDARY SEC1 quarn", "PAIRING_STARTED"}, 3, false, "SEC1"},
      {{"VOL_UNTIERED", "VOL_CREATE_STARTED", "SECONDARY X mirl"}, 1, false, "X"},  // not a state line
      {{}, 0, false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"), Lines(c.lines)));
    agent::Tier t;
    t.Primary = "VOL1";
    ASSERT_FALSE(t.getPersistedState());
    EXPECT_EQ(t.State, c.state) << Lines(c.lines);
    EXPECT_EQ(t.VornCreatedSecondary, c.created);
    EXPECT_EQ(t.recordedSecondary, c.secondary);
  }
  // The older agent's second attempt: deleting it does nothing, the file stays.
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn.state"), Lines(cases[0].lines)));
  ASSERT_TRUE(Write(P("/._YOLVAR/.vol.quarn"), "VOL1 SEC1"));
  EXPECT_EQ(Tier({{"Primary", "VOL1"}, {"IsDelete", true}}), Ok());
  EXPECT_TRUE(Exists(P("/._YOLVAR/.vol.quarn")));
  EXPECT_EQ(StateFile(), Lines(cases[0].lines));
}

// Marker and state files are replaced whole, never changed in place: a
// reader that opened the old file keeps reading all of it.
TEST_F(TierTest, FilesAreReplacedWhole) {
  wirro_.Script({{wirrosim::ReplyHead(5)}});
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "")));
  const std::string before = StateFile();
  const int held = ::open(P("/._YOLVAR/.vol.quarn.state").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(Tier({{"Primary", "VOL1"}, {"Secondary", "SEC1"}}), Ok(Answer(true, "SEC1")));
  std::string old(8192, '\0');
  const ssize_t n = ::pread(held, old.data(), old.size(), 0);
  ::close(held);
  ASSERT_GE(n, 0);
  old.resize(static_cast<size_t>(n));
  EXPECT_EQ(old, before);
  EXPECT_NE(StateFile(), before);
  // The volume kept the replaced file, still open here, under a
  // ".fuse_hidden" name; the kernel hands its release to the volume only
  // after close() returns, so give that a moment before listing.
  std::vector<std::string> names = List(P("/._YOLVAR"));
  for (int i = 0; i < 500; ++i) {
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".fuse_hidden", 0) == 0; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = List(P("/._YOLVAR"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{".vol.quarn", ".vol.quarn.state"}));
}

// ---- Two operations on one primary at once ----

TEST_F(TierTest, ConcurrentOperationsKeepFilesInAgreement) {
  const json create = {{"Primary", "VOL1"}, {"Secondary", "SEC1"}};
  const json remove = {{"Primary", "VOL1"}, {"IsDelete", true}};
  const std::pair<json, json> pairs[] = {{create, create}, {create, remove}, {remove, create}};
  for (int round = 0; round < 9; ++round) {
    const auto& [a, b] = pairs[round % 3];
    json ra, rb;
    {
      std::jthread ta([&] { ra = Tier(a); });
      std::jthread tb([&] { rb = Tier(b); });
    }
    SCOPED_TRACE("round " + std::to_string(round) + "\n" + StateFile());
    EXPECT_FALSE(ra["Err"].get<bool>()) << ra.dump();
    EXPECT_FALSE(rb["Err"].get<bool>()) << rb.dump();
    const bool markers = Exists(P("/._YOLVAR/.vol.quarn"));
    EXPECT_EQ(Exists(S("/._YOLVAR/.sec.quarn")), markers);
    const std::string state = StateFile();
    if (markers) {
      EXPECT_EQ(Read(P("/._YOLVAR/.vol.quarn")), "VOL1 SEC1");
      // The lines of exactly one creation: a second one in turn finds
      // nothing missing.
      EXPECT_EQ(state, Lines(kPlainOnGiven));
    } else {
      EXPECT_EQ(state, "<none>");
    }
    (void)Tier(remove);
  }
}

}  // namespace
