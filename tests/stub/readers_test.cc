// Identity readers, the metadata-record reader and the signature writer, on
// an emulated Trelm volume (which keeps ".cbvsig" and "yolvar.metadata2").
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "engine/stub/stub.h"
#include "stub_fixture.h"

namespace {

using stubtest::Volumes;

// The values count up from `first` and wrap after 255, so a slice's contents show which offset it
// was cut from: `Bytes(320, 7)` holds 0x37 at byte 48. The run repeats after 256 bytes.
std::string Bytes(size_t n, uint8_t first = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

// Seeds that differ give identities that differ in each byte, so a chunk list that comes back
// reordered or shifted does not compare equal.
objstore::UUID Id(uint8_t seed) {
  objstore::UUID u;
  for (size_t i = 0; i < 16; ++i) u.b[i] = static_cast<uint8_t>(seed + i);
  return u;
}

using Readers = Volumes;

// The table straddles the limit. A value of 23 bytes or fewer gives an empty identity and a log
// line but no error, while 24 bytes are enough even though only the first 16 make up the identity.
TEST_F(Readers, GetFileIDNeedsMoreThan23Bytes) {
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {{1, ""},
               {23, ""},
               {24, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
               {148, "00010203-0405-0607-0809-0a0b0c0d0e0f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string f = PriFile("f" + std::to_string(c.size));
    ASSERT_TRUE(Set(f, ".cbvsig", Bytes(c.size)));
    auto [id, err] = engine::GetFileID(f);
    EXPECT_FALSE(err) << err.Error();
    EXPECT_EQ(id, c.want);
    // `*c.want == 0` holds just for the empty expectation, so the log line must appear for the
    // short values and be absent for the others. The comma ends the path, which keeps f1 from
    // matching a line about f148.
    EXPECT_EQ(Logged("CBVSIG MIN SIZE ERROR  .cbvsig from file " + f + ","), *c.want == 0);
  }
}

// A missing attribute is an error, unlike one that is too short, so a caller can tell the two
// apart although the identity is empty in both.
TEST_F(Readers, GetFileIDOfFileWithoutSignatureIsAnError) {
  auto [id, err] = engine::GetFileID(PriFile("plain"));
  EXPECT_TRUE(err);
  EXPECT_EQ(id, "");
}

// A directory keeps its identity as JSON instead of the binary layout of a file. Both spellings of
// the key are accepted and other keys are ignored. JSON without the key gives an empty identity
// and no error; text that does not parse, or an identity that is not a string, is an error.
TEST_F(Readers, DirectoryIdentityFromJson) {
  struct Case {
    const char* value;
    const char* want;
    bool fails;
  } cases[] = {
      {R"({"fileid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {R"({"FileID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","x":1})", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       false},
      {R"({"other":"x"})", "", false},
      {R"({"fileid":"6ba7b810)", "", true},
      {"not json", "", true},
      {R"({"fileid":17})", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string d = Pri() + "/dir" + std::to_string(n++);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(Set(d, ".cbvsig", c.value));
    auto [id, err] = engine::GetFileIdFromCbvsig(d);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Error();
    EXPECT_EQ(id, c.want);
  }
  // No attribute at all is an error here, in contrast to the row whose JSON merely lacks the key.
  const std::string bare = Pri() + "/bare";
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  auto [id, err] = engine::GetFileIdFromCbvsig(bare);
  EXPECT_TRUE(err);
  EXPECT_EQ(id, "");
}

TEST_F(Readers, ModifierIdAndTimeFromMetadataRecord) {
  const std::string f = PriFile("m");
  std::string rec = Bytes(320);
  ASSERT_TRUE(Set(f, "yolvar.metadata2", rec));
  auto [err, time, id] = engine::GetModifierIdAndTime(f);
  ASSERT_FALSE(err) << err.Error();
  // The eight bytes are read lowest first, so 0x30 from byte 48 ends up as the last pair of
  // digits.
  EXPECT_EQ(time, 0x3736353433323130ULL);  // bytes 48..55 = 0x30..0x37
  // The modifier is the last field that is read: 224 + 72 = 296, which is where the minimum record
  // length below comes from.
  EXPECT_EQ(std::string(id.begin(), id.end()), rec.substr(224, 72));

  // Exactly 296 bytes is the whole record; one byte less is refused.
  ASSERT_TRUE(Set(f, "yolvar.metadata2", Bytes(296)));
  EXPECT_FALSE(std::get<0>(engine::GetModifierIdAndTime(f)));
  ASSERT_TRUE(Set(f, "yolvar.metadata2", Bytes(295)));
  auto [serr, stime, sid] = engine::GetModifierIdAndTime(f);
  EXPECT_TRUE(serr);
  EXPECT_EQ(stime, 0u);
}

// A failed read also leaves the time at zero, so no stale value reaches a caller.
TEST_F(Readers, ModifierIdAndTimeOfMissingPathIsReadError) {
  auto [err, time, id] = engine::GetModifierIdAndTime(Pri() + "/absent");
  EXPECT_TRUE(err);
  EXPECT_EQ(time, 0u);
}

using Writer = Volumes;

// A signature has 132 fixed bytes and 16 for each chunk: 132 + 16 = 148 for one and 132 + 50 * 16
// = 932 for fifty. Chunks past the fiftieth are dropped without an error, so 51 and 120 give the
// same size as 50.
TEST_F(Writer, SignatureCarriesMetadataBlobAndFirstFiftyChunks) {
  struct Case {
    size_t chunks;
    size_t size;
  } cases[] = {{1, 148}, {50, 932}, {51, 932}, {120, 932}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    const std::string f = PriFile("s" + std::to_string(c.chunks));
    const std::string rec = Bytes(320, 7);
    ASSERT_TRUE(Set(f, "yolvar.metadata2", rec));
    std::vector<objstore::UUID> ids;
    for (size_t i = 0; i < c.chunks; ++i) ids.push_back(Id(static_cast<uint8_t>(i + 1)));
    objstore::EABlob blob;
    blob.ChunkSize = 4096 * 1024;
    blob.FileSize = 12345;
    blob.Version = 1;
    const std::string fileId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    ASSERT_FALSE(engine::SetFileAttributes(fileId, blob, f, ids, 0));

    auto value = Get(f, ".cbvsig");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), c.size);
    auto [sig, err] = engine::DecodeStubSignature(*value);
    ASSERT_FALSE(err) << err.Error();
    EXPECT_EQ(sig.FileID.String(), fileId);
    // The test leaves `blob.FileID` unset, so the writer must have filled it in from `fileId`.
    EXPECT_EQ(sig.Blob.FileID, sig.FileID);
    EXPECT_EQ(sig.Blob.ChunkSize, 4096u * 1024);
    EXPECT_EQ(sig.Blob.FileSize, 12345u);
    EXPECT_EQ(sig.Blob.Version, 1);
    EXPECT_EQ(sig.ModTime, 0x3e3d3c3b3a393837ULL);  // bytes 48..55 of the record
    EXPECT_EQ(std::string(sig.Modifier.begin(), sig.Modifier.end()), rec.substr(224, 72));
    // The expected list is cut in the same way as the stored one, which also checks that the first
    // fifty are kept in their order.
    ids.resize(std::min<size_t>(ids.size(), 50));
    EXPECT_EQ(sig.ChunkIDs, ids);
    EXPECT_EQ(engine::GetFileID(f).first, fileId);
  }
}

// The zero chunk sits between two good ones, so a check of just the first or the last would miss
// it.
TEST_F(Writer, RefusedInputsWriteNoSignature) {
  const std::vector<objstore::UUID> one{Id(1)};
  struct Case {
    const char* name;
    std::string fileId;
    std::vector<objstore::UUID> chunks;
    const char* want;  // "" for any text
  } cases[] = {
      {"bad identity", "not-a-uuid", one, ""},
      {"zero identity", "00000000-0000-0000-0000-000000000000", one, "Zero UUID"},
      {"no chunks", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", {}, "Zero Chunks received"},
      {"zero chunk", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", {Id(1), objstore::UUID{}, Id(3)},
       "Zero UUID for chunks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so a signature left by one of them would also show up in those
    // after it.
    const std::string f = PriFile("r");
    objstore::EABlob blob;
    blob.ChunkSize = 1024;
    blob.FileSize = 4;
    errs::error err = engine::SetFileAttributes(c.fileId, blob, f, c.chunks, 0);
    ASSERT_TRUE(err);
    if (*c.want) EXPECT_EQ(err.Error(), c.want);
    EXPECT_FALSE(Get(f, ".cbvsig"));
  }
}

// 200 bytes stop short of the modifier at byte 224, and the writer must fail rather than store a
// signature with part of its fields.
TEST_F(Writer, ShortMetadataRecordWritesNoSignature) {
  const std::string f = PriFile("short");
  ASSERT_TRUE(Set(f, "yolvar.metadata2", Bytes(200)));
  objstore::EABlob blob;
  EXPECT_TRUE(engine::SetFileAttributes("6ba7b810-9dad-11d1-80b4-00c04fd430c8", blob, f, {Id(1)}, 0));
  EXPECT_FALSE(Get(f, ".cbvsig"));
}

TEST_F(Writer, LinkInPlaceOfFileIsNotFollowed) {
  const std::string target = PriFile("real");
  const std::string link = Pri() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  objstore::EABlob blob;
  blob.ChunkSize = 1024;
  blob.FileSize = 4;
  // The volume keeps attributes of links too: the signature lands on the
  // link itself, never on its target.
  EXPECT_FALSE(engine::SetFileAttributes("6ba7b810-9dad-11d1-80b4-00c04fd430c8", blob, link, {Id(1)}, 0));
  // `Get` follows links, so this looks at the target, while `lgetxattr` below reads the link's own
  // attribute.
  EXPECT_FALSE(Get(target, ".cbvsig"));
  char sig[512];
  EXPECT_GT(::lgetxattr(link.c_str(), ".cbvsig", sig, sizeof sig), 0);
}

}  // namespace
