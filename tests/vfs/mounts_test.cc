// Mount table, tier markers, common names and the server name: fixtures in a
// sandbox root, no file system needed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixture/sandbox.h"
#include "storage/vfs/vfs.h"

namespace {

// VOL1 is there twice with the nfs line first, so a lookup that took the first hit by name would
// return the wrong path. DATA mixes a tab with a run of blanks, SHORT stops after three fields,
// and Mixed has a name in mixed letter case.
const char* const kMtab =
    "rootfs / rootfs rw 0 0\n"
    "VOL1 /media/other/VOL1 nfs rw 0 0\n"
    "VOL1 /media/trelm/VOL1 trelmvol rw 0 0\n"
    "DATA\t/media/trelm/DATA   trelmvol rw,noatime 0 0\n"
    "SHORT /media/trelm/SHORT trelmvol\n"
    "Mixed /media/trelm/Mixed trelmvol rw 0 0\n";

TEST(MountTable, MountPathFromVolumeName) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  ASSERT_TRUE(box.WriteFile("/etc/mtab", kMtab));
  // Exactly one of mount and err is set in each row. The input is cut down to a bare name before
  // the search: blanks around it, trailing slashes and leading directories go, so "  VOL1//  "
  // becomes VOL1. The error quotes that bare name, which is why "/x/NOPE/" is reported as "NOPE".
  struct Case {
    const char* in;
    const char* mount;  // nullptr: error
    const char* err;
  } cases[] = {
      {"vol1", "/media/trelm/VOL1", nullptr},  // case ignored, the nfs line passed over
      {"/media/trelm/VOL1", "/media/trelm/VOL1", nullptr},
      {"VOL1/", "/media/trelm/VOL1", nullptr},
      {"  VOL1//  ", "/media/trelm/VOL1", nullptr},
      {"data", "/media/trelm/DATA", nullptr},  // runs of white space separate fields
      {"MIXED", "/media/trelm/Mixed", nullptr},
      {"SHORT", nullptr, "\"SHORT\" is not a valid Trelm volume"},  // fewer than 4 fields
      {"/x/NOPE/", nullptr, "\"NOPE\" is not a valid Trelm volume"},
      {"rootfs", nullptr, "\"rootfs\" is not a valid Trelm volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [mount, err] = vfs::GetMountPathFromVolumeName(c.in);
    if (c.mount != nullptr) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(mount, c.mount);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.err);
      // A failed lookup also leaves the path empty, so no part of a rejected line reaches the
      // caller.
      EXPECT_EQ(mount, "");
    }
  }
}

TEST(MountTable, BareVolumeFromMountPath) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  ASSERT_TRUE(box.WriteFile("/etc/mtab", kMtab));
  // The way back is stricter than the lookup by name: the path must match in letter case, and the
  // separators must be single blanks. Blanks around the input and a trailing slash are still
  // removed, so "/media/trelm/VOL1/" finds VOL1.
  struct Case {
    const char* in;
    const char* volume;
    const char* err;
  } cases[] = {
      {"/media/trelm/VOL1/", "VOL1", nullptr},
      {" /media/other/VOL1 ", "VOL1", nullptr},  // the type is not looked at
      {"/media/trelm/vol1", nullptr, "\"/media/trelm/vol1\" is not a valid Trelm volume"},  // case counts
      // Fields are split at single blanks: a tab-separated line never matches.
      {"/media/trelm/DATA", nullptr, "\"/media/trelm/DATA\" is not a valid Trelm volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [volume, err] = vfs::GetBareVolumeFromMountPath(c.in);
    if (c.volume != nullptr) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(volume, c.volume);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.err);
    }
  }
}

TEST(MountTable, RootReducesToEmptyName) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The table does have a line mounted at "/", so the lookup would succeed if the path were
  // compared as passed. The trailing slash is removed first, which leaves an empty string to
  // search for and to quote in the error.
  ASSERT_TRUE(box.WriteFile("/etc/mtab", "rootfs / rootfs rw 0 0\nVOL1 /media/trelm/VOL1 trelmvol rw 0 0\n"));
  auto [volume, err] = vfs::GetBareVolumeFromMountPath("/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "\"\" is not a valid Trelm volume");
}

