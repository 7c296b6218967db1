// The status-record routines on an emulated Trelm volume, with the literal
// attribute name.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/native.h"
#include "platform/wirrostat.h"
#include "storage/vfs/vfs.h"
#include "volume_fixture.h"

namespace {

using wirrotest::OnVolume;
constexpr const char* kName = "yolvar.wirrostat";
// Reading this name gives the bytes of the last record written, before the volume merges them, so
// a test can check what a setter sent. It has no value on a file whose record was not written.
constexpr const char* kLastWrite = "trelmvol.lastwrite.yolvar.wirrostat";
// Writing this name fixes the value that kName then returns, even a malformed one, and does not
// count as a last write.
constexpr const char* kPresent = "trelmvol.present.yolvar.wirrostat";

// Reads and decodes the merged record. It returns a value, so it can only use EXPECT: on a missing
// or malformed record it notes the failure and hands back what r holds. Use it only where a full
// 336-byte record is expected.
wirrostat::zyv_wirrostat_v2 Presented(const std::string& path) {
  wirrostat::zyv_wirrostat_v2 r;
  auto v = OnVolume::Get(path, kName);
  EXPECT_TRUE(v.has_value());
  if (v) {
    EXPECT_EQ(v->size(), 336u);
    EXPECT_FALSE(wirrostat::DecodeV2(*v, r));
  }
  return r;
}

using Volume = OnVolume;

// The file is made with plain open and write, so the record checked here comes from the volume
// itself and not from a setter.
TEST_F(Volume, EveryFileHasAVersion2Record) {
  const std::string f = File("a.txt", std::string(5000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const auto r = Presented(f);
  EXPECT_EQ(r.Yvs_byteorder, 0xFEFF);
  EXPECT_EQ(r.Yvs_version, 2);
  EXPECT_EQ(r.Yvs_size_logical, 5000u);
  EXPECT_EQ(r.Yvs_modified, static_cast<uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(r.Yvs_file_attributes, 0u);
  // Listed with the metadata record; attributes of any name are kept.
  char list[512];
  const ssize_t n = ::listxattr(f.c_str(), list, sizeof list);
  ASSERT_GT(n, 0);
  // listxattr returns names that each end in a zero byte. Keeping the length in the string
  // preserves those bytes, and searching with the terminator stops a longer name that merely
  // begins the same from matching.
  const std::string names(list, static_cast<size_t>(n));
  EXPECT_NE(names.find(std::string("yolvar.wirrostat") + '\0'), std::string::npos);
  EXPECT_NE(names.find(std::string("yolvar.metadata2") + '\0'), std::string::npos);
  ASSERT_TRUE(Set(f, ".cbvsig", "sig"));
  EXPECT_EQ(Get(f, ".cbvsig"), "sig");
  EXPECT_EQ(platform::CheckIfTrelmFileSystemPath(f.c_str()), 0);
  EXPECT_EQ(platform::CheckIfTrelmFileSystemPath((vol_.mount_point() + "/missing").c_str()), -1);
  // Listed in the sandbox's mount table as a Trelm volume.
  EXPECT_EQ(vfs::GetMountPathFromVolumeName("vol1").first, vol_.mount_point());
  // The mount path must match despite its trailing slash, and the name comes back in capitals
  // although the lookup above used vol1.
  EXPECT_EQ(vfs::GetBareVolumeFromMountPath(vol_.mount_point() + "/").first, "VOL1");
}

// A mount of the same emulated kind is placed outside the sandbox root, so only its location can
// explain the different answer.
TEST_F(Volume, EmulatedVolumeOutsideTheSandboxRootIsNotTrelm) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/trelmvol-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  {
    trelmfs::VolumeMount other;
    std::string err;
    ASSERT_TRUE(other.Start(outside, "OUT", &err, false)) << err;
    EXPECT_EQ(platform::CheckIfTrelmFileSystemPath(other.mount_point().c_str()), -1);
    // The fixture's volume must still be recognized while the other is mounted, which rules out a
    // check that simply stopped working.
    EXPECT_EQ(platform::CheckIfTrelmFileSystemPath(vol_.mount_point().c_str()), 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(outside, ec);
}

TEST_F(Volume, MetadataRecordHoldsTimeOwnerAndModifier) {
  const std::string f = File("m.txt");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  auto v = Get(f, "yolvar.metadata2");
  ASSERT_TRUE(v.has_value());
  // The length is checked first because the loop below reads up to byte 55.
  ASSERT_GE(v->size(), 296u);
  uint64_t mtime = 0;
  // The time is stored lowest byte first at bytes 48 to 55. If they began 01 02 and the rest were
  // zero, the result would be 0x0201, or 513.
  for (int i = 7; i >= 0; --i) mtime = (mtime << 8) | static_cast<unsigned char>((*v)[48 + i]);
  EXPECT_EQ(mtime, static_cast<uint64_t>(st.st_mtim.tv_sec));
  // A written record is kept as written.
  std::string mine(300, '\x5a');
  ASSERT_TRUE(Set(f, "yolvar.metadata2", mine));
  EXPECT_EQ(Get(f, "yolvar.metadata2"), mine);
}

// Each setter reads the 336-byte version-2 value and writes a 112-byte
// version-1 record with exactly its bit in the mask; the volume merges it.
TEST_F(Volume, BitSetters) {
  // `before` is the word the file starts with, `bit` the one mask bit the setter may send and
  // `after` the merged word. For "migrate off", 0x400001 with bit 0x400000 cleared leaves 0x1,
  // which shows that the neighbouring bit survives.
  struct Case {
    const char* name;
    uint32_t before;
    errs::error (*call)(const std::string&);
    uint64_t bit;
    uint32_t after;
  } cases[] = {
      {"migrate on", 0x2, [](const std::string& p) { return wirrostat::SetMigrateBit(p, true); }, 0x400000, 0x400002},
      {"migrate off", 0x400001, [](const std::string& p) { return wirrostat::SetMigrateBit(p, false); }, 0x400000, 0x1},
      {"hidden on", 0x10000, [](const std::string& p) { return wirrostat::SetHiddenBit(p, true); }, 0x2, 0x10002},
      {"hidden off", 0x3, [](const std::string& p) { return wirrostat::SetHiddenBit(p, false); }, 0x2, 0x1},
      {"purge off", 0x10001, [](const std::string& p) { return wirrostat::ReSetImmediatePurgeProperty(p); }, 0x10000,
       0x1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = File(std::string("f-") + c.name);
    ASSERT_EQ(wirrostat::setStatXattr(f.c_str(), c.before), 0);
    // Taken before the call, so that the comparison at the end can show that a bit setter leaves
    // the creation time alone.
    const uint64_t created = Presented(f).Yvs_created;
    ASSERT_FALSE(c.call(f));
    // Checks the raw record before the merged one: a setter that sent the whole word with a full
    // mask could end at the same attributes and still be wrong.
    auto written = Get(f, kLastWrite);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), 112u);
    wirrostat::zyv_wirrostat_v1 w;
    ASSERT_FALSE(wirrostat::DecodeV1(*written, w));
    EXPECT_EQ(w.Yvs_byteorder, 0xFEFF);
    EXPECT_EQ(w.Yvs_version, 1);
    EXPECT_EQ(w.Yvs_file_attr_mask, c.bit);
    // Bit 0x1 of the info mask says that the record carries attributes, bit 0x2 that it carries a
    // creation time. With 0x2 set here, the volume would take over a time the setter never meant
    // to change.
    EXPECT_EQ(w.Yvs_info_mask & 0x1, 0x1u);
    EXPECT_EQ(w.Yvs_info_mask & 0x2, 0u);
    const auto r = Presented(f);
    EXPECT_EQ(r.Yvs_file_attributes, c.after);
    EXPECT_EQ(r.Yvs_created, created);
    // The setter wrote version 1, but the volume goes on presenting version 2.
    EXPECT_EQ(r.Yvs_version, 2);
  }
}

TEST_F(Volume, HiddenBitRead) {
  const std::string f = File("h");
  // Starts as true so that the first check passes only if the call really stores false.
  bool hidden = true;
  ASSERT_FALSE(wirrostat::IsHiddenBitSet(f, hidden));
  EXPECT_FALSE(hidden);
  ASSERT_FALSE(wirrostat::SetHiddenBit(f, true));
  ASSERT_FALSE(wirrostat::IsHiddenBitSet(f, hidden));
  EXPECT_TRUE(hidden);
}

TEST_F(Volume, ShortValueFailsEverySetterAndChangesNothing) {
  const std::string f = File("short");
  // 100 bytes are fewer than the 112 of the smallest record, so the routines must fail on what
  // they read rather than decode part of it.
  const std::string shortValue(100, '\x01');
  ASSERT_TRUE(Set(f, kPresent, shortValue));
  EXPECT_TRUE(wirrostat::SetMigrateBit(f, true));
  EXPECT_TRUE(wirrostat::SetHiddenBit(f, true));
  EXPECT_TRUE(wirrostat::ReSetImmediatePurgeProperty(f));
  bool hidden = false;
  EXPECT_TRUE(wirrostat::IsHiddenBitSet(f, hidden));
  EXPECT_EQ(Get(f, kName), shortValue);
  // No last write exists, so no setter got a record onto the file. Comparing the presented value
  // alone could miss a write, since that value was fixed through kPresent.
  EXPECT_FALSE(Get(f, kLastWrite).has_value());
}

// The native routines: the attribute word read and written whole.
TEST_F(Volume, NativeWords) {
  // These routines return an int, 0 for success, and take the word from the caller. Each file
  // starts at 0x7, so a result free of those bits shows that the word was replaced and not merged:
  // 0x20043 loses 0x1 and 0x20000 and ends as 0x42.
  struct Case {
    const char* name;
    int (*call)(const char*, uint32_t);
    uint32_t word;
    uint32_t after;       // presented afterwards
    // Zero marks the rows with the word 0xFFFFFFFF, which stands for an unknown word. The routine
    // still writes a record and returns 0, but the record carries nothing, so 0x7 stays.
    uint64_t info_mask;   // of the written record
  } cases[] = {
      {"set word", wirrostat::setStatXattr, 0x42, 0x42, 0x1},
      {"read-only bits cleared", wirrostat::RemoveReadOnlyProperty, 0x1 | 0x2 | 0x40 | 0x20000, 0x42, 0x1},
      {"all read-only bits", wirrostat::RemoveReadOnlyProperty, 0x1 | 0x20000 | 0x40000, 0x0, 0x1},
      {"purge added", wirrostat::SetImmediatePurgeProperty, 0, 0x10000, 0x1},
      {"purge kept with others", wirrostat::SetImmediatePurgeProperty, 0x2, 0x10002, 0x1},
      {"unknown word changes nothing", wirrostat::RemoveReadOnlyProperty, 0xFFFFFFFF, 0x7, 0x0},
      {"unknown word, purge", wirrostat::SetImmediatePurgeProperty, 0xFFFFFFFF, 0x7, 0x0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = File(std::string("w-") + c.name);
    ASSERT_EQ(wirrostat::setStatXattr(f.c_str(), 0x7), 0);
    ASSERT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), 0x7u);
    ASSERT_EQ(c.call(f.c_str(), c.word), 0);
    EXPECT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), c.after);
    auto written = Get(f, kLastWrite);
    ASSERT_TRUE(written.has_value());
    // The record is written at the full 336 bytes although only the first 112 are used. The
    // remaining 224 must be zero, as checked at the end of the loop.
    ASSERT_EQ(written->size(), 336u);
    wirrostat::zyv_wirrostat_v1 w;
    ASSERT_FALSE(wirrostat::DecodeV1(*written, w));
    EXPECT_EQ(w.Yvs_version, 1);
    EXPECT_EQ(w.Yvs_info_mask, c.info_mask);
    // The full mask makes the volume replace the whole word, so bits missing from the new word are
    // cleared. With an info mask of 0, the attribute mask is 0 too.
    EXPECT_EQ(w.Yvs_file_attr_mask, c.info_mask ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(written->substr(112), std::string(224, '\0'));
  }
}

TEST_F(Volume, WordOfARecordThatIsNotVersion2) {
  const std::string f = File("v");
  std::string v1(112, '\0');
  // The first two bytes, FF FE, read lowest byte first as 0xFEFF, and the third sets the version
  // to 1. The byte order mark is therefore valid, and only length and version are at issue.
  v1[0] = '\xff';
  v1[1] = '\xfe';
  v1[2] = 1;
  ASSERT_TRUE(Set(f, kPresent, v1));
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), 0xFFFFFFFFu);
  // Now the length is right and only the version differs, so the unknown word must come from the
  // version check and not from the size.
  v1.resize(336, '\0');
  ASSERT_TRUE(Set(f, kPresent, v1));
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), 0xFFFFFFFFu);
  // setStatXattr creates the record on a file that has none.
  ASSERT_EQ(::removexattr(f.c_str(), kName), 0);
  // A missing record reads as the same 0xFFFFFFFF as an unsuitable one; callers cannot tell the
  // two apart by the word.
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), 0xFFFFFFFFu);
  ASSERT_EQ(wirrostat::setStatXattr(f.c_str(), 0x2), 0);
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(f.c_str()), 0x2u);
}

