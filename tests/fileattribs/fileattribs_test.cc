/*
 * Checks the attribute and timestamp copies against real files, setting up and reading back
 * through the system calls themselves so that the code under test does not vouch for itself. Each
 * fixture test works in its own temporary folder: File creates inputs, Set gives them attributes,
 * and Attrs reads the result as a sorted map for comparison. The copies are tried by path, through
 * links and by descriptor, with failures told apart by their error text. The last tests cover
 * times, both copied and printed.
 */
#include "storage/fileattribs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ordinary file systems here take only namespaced attribute names, so the
// copies are exercised with "user." names; they copy whatever the list holds.
class FileAttribsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/fileattribs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(p) << "x";
    return p;
  }
  // Flags of 0 create the attribute or replace it. A failed ASSERT leaves only this helper, and
  // the test goes on with the failure recorded.
  static void Set(const std::string& p, const std::string& n, const std::string& v) {
    ASSERT_EQ(setxattr(p.c_str(), n.c_str(), v.data(), v.size(), 0), 0) << n;
  }
  static std::map<std::string, std::string> Attrs(const std::string& p) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = listxattr(p.c_str(), names, sizeof names);
    // The names come back to back, each ending in a NUL: "user.a" is 6 characters, so the next one
    // starts 7 further on. A failed listing returns -1 and gives an empty map.
    for (ssize_t off = 0; off < n;) {
      std::string name(names + off);
      char val[4096];
      ssize_t v = getxattr(p.c_str(), name.c_str(), val, sizeof val);
      out[name] = v >= 0 ? std::string(val, v) : "<err>";
      off += name.size() + 1;
    }
    return out;
  }
  std::string dir_;
};

TEST_F(FileAttribsTest, CopyAllCopiesEveryNonEmptyValue) {
  std::string src = File("src"), dst = File("dst");
  Set(src, "user.a", "alpha");
  // The explicit length keeps the leading NUL byte; built from the pointer alone, the string would
  // be empty. It shows that values are copied as bytes, not as text.
  Set(src, "user.bin", std::string("\0\x01\xff", 3));
  Set(src, "user.empty", "");
  Set(dst, "user.keep", "kept");
  Set(dst, "user.a", "old");
  // The copy prints to standard output, and the line for the empty value is part of what is
  // checked.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(shared::CopyAllAttributes(src, dst));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("<no value>\n"), std::string::npos);
  auto got = Attrs(dst);
  std::map<std::string, std::string> want = {
      {"user.a", "alpha"}, {"user.bin", std::string("\0\x01\xff", 3)}, {"user.keep", "kept"}};
  EXPECT_EQ(got, want) << "empty values are not copied; the destination's own are kept";
}

TEST_F(FileAttribsTest, CopyErrorsAsTexts) {
  std::string src = File("s"), dst = File("d"), bare = File("bare");
  Set(src, "user.a", "1");
  Set(src, "user.b", "2");
  const std::string missing = dir_ + "/missing";
  const char* get = "copyxattr returned with error while executing getxattr";
  const char* set = "copyxattr returned with error while executing setxattr";
  const char* list = "copyxattr returned with error while executing listxattr";
  // The initialisers run from top to bottom, so all the copies are done before the loop compares
  // anything. The text shows which step failed: a missing source fails at getxattr for a single
  // name but already at listxattr for a full copy.
  struct {
    const char* what;
    errs::error got;
    const char* want;  // nullptr: no error
  } cases[] = {
      {"one: destination missing", shared::CopyXattr(src, missing, "user.a"), set},
      {"one: source missing", shared::CopyXattr(missing, dst, "user.a"), get},
      {"one: name absent on source", shared::CopyXattr(src, dst, "user.nope"), get},
      {"one: ok", shared::CopyXattr(src, dst, "user.b"), nullptr},
      {"all: destination missing", shared::CopyAllAttributes(src, missing), set},
      {"all: source missing", shared::CopyAllAttributes(missing, dst), list},
  };
  for (auto& c : cases) {
    if (c.want) EXPECT_EQ(c.got.Error(), c.want) << c.what;
    else EXPECT_FALSE(c.got) << c.what << ": " << c.got.Error();
  }
  testing::internal::CaptureStdout();
  // A source without attributes is a success that prints one line, not an error.
  EXPECT_FALSE(shared::CopyAllAttributes(bare, dst));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), bare + " has no attributes.\n");
}