TEST(MountTable, VolumeMapLaterLinesWin) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The added line gives VOL1 a second trelmvol mount, and being last it decides the value.
  ASSERT_TRUE(box.WriteFile("/etc/mtab", std::string(kMtab) + "VOL1 /media/trelm/VOL1-again trelmvol rw 0 0\n"));
  std::map<std::string, std::string> volumes{{"KEPT", "/k"}};
  // The pair is the other way round from the mount lookups: the error comes first, then its text,
  // which is empty on success.
  auto [err, msg] = vfs::InitVolumeMap(volumes);
  ASSERT_FALSE(err);
  EXPECT_EQ(msg, "");
  // Entries already in the map stay, as KEPT shows. The rootfs and nfs lines are left out by type
  // and SHORT for its missing fields, and keys keep the letter case of the table, as in "Mixed".
  const std::map<std::string, std::string> want{{"KEPT", "/k"},
                                                {"VOL1", "/media/trelm/VOL1-again"},
                                                {"DATA", "/media/trelm/DATA"},
                                                {"Mixed", "/media/trelm/Mixed"}};
  EXPECT_EQ(volumes, want);
}

TEST(MountTable, MissingTable) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The sandbox provides a mount table of its own, so it has to be removed to reach this case; the
  // check on the result makes sure that there was one.
  ASSERT_EQ(::unlink(box.Path("/etc/mtab").c_str()), 0);
  // The first path in the message is the fixed name, the second the real one inside the sandbox.
  // All three functions are held to this same text.
  const std::string want =
      "Failed to open /etc/mtab file with error open " + box.Path("/etc/mtab") + ": no such file or directory";
  auto [mount, err] = vfs::GetMountPathFromVolumeName("VOL1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), want);
  auto [volume, err2] = vfs::GetBareVolumeFromMountPath("/media/trelm/VOL1");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Error(), want);
  std::map<std::string, std::string> volumes{{"KEPT", "/k"}};
  auto [err3, msg] = vfs::InitVolumeMap(volumes);
  ASSERT_TRUE(err3);
  EXPECT_EQ(msg, want);
  // The caller's map is not cleared when the table cannot be opened.
  EXPECT_EQ(volumes.size(), 1u);
}

TEST(MountTable, OverlongLineEndsTheTable) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The middle line has 65536 bytes before its line end, one more than can be read. Reading stops
  // there without an error: A, which comes before it, is found, while B after it is lost.
  const std::string table = "A /media/trelm/A trelmvol rw 0 0\n" + std::string(65536, 'x') +
                            "\nB /media/trelm/B trelmvol rw 0 0\n";
  ASSERT_TRUE(box.WriteFile("/etc/mtab", table));
  EXPECT_FALSE(vfs::GetMountPathFromVolumeName("A").second);
  EXPECT_TRUE(vfs::GetMountPathFromVolumeName("B").second);
  std::map<std::string, std::string> volumes;
  vfs::InitVolumeMap(volumes);
  // Only A gets in, so a table cut short by a long line yields a shorter map.
  EXPECT_EQ(volumes.size(), 1u);
  // A line of exactly 65535 bytes is still read.
  ASSERT_TRUE(box.WriteFile("/etc/mtab", std::string(65535, 'y') + "\nB /media/trelm/B trelmvol rw 0 0\n"));
  EXPECT_FALSE(vfs::GetMountPathFromVolumeName("B").second);
}