TEST_F(Volume, CreateTime) {
  const std::string f = File("c");
  // The value is larger than 32 bits can hold, so a truncated time would not compare equal.
  ASSERT_FALSE(wirrostat::SetCreateTime(f, 1234567890123ull));
  uint64_t created = 0;
  ASSERT_FALSE(wirrostat::GetCreateTime(f, created));
  EXPECT_EQ(created, 1234567890123ull);
  auto written = Get(f, kLastWrite);
  ASSERT_TRUE(written.has_value());
  // 180 bytes reach far enough to include the creation time, which the 112-byte record of the bit
  // setters does not carry.
  EXPECT_EQ(written->size(), 180u);
  wirrostat::zyv_wirrostat_v2 w;
  // DecodeV2 is needed to reach the creation time part, and it accepts these 180 bytes even though
  // their version field says 1.
  ASSERT_FALSE(wirrostat::DecodeV2(*written, w));
  EXPECT_EQ(w.Yvs_info_mask & 0x2, 0x2u);
  EXPECT_EQ(w.Yvs_version, 1);
  EXPECT_EQ(Presented(f).Yvs_file_attributes, 0u);  // the attribute bits are not touched

  // A file without the record: the size read fails and nothing is created.
  const std::string g = File("norecord");
  // Unlike setStatXattr, which creates a record where none exists, SetCreateTime has to read one
  // first.
  ASSERT_EQ(::removexattr(g.c_str(), kName), 0);
  errs::error err = wirrostat::SetCreateTime(g, 42);
  ASSERT_TRUE(err);
  EXPECT_FALSE(Get(g, kName).has_value());
  EXPECT_EQ(errno, ENODATA);
  EXPECT_TRUE(wirrostat::GetCreateTime(g, created));
  // `created` still held the time read from the first file, so the failed read must have reset it
  // to 0.
  EXPECT_EQ(created, 0u);
}

