// A real folder tree with real sizes and time stamps, walked and evaluated
// as the volume walk does: the policy selects exactly the expected files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "storage/policyrules/policy.h"

namespace {

namespace fs = std::filesystem;
using policyrules::FileMetaData;
using policyrules::Policy;

constexpr int64_t kDay = 86400;

class FixtureTree : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/policyrules-tree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    now_ = time(nullptr);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes `rel` (below the root) with `size` bytes, modified `mdays` and
  // accessed `adays` ago (plus an hour, so that a second ticking over during
  // the test changes no whole-day age).
  void Make(const std::string& rel, off_t size, int64_t mdays, int64_t adays) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    std::string data(static_cast<size_t>(size), 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    const struct timespec times[2] = {{now_ - adays * kDay - 3600, 0}, {now_ - mdays * kDay - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // Walks the tree and returns the files (paths from the root) the policy
  // selects.
  std::set<std::string> Selected(const Policy& policy) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      struct stat st;
      EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
      const std::string rel = "/" + fs::relative(entry.path(), root_).string();
      const std::string folder = rel.substr(0, std::max<size_t>(rel.rfind('/'), 1));
      const std::string name = entry.path().filename().string();
      FileMetaData meta;
      meta.FolderPath = folder;
      meta.FileName = name;
      meta.FileSize = static_cast<uint64_t>(st.st_size);
      meta.AccessTime = static_cast<uint64_t>(st.st_atim.tv_sec);
      meta.ModifiedTime = static_cast<uint64_t>(st.st_mtim.tv_sec);
      const auto [selected, err] = policy.Evaluate(meta);
      EXPECT_FALSE(err) << rel << ": " << err.Error();
      if (selected) out.insert(rel);
    }
    return out;
  }

  fs::path root_;
  time_t now_ = 0;
};

TEST_F(FixtureTree, FiveComponentPolicySelectsExactly) {
  // Files under /Projects (any case) that are at least 8 KiB or were not
  // modified for 30 days or more.
  //                          size   mdays adays
  Make("Projects/big.dat",     8192,   1,    1);   // large enough
  Make("Projects/small.dat",   8191,   1,    1);   // one byte short, recent
  Make("Projects/old.txt",       10,  30,    0);   // old enough
  Make("Projects/recent.txt",    10,  29,   40);   // 29 days: no (access age does not count)
  Make("projects/sub/deep.bin", 20000,  0,    0);  // folder in another case, deeper
  Make("ProjectsX/big.dat",    9000,  99,   99);   // a sibling folder, not below /Projects
  Make("Other/big.dat",       65536,  99,   99);   // elsewhere
  Make("top.dat",             65536,  99,   99);   // the volume root
  Make("Projects/empty",          0, 365,  365);   // old and empty

  Policy policy;
  ASSERT_FALSE(policy.UnmarshalJSON(R"({"components":[
      {"type":"operand","args":{"rule":"path","condition":"includes","criteria":"/Projects/"}},
      {"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"8"}},
      {"type":"operand","args":{"rule":"modificationAge","condition":"greaterThanOrEqualTo","criteria":"30"}},
      {"type":"operator","args":{"operator":"or"}},
      {"type":"operator","args":{"operator":"and"}}]})"));

  EXPECT_EQ(Selected(policy), (std::set<std::string>{"/Projects/big.dat", "/Projects/old.txt",
                                                      "/projects/sub/deep.bin", "/Projects/empty"}));
}

TEST_F(FixtureTree, NamesAndAccessAge) {
  Make("a/keep.doc", 100, 0, 10);
  Make("a/scratch.tmp", 100, 0, 10);
  Make("a/~lock.doc", 100, 0, 10);
  Make("a/fresh.doc", 100, 0, 2);
  Make("b/report[1].doc", 100, 0, 10);
  // Not temporary (neither "*.tmp" nor "~*"), and not read for a week.
  Policy policy;
  ASSERT_FALSE(policy.UnmarshalJSON(R"({"components":[
      {"type":"operand","args":{"rule":"fileName","condition":"doesNotMatch","criteria":"*.tmp,~*"}},
      {"type":"operand","args":{"rule":"accessAge","condition":"greaterThanOrEqualTo","criteria":"7"}},
      {"type":"operator","args":{"operator":"and"}}]})"));
  EXPECT_EQ(Selected(policy), (std::set<std::string>{"/a/keep.doc", "/b/report[1].doc"}));
}

}  // namespace