TEST(TierMarker, SecondaryName) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  // The table holds the real path inside the sandbox, because the marker file is opened below the
  // mount path found there.
  const std::string mnt = box.Path("/media/trelm/P1");
  ASSERT_TRUE(box.WriteFile("/etc/mtab", "P1 " + mnt + " trelmvol rw 0 0\nNOMARK " + box.Path("/media/trelm/NM") +
                                             " trelmvol rw 0 0\n"));
  ASSERT_TRUE(box.MakeDir("/media/trelm/NM"));
  // The primary name is compared twice under different rules. The mount lookup ignores letter
  // case, so "p1" still finds the mount of P1, but the comparison with the marker is exact and
  // then fails. A line without a blank ends the search with an error at once, even if a later line
  // would match, as in "P1\nP1 S1\n".
  struct Case {
    const char* name;
    const char* marker;  // content of .vol.quarn (nullptr: no file)
    const char* primary;
    const char* secondary;
    const char* err;
  } cases[] = {
      {"match", "OTHER S0\nP1 S1\n", "P1", "S1", nullptr},
      {"extra fields ignored", "P1 S1 more\n", "P1", "S1", nullptr},
      {"first line without blank", "P1\nP1 S1\n", "P1", nullptr,
       "Secondary name is missing in .vol.quarn file for volume"},
      {"other letter case", "p1 S1\n", "P1", nullptr, "Cannot fetch secondary volume name"},
      {"primary as passed, case differs from marker", "P1 S1\n", "p1", nullptr, "Cannot fetch secondary volume name"},
      {"empty marker", "", "P1", nullptr, "Cannot fetch secondary volume name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(box.WriteFile("/media/trelm/P1/._YOLVAR/.vol.quarn", c.marker));
    // The second argument picks the marker file: false reads .vol.quarn, true reads .vol.mirl.
    auto [secondary, err] = vfs::GetSecondaryName(c.primary, false);
    if (c.secondary != nullptr) {
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(secondary, c.secondary);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.err);
    }
  }

  // The Mirl marker is a file of its own.
  ASSERT_TRUE(box.WriteFile("/media/trelm/P1/._YOLVAR/.vol.mirl", "P1 M1\n"));
  EXPECT_EQ(vfs::GetSecondaryName("P1", true).first, "M1");
  ASSERT_TRUE(box.WriteFile("/media/trelm/P1/._YOLVAR/.vol.mirl", "P1\n"));
  EXPECT_EQ(vfs::GetSecondaryName("P1", true).second.Error(),
            "Secondary name is missing in .vol.quarn file for volume");

  // NOMARK is in the mount table and its directory exists, so the marker file is the only thing
  // missing and the error is about opening it.
  auto [s1, nofile] = vfs::GetSecondaryName("NOMARK", false);
  ASSERT_TRUE(nofile);
  EXPECT_EQ(nofile.Error(), "Failed to open tier config file " + box.Path("/media/trelm/NM") + "/._YOLVAR/.vol.quarn");

  // No mount point: the mount lookup's error, unchanged.
  auto [s2, nomount] = vfs::GetSecondaryName("GHOST", false);
  ASSERT_TRUE(nomount);
  EXPECT_EQ(nomount.Error(), "\"GHOST\" is not a valid Trelm volume");
}

TEST(Names, CnFromDn) {
  struct Case {
    const char* dn;
    const char* cn;
  } cases[] = {
      {"cn=RES1,o=org", "RES1"}, {"CN=RES1", "RES1"},   {"RES1.org", ""},  {"", ""},
      {"cn=a=b,o=x", "a"},       {"cn=,o=org", ""},     {",cn=RES1", ""},
  };
  // The results follow from the first part before a comma: the value lies between its first and
  // second equals sign, so "cn=a=b,o=x" gives "a". Without an equals sign the result is empty, as
  // it is for ",cn=RES1", whose first part is empty.
  for (const Case& c : cases) EXPECT_EQ(vfs::GetCnFromDn(c.dn), c.cn) << c.dn;
}

TEST(Names, ResourceDataTravelsWithItsKeys) {
  std::string out;
  ASSERT_FALSE(gojson::Marshal(vfs::ResourceData{"R1", "cn=R1,o=org", "R1_SERVER"}, out));
  // The JSON keys are lower case and follow the order of the fields, while the "%+v" form below
  // prints the field names as declared. Renaming a key changes what readers of the JSON see.
  EXPECT_EQ(out, R"({"cn":"R1","fdn":"cn=R1,o=org","name":"R1_SERVER"})");
  EXPECT_EQ(gofmt::Sprintf("%+v", std::vector<vfs::ResourceData>{{"R1", "cn=R1", "N"}}), "[{Cn:R1 Fdn:cn=R1 Name:N}]");
}

TEST(Names, ServerNameFromTlvdConf) {
  testfix::Sandbox box;
  ASSERT_TRUE(box.Init());
  EXPECT_EQ(vfs::GetServerName(), box.ServerName());  // the sandbox's own file
  // The value is what stands between the first and second equals sign of a line containing
  // "server-name", so "x.server-name=A=B" gives "A" whatever comes before the key. The comment
  // line above it also contains the key but has no equals sign, and the search goes on to the next
  // line.
  struct Case {
    const char* conf;
    const char* name;
  } cases[] = {
      {"tlvd.server-name = SRV1\n", " SRV1"},  // untrimmed
      {"# server-name\nx.server-name=A=B\n", "A"},
      {"tlvd.server-context=o\n", ""},
      {"server-name=\n", ""},
      {"tlvd.server-name=SRV2", "SRV2"},  // last line without line end
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(box.WriteFile("/etc/opt/halvern/Telvix/conf/tlvd.conf", c.conf));
    EXPECT_EQ(vfs::GetServerName(), c.name) << c.conf;
  }
  ASSERT_EQ(::unlink(box.Path("/etc/opt/halvern/Telvix/conf/tlvd.conf").c_str()), 0);
  // A missing file gives an empty string just like a missing or empty setting, so the caller
  // cannot tell these cases apart.
  EXPECT_EQ(vfs::GetServerName(), "");
}

}  // namespace