// One ChangeStatus leaves the file as the separate setters did in turn: the
// same attribute word and creation time, whatever the word before.
TEST_F(Volume, ChangeStatusEndsAsTheSeparateSetters) {
  using Steps = void (*)(const std::string&);
  // `change` gives the mask of bits to replace, their new values and an optional creation time. In
  // the first recall row the steps take 0x420041 to 0x400040, then 0x40, then 0x42, while the
  // change sets 0x42 under a full mask. In the row with the unknown word, 0x400003 loses only the
  // two masked bits and ends as 0x1.
  struct Case {
    const char* name;
    uint32_t before;
    Steps steps;  // the separate calls
    wirrostat::StatusChange change;
  } cases[] = {
      {"word with the migrated bit", 0x10021,
       [](const std::string& p) {
         ASSERT_EQ(wirrostat::setStatXattr(p.c_str(), 0x22), 0);
         ASSERT_FALSE(wirrostat::SetMigrateBit(p, true));
       },
       {0xFFFFFFFF, 0x22 | wirrostat::kMigrated, std::nullopt}},
      {"word, migrated bit and creation time", 0x3,
       [](const std::string& p) {
         ASSERT_EQ(wirrostat::setStatXattr(p.c_str(), 0x20), 0);
         ASSERT_FALSE(wirrostat::SetMigrateBit(p, true));
         ASSERT_FALSE(wirrostat::SetCreateTime(p, 1234567));
       },
       {0xFFFFFFFF, 0x20 | wirrostat::kMigrated, 1234567}},
      {"migrated bit alone keeps the others", 0x40003,
       [](const std::string& p) { ASSERT_FALSE(wirrostat::SetMigrateBit(p, true)); },
       {wirrostat::kMigrated, wirrostat::kMigrated, std::nullopt}},
      {"recall: time, read-only cleared, migrated off, hidden on", 0x400000 | 0x20000 | 0x1 | 0x40,
       [](const std::string& p) {
         ASSERT_FALSE(wirrostat::SetCreateTime(p, 99));
         ASSERT_EQ(wirrostat::RemoveReadOnlyProperty(p.c_str(), 0x400000 | 0x20000 | 0x1 | 0x40), 0);
         ASSERT_FALSE(wirrostat::SetMigrateBit(p, false));
         ASSERT_FALSE(wirrostat::SetHiddenBit(p, true));
       },
       {0xFFFFFFFF, 0x40 | wirrostat::kHidden, 99}},
      {"recall, word unknown: migrated off, hidden off", 0x400002 | 0x1,
       [](const std::string& p) {
         ASSERT_FALSE(wirrostat::SetCreateTime(p, 7));
         ASSERT_EQ(wirrostat::RemoveReadOnlyProperty(p.c_str(), 0xFFFFFFFF), 0);
         ASSERT_FALSE(wirrostat::SetMigrateBit(p, false));
         ASSERT_FALSE(wirrostat::SetHiddenBit(p, false));
       },
       {wirrostat::kMigrated | wirrostat::kHidden, 0, 7}},
      {"creation time alone", 0x5, [](const std::string& p) { ASSERT_FALSE(wirrostat::SetCreateTime(p, 4242)); },
       {0, 0, 4242}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The separate calls run on one file and the single change on another, both starting from the
    // same word, so that their end states can be compared.
    const std::string steps = File(std::string("s-") + c.name);
    const std::string folded = File(std::string("f-") + c.name);
    for (const std::string& f : {steps, folded}) ASSERT_EQ(wirrostat::setStatXattr(f.c_str(), c.before), 0);
    // A creation time left alone stays each file's own (the two may have
    // been made in different seconds).
    const uint64_t steps_created = Presented(steps).Yvs_created;
    const uint64_t folded_created = Presented(folded).Yvs_created;
    c.steps(steps);
    ASSERT_FALSE(wirrostat::ChangeStatus(folded, c.change));
    const auto want = Presented(steps);
    const auto got = Presented(folded);
    EXPECT_EQ(got.Yvs_file_attributes, want.Yvs_file_attributes);
    // Times are compared across the two files only when the change sets one. Otherwise each file
    // is compared with its own earlier time.
    if (c.change.created) {
      EXPECT_EQ(got.Yvs_created, want.Yvs_created);
    } else {
      EXPECT_EQ(want.Yvs_created, steps_created);
      EXPECT_EQ(got.Yvs_created, folded_created);
    }
    // One record of version 1 with the parts it carries.
    auto written = Get(folded, kLastWrite);
    ASSERT_TRUE(written.has_value());
    // The length is 180 bytes even when no creation time is sent; the info mask tells which parts
    // count.
    EXPECT_EQ(written->size(), 180u);
    wirrostat::zyv_wirrostat_v2 w;
    ASSERT_FALSE(wirrostat::DecodeV2(*written, w));
    EXPECT_EQ(w.Yvs_byteorder, 0xFEFF);
    EXPECT_EQ(w.Yvs_version, 1);
    // A mask of 0 must leave bit 0x1 clear, as in the row that sets the creation time alone. The
    // attribute mask is then not compared.
    EXPECT_EQ(w.Yvs_info_mask & 0x1, c.change.mask ? 0x1u : 0u);
    EXPECT_EQ(w.Yvs_info_mask & 0x2, c.change.created ? 0x2u : 0u);
    if (c.change.mask) {
      EXPECT_EQ(w.Yvs_file_attr_mask, c.change.mask);
    }
  }
}

// A record that cannot be read whole, or a file without one, fails the
// change before anything is written.
TEST_F(Volume, ChangeStatusFailureChangesNothing) {
  const std::string f = File("short");
  const std::string shortValue(150, '\x01');  // a v1 view, not the 180 bytes the change reads
  ASSERT_TRUE(Set(f, kPresent, shortValue));
  // The change asks for attributes and a creation time together, so neither part may be written
  // when the read falls short.
  EXPECT_TRUE(wirrostat::ChangeStatus(f, {0xFFFFFFFF, 0x400000, 5}));
  EXPECT_EQ(Get(f, kName), shortValue);
  EXPECT_FALSE(Get(f, kLastWrite).has_value());

  const std::string g = File("norecord");
  ASSERT_EQ(::removexattr(g.c_str(), kName), 0);
  // The change has to fail here and must not create a record, even though it brings both a bit and
  // a time.
  EXPECT_TRUE(wirrostat::ChangeStatus(g, {wirrostat::kMigrated, wirrostat::kMigrated, 5}));
  EXPECT_FALSE(Get(g, kName).has_value());
}

// ReadStatus answers from one read what the three readers answer.
TEST_F(Volume, ReadStatusAnswersAsTheThreeReaders) {
  // Builds a version 2 layout with the given version number and then cuts it or pads it with zeros
  // to `size`. At 150 bytes the creation time is lost; at 2000 the record stays intact and only
  // the value grows.
  auto record = [](uint16_t version, size_t size, uint64_t attrs, uint64_t created) {
    wirrostat::zyv_wirrostat_v2 r;
    r.Yvs_byteorder = 0xFEFF;
    r.Yvs_version = version;
    r.Yvs_file_attributes = attrs;
    r.Yvs_created = created;
    std::string v = wirrostat::EncodeV2(r);
    v.resize(size, '\0');
    return v;
  };
  // `present` replaces what the file shows, and `removed` deletes the record. The creation times
  // differ from row to row, so a value left over from another case would be noticed.
  struct Case {
    const char* name;
    std::optional<std::string> present;  // none: the volume's own record
    bool removed;                        // the file has no record at all
  } cases[] = {
      {"the volume's record", std::nullopt, false},
      {"336 bytes, version 2, hidden", record(2, 336, 0x400002, 77), false},
      {"336 bytes, version 1", record(1, 336, 0x2, 78), false},
      {"180 bytes", record(2, 180, 0x2, 79), false},
      {"150 bytes: no creation time", record(2, 150, 0x2, 80), false},
      {"100 bytes: nothing", std::string(100, '\x02'), false},
      {"longer than the first read", record(2, 2000, 0x2, 81), false},
      {"no record", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = File(std::string("r-") + c.name);
    // Gives the volume's own record a word with several bits set, among them the hidden bit 0x2,
    // so the first case does not compare plain zeros.
    ASSERT_EQ(wirrostat::setStatXattr(f.c_str(), 0x400003), 0);
    if (c.present) {
      ASSERT_TRUE(Set(f, kPresent, *c.present));
    }
    if (c.removed) {
      ASSERT_EQ(::removexattr(f.c_str(), kName), 0);
    }
    // The single readers run first and their results serve as the expected values, so the table
    // needs no answers of its own. The outputs start as false and 0, because they are compared
    // even when a reader fails.
    bool hidden = false;
    const bool hiddenFailed = static_cast<bool>(wirrostat::IsHiddenBitSet(f, hidden));
    const uint32_t word = wirrostat::GetExtendedAttributeValue(f.c_str());
    uint64_t created = 0;
    const bool createdFailed = static_cast<bool>(wirrostat::GetCreateTime(f, created));

    wirrostat::StatusRead r;
    wirrostat::ReadStatus(f, r);
    // Only success or failure is compared, not the error text. The hidden bit and the creation
    // time have separate errors because one can be readable without the other, as with 150 bytes.
    EXPECT_EQ(static_cast<bool>(r.hiddenErr), hiddenFailed);
    EXPECT_EQ(r.hidden, hidden);
    EXPECT_EQ(r.word, word);
    EXPECT_EQ(static_cast<bool>(r.createdErr), createdFailed);
    EXPECT_EQ(r.created, created);
  }
}

}  // namespace