TEST_F(FileAttribsTest, LinksAreFollowedAndDescriptorFormsUseTheOpenFile) {
  std::string src = File("s"), dst = File("d");
  Set(src, "user.x", "via-link");
  std::string lsrc = dir_ + "/lsrc", ldst = dir_ + "/ldst";
  ASSERT_EQ(symlink(src.c_str(), lsrc.c_str()), 0);
  ASSERT_EQ(symlink(dst.c_str(), ldst.c_str()), 0);
  EXPECT_FALSE(shared::CopyAllAttributes(lsrc, ldst));
  EXPECT_EQ(Attrs(dst)["user.x"], "via-link");

  // The descriptor forms keep acting on the file they opened after its path
  // is swapped for another file.
  std::string other = File("other");
  // Opening for reading is enough even for the destination, since setting an attribute does not
  // write the file's data.
  int sfd = open(src.c_str(), O_RDONLY);
  int dfd = open(dst.c_str(), O_RDONLY);
  ASSERT_GE(sfd, 0);
  ASSERT_GE(dfd, 0);
  Set(src, "user.y", "fd");
  // The rename puts another file at the path of dst, while dfd still refers to the old one, which
  // now has no name.
  ASSERT_EQ(rename(other.c_str(), dst.c_str()), 0);
  EXPECT_FALSE(shared::CopyXattrFd(sfd, dfd, "user.y"));
  EXPECT_EQ(Attrs(dst).count("user.y"), 0u) << "the new file at the path is untouched";
  char v[16];
  // The result is the length of the value "fd".
  EXPECT_EQ(fgetxattr(dfd, "user.y", v, sizeof v), 2);
  close(sfd);
  close(dfd);
}

// The list is read in one call when it fits the first buffer; a longer one
// (here about 2 KiB of names) is still copied whole, by path and by
// descriptor, and the names copied are reported.
TEST_F(FileAttribsTest, ListsLongerThanTheFirstReadAreCopiedWhole) {
  std::string src = File("s");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 48; ++i) {
    // Starting at 100 keeps every name at 38 characters, 39 with its NUL, so 48 names take 1872
    // bytes: above the 1024 checked below and within the 4096 that Attrs can list.
    const std::string name = "user.an-attribute-with-a-long-name-" + std::to_string(100 + i);
    want[name] = std::to_string(i);
    Set(src, name, want[name]);
  }
  std::string names(8192, '\0');
  ASSERT_GT(listxattr(src.c_str(), names.data(), names.size()), 1024) << "the list must not fit the first read";
  struct {
    const char* what;
    bool byFd;
  } forms[] = {{"by path", false}, {"by descriptor", true}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    // Each form gets a new destination, so the second cannot pass on attributes left by the first.
    std::string dst = File(std::string("d-") + (form.byFd ? "fd" : "path"));
    std::vector<std::string> copied;
    if (form.byFd) {
      int sfd = open(src.c_str(), O_RDONLY);
      int dfd = open(dst.c_str(), O_RDONLY);
      ASSERT_GE(sfd, 0);
      ASSERT_GE(dfd, 0);
      EXPECT_FALSE(shared::CopyAllAttributesFd(sfd, dfd, src, copied));
      close(sfd);
      close(dfd);
    } else {
      EXPECT_FALSE(shared::CopyAllAttributes(src, dst, copied));
    }
    EXPECT_EQ(Attrs(dst), want);
    std::vector<std::string> wantNames;
    for (const auto& [k, v] : want) wantNames.push_back(k);
    // The order of listxattr is not fixed, while the map already yields its keys sorted.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, wantNames);
  }
}

TEST_F(FileAttribsTest, TimesCopiedToTheNanosecond) {
  std::string a = File("a"), b = File("b");
  // The first entry is the access time and the second the modification time. All four numbers
  // differ, so a swap or a lost fraction would show.
  timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  shared::FileTimeStampsT ts;
  ASSERT_FALSE(shared::GetFileTimeStamps(a, &ts));
  ASSERT_FALSE(shared::SetFileTimeStamps(b, &ts));
  struct stat st;
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

TEST_F(FileAttribsTest, UnreadTimesAreNeverWrittenBack) {
  std::string f = File("f");
  timespec times[2] = {{1700000000, 5}, {1700000001, 6}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  shared::FileTimeStampsT ts;
  EXPECT_TRUE(shared::GetFileTimeStamps(dir_ + "/missing", &ts));
  // Writing a record that was never filled succeeds without touching the file, instead of
  // returning an error.
  ASSERT_FALSE(shared::SetFileTimeStamps(f, &ts));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000) << "a record that a failed read never filled changes nothing";
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000001);
}

TEST(TimeString, GoForm) {
  // The expected texts are in UTC, so the zone is set and tzset makes the C library take it up.
  // Trailing zeros of the fraction are dropped: 120000000 ns prints as .12, 1 ns needs all nine
  // digits, and 0 prints no fraction.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(shared::TimeString({0, 0}), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(shared::TimeString({1781660229, 120000000}), "2026-06-17 01:37:09.12 +0000 UTC");
  EXPECT_EQ(shared::TimeString({1781660229, 1}), "2026-06-17 01:37:09.000000001 +0000 UTC");
}

}  // namespace
