// Time stamps and attribute copies on an emulated Trelm volume, with the
// volume's own attribute names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "storage/fileattribs.h"
#include "volume_fixture.h"

namespace {

using CopyOnVolume = wirrotest::OnVolume;

// Each case copies into its own fresh file and then reads the attributes back from it. The three
// failures after the loop are told apart by the system call the error text names, so those texts
// are part of what the test pins down.
TEST_F(CopyOnVolume, AllAttributesWithLiteralNames) {
  const std::string src = File("src");
  // The signature and the metadata differ in both length and fill byte (180 of 0x11, 320 of 0x22),
  // so a swapped or cut copy cannot compare equal.
  const std::string sig(180, '\x11');
  const std::string meta(320, '\x22');
  ASSERT_TRUE(Set(src, ".cbvsig", sig));
  ASSERT_TRUE(Set(src, "yolvar.metadata2", meta));
  ASSERT_TRUE(Set(src, "empty.value", ""));
  ASSERT_TRUE(Set(src, "yolvar.wirrostat", std::string()) == false);  // a record needs 112 bytes

  struct Case {
    const char* name;
    bool all;
    const char* attr;
    const char* want_err;  // nullptr: success
  } cases[] = {
      {"all to a new file", true, nullptr, nullptr},
      {"one record", false, "yolvar.metadata2", nullptr},
      {"signature", false, ".cbvsig", nullptr},
      {"empty value: success, nothing made", false, "empty.value", nullptr},
      {"name the source lacks", false, "nothere", "copyxattr returned with error while executing getxattr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of a file name, so it must hold no slash and must be unique, or
    // two cases would share a destination.
    const std::string dst = File(std::string("dst-") + c.name, "");
    errs::error err = c.all ? shared::CopyAllAttributes(src, dst) : shared::CopyXattr(src, dst, c.attr);
    if (c.want_err != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Error(), c.want_err);
      continue;
    }
    ASSERT_FALSE(err) << err.Error();
    // The copy of everything is checked for both attributes, a single copy only for the one it
    // asked for.
    if (c.all || std::string(c.attr) == ".cbvsig") EXPECT_EQ(Get(dst, ".cbvsig"), sig);
    if (c.all || std::string(c.attr) == "yolvar.metadata2") EXPECT_EQ(Get(dst, "yolvar.metadata2"), meta);
    // Get gives nullopt for an absent attribute but an empty string for one that exists with no
    // bytes, so has_value() proves that the empty attribute was not created.
    EXPECT_FALSE(Get(dst, "empty.value").has_value());
    // Copying the presented record leaves the target's bits as they were.
    EXPECT_EQ(Get(dst, "yolvar.wirrostat")->size(), 336u);
  }

  // The parent directory does not exist. Reading the source still works, so the failure has to
  // come from the write and name setxattr.
  const std::string missing = vol_.mount_point() + "/no/such";
  EXPECT_EQ(shared::CopyXattr(src, missing, ".cbvsig").Error(),
            "copyxattr returned with error while executing setxattr");
  EXPECT_EQ(shared::CopyAllAttributes(src, missing).Error(),
            "copyxattr returned with error while executing setxattr");
  // With the missing path as the source, the copy already fails at its first step, listing the
  // names.
  EXPECT_EQ(shared::CopyAllAttributes(missing, src).Error(),
            "copyxattr returned with error while executing listxattr");
}

TEST_F(CopyOnVolume, SymlinksAreFollowed) {
  const std::string src = File("s");
  const std::string dst = File("d");
  ASSERT_TRUE(Set(src, ".cbvsig", "abc"));
  const std::string link = vol_.mount_point() + "/link";
  // The link target is relative, so it resolves in the link's own directory, the volume's root,
  // where dst lies. The attribute must land on dst for the last check to pass.
  ASSERT_EQ(::symlink("d", link.c_str()), 0);
  ASSERT_FALSE(shared::CopyXattr(src, link, ".cbvsig"));
  EXPECT_EQ(Get(dst, ".cbvsig"), "abc");
}

// With the files open, the copies and times go through the descriptors.
TEST_F(CopyOnVolume, OpenFilesUseTheirDescriptors) {
  const std::string src = File("fs");
  const std::string dst = File("fd");
  ASSERT_TRUE(Set(src, ".cbvsig", "sig"));
  ASSERT_TRUE(Set(src, "yolvar.metadata2", std::string(300, 'm')));
  // The first entry is the access time, the second the modification time. 999999999 is the largest
  // nanosecond count a timespec can carry, so rounding up would spill into the seconds.
  const timespec times[2] = {{1700000000, 5}, {1400000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  const int in = ::open(src.c_str(), O_RDONLY);
  const int out = ::open(dst.c_str(), O_RDWR);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // The path now names another file: the open ones are still the ones used.
  ASSERT_EQ(::rename(dst.c_str(), (dst + ".moved").c_str()), 0);
  // A new empty file takes the old path while `out` still refers to the renamed one. Code that
  // went back to the path would write here, and the check that this file has no .cbvsig would
  // fail.
  File("fd", "");
  EXPECT_FALSE(shared::CopyAllAttributesFd(in, out, src));
  shared::FileTimeStampsT ts;
  ASSERT_FALSE(shared::GetFileTimeStampsFd(in, &ts));
  ASSERT_FALSE(shared::SetFileTimeStampsFd(out, &ts));
  ::close(in);
  ::close(out);
  EXPECT_EQ(Get(dst + ".moved", ".cbvsig"), "sig");
  EXPECT_EQ(Get(dst + ".moved", "yolvar.metadata2"), std::string(300, 'm'));
  EXPECT_FALSE(Get(dst, ".cbvsig").has_value());
  struct stat st;
  ASSERT_EQ(::stat((dst + ".moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
}

TEST_F(CopyOnVolume, TimesToTheNanosecond) {
  const std::string src = File("t1");
  const std::string dst = File("t2");
  // The two times differ in seconds and in nanoseconds, so exchanging them or dropping the
  // fraction shows up in the checks below.
  const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  shared::FileTimeStampsT ts;
  ASSERT_FALSE(shared::GetFileTimeStamps(src, &ts));
  ASSERT_FALSE(shared::SetFileTimeStamps(dst, &ts));
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // The record shows the new modification time.
  auto v = Get(dst, "yolvar.wirrostat");
  ASSERT_TRUE(v.has_value());
  uint64_t modified = 0;
  // Bytes 96 to 103 hold the seconds with the lowest byte first, so the loop starts at the
  // highest. 1500000000 is 0x59682F00, stored as 00 2F 68 59 and four zeros: the value grows
  // through 0x59, 0x5968 and 0x59682F to 0x59682F00. The cast keeps a byte of 0x80 or more from
  // being sign-extended.
  for (int i = 7; i >= 0; --i) modified = (modified << 8) | static_cast<unsigned char>((*v)[96 + i]);
  EXPECT_EQ(modified, 1500000000u);
}

}  // namespace
