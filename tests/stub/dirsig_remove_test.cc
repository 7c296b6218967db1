// Removal of the directory signatures of a volume whose tier is deleted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/stub/stub.h"
#include "platform/wirrostat.h"
#include "stub_fixture.h"

namespace {

using DirSignatures = stubtest::Volumes;

constexpr const char* kSig = R"({"fileid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})";

TEST_F(DirSignatures, EveryFolderLosesItsSignatureAndNothingElseChanges) {
  for (const char* volume : {"SEC", "/media/trelm/SEC"}) {
    SCOPED_TRACE(volume);
    const std::string v = Sec();
    for (const char* d : {"/d1", "/d1/d2", "/d1/d2/d3", "/e"}) {
      ::mkdir((v + d).c_str(), 0755);
      ASSERT_TRUE(Set(v + d, ".cbvsig", kSig));
    }
    ASSERT_TRUE(Set(v, ".cbvsig", kSig));
    const std::string file = PriFile("../SEC/d1/f");  // a file keeps its signature
    ASSERT_TRUE(Set(file, ".cbvsig", std::string(148, '\1')));
    // A folder without a signature: two failure lines, its word written back.
    ::mkdir((v + "/bare").c_str(), 0755);
    ASSERT_EQ(wirrostat::setStatXattr((v + "/bare").c_str(), 0x21), 0);
    // A link to a folder of another volume is not followed.
    ::mkdir((Pri() + "/other").c_str(), 0755);
    ASSERT_TRUE(Set(Pri() + "/other", ".cbvsig", kSig));
    ::symlink((Pri() + "/other").c_str(), (v + "/ln").c_str());

    engine::RemoveCBVAttributesForDelete(volume[0] == '/' ? box_.Path(volume) : volume);

    for (const char* d : {"", "/d1", "/d1/d2", "/d1/d2/d3", "/e"}) EXPECT_FALSE(Get(v + d, ".cbvsig")) << d;
    EXPECT_TRUE(Get(file, ".cbvsig"));
    EXPECT_TRUE(Get(Pri() + "/other", ".cbvsig"));
    EXPECT_EQ(wirrostat::GetExtendedAttributeValue((v + "/bare").c_str()), 0x21u);
    EXPECT_TRUE(Logged("Delete Tier: Remove of cbvsig failed on file " + v + "/bare with error"));
    EXPECT_TRUE(Logged("Delete Tier: Remove of cbvsig failed on file " + v +
                       "/bare even after removing readonly property  with error"));
  }
}

TEST_F(DirSignatures, UnknownVolumeDoesNothing) {
  ::mkdir((Sec() + "/d").c_str(), 0755);
  ASSERT_TRUE(Set(Sec() + "/d", ".cbvsig", kSig));
  engine::RemoveCBVAttributesForDelete("NOSUCH");
  EXPECT_TRUE(Get(Sec() + "/d", ".cbvsig"));
}

}  // namespace
