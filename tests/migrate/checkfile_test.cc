// CheckFileRequest on plain folders: what refuses a file before anything is
// read, and the free-space limit of the secondary volume (on a small tmpfs).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/status.h"
#include "engine/migrate/migrate.h"
#include "foundation/qlog.h"

namespace {

namespace fs = std::filesystem;

// Runs CheckFileRequest on a fresh temporary tree, with prim as the primary volume and sec as the
// secondary, and checks the target path or the error that comes back. SetUp starts the log and
// builds the tree, each test adds its own files, and TearDown removes the tree and resets the log.
// Check takes the file's stat just before the call, so the request sees the kind, size and link
// count the test has just set up. One test covers refusals and path handling on ordinary folders;
// the other mounts small file systems to reach the free-space limit.
class CheckFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qlog::QlogInit(qlog::Logger{-1, "error", "TEST"}));
    char tmpl[] = "/tmp/checkfile.XXXXXX";
    // mkdtemp fills in the name in place, so it needs a writable array. dir_ is set only after it
    // succeeds, and TearDown removes nothing while dir_ is empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/prim/d");
    fs::create_directories(dir_ + "/sec");
    // The file must have content, since an empty one is refused.
    Write("prim/d/f", "data");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    qlog::ResetForTest();
  }
  // The parent folder must exist already. The stream is a temporary and closes at the end of the
  // statement, so a following lstat sees the full size.
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  std::pair<std::string, errs::error> Check(const std::string& path, engine::StatusData* s = nullptr,
                                            const std::string& sec = "") {
    struct stat st {};
    // lstat describes a symbolic link itself and not the file it leads to, which the link row
    // relies on. EXPECT is used because ASSERT cannot return from a function that gives back a
    // value.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return engine::CheckFileRequest(path, dir_ + "/prim", sec.empty() ? dir_ + "/sec" : sec, st, s);
  }
  std::string dir_;
};

TEST_F(CheckFileTest, RefusalsAndTargets) {
  Write("prim/d/empty", "");
  fs::create_symlink(dir_ + "/prim/d/f", dir_ + "/prim/d/link");
  Write("prim/d/g", "g");
  Write("prim/d/h", "h");
  Write("outside", "x");
  fs::create_directories(dir_ + "/sec/d");
  Write("sec/d/g", "theirs");
  // With a file at sec/e, looking up sec/e/k fails with "not a directory" instead of "no such
  // file". The last row expects that to be refused as an existing target.
  Write("sec/e", "a file where a folder would be");
  fs::create_directories(dir_ + "/prim/e");
  Write("prim/e/k", "k");
  // Raises the link count of h to 2, which is what its row is refused for.
  fs::create_hard_link(dir_ + "/prim/d/h", dir_ + "/prim/d/h2");
  struct Row {
    const char* name;
    std::string path;
    std::string err;     // start of the error; "" for success
    std::string target;  // on success
  } const rows[] = {
      {"regular file", dir_ + "/prim/d/f", "", dir_ + "/sec/d/f"},
      {"dot components are cleaned", dir_ + "/prim/./d/../d/f", "", dir_ + "/sec/d/f"},
      {"a folder", dir_ + "/prim/d", "File: " + dir_ + "/prim/d is not a regular file", ""},
      {"a symbolic link", dir_ + "/prim/d/link", "File: " + dir_ + "/prim/d/link is not a regular file", ""},
      {"an empty file", dir_ + "/prim/d/empty", "File: " + dir_ + "/prim/d/empty is a zero byte file", ""},
      {"two links", dir_ + "/prim/d/h", "Skipping migration of " + dir_ + "/prim/d/h - hard link.", ""},
      {"outside the volume", dir_ + "/outside", "Could not find relative path of file", ""},
      {"outside through ..", dir_ + "/prim/../outside", "Could not find relative path of file", ""},
      {"target exists", dir_ + "/prim/d/g", "File " + dir_ + "/sec/d/g already exists in secondary volume", ""},
      {"target's folder is a file: counts as existing", dir_ + "/prim/e/k",
       "File " + dir_ + "/sec/e/k already exists in secondary volume", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine::StatusData status;
    auto [target, err] = Check(row.path, &status);
    if (row.err.empty()) {
      EXPECT_FALSE(err) << err.Error();
      EXPECT_EQ(target, row.target);
    } else {
      // Searching from position 0 can match only at the start, so the error may go on with further
      // detail after the expected text.
      EXPECT_EQ(err.Error().rfind(row.err, 0), 0u) << err.Error();
      EXPECT_EQ(target, "");
    }
    // None of these refusals marks the run's status, unlike the lack of space in the next test.
    EXPECT_TRUE(status.Status.empty());
  }
  // A secondary root given with its "/" makes the same target.
  auto [target, err] = Check(dir_ + "/prim/d/f", nullptr, dir_ + "/sec/");
  // The extra slash must not show up in the result as "sec//d/f".
  EXPECT_EQ(target, dir_ + "/sec/d/f");
  // A primary root given with its "/" too.
  {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/prim/d/f").c_str(), &st), 0);
    auto [t, e] = engine::CheckFileRequest(dir_ + "/prim/d/f", dir_ + "/prim/", dir_ + "/sec", st, nullptr);
    EXPECT_FALSE(e) << e.Error();
    EXPECT_EQ(t, dir_ + "/sec/d/f");
    // ... and a root that is a prefix of the file's folder name is not its volume.
    fs::create_directories(dir_ + "/prim2");
    // "/prim2/x" starts with the text "/prim", so a plain prefix comparison would accept it; the
    // check has to respect whole folder names.
    Write("prim2/x", "x");
    ASSERT_EQ(::lstat((dir_ + "/prim2/x").c_str(), &st), 0);
    std::tie(t, e) = engine::CheckFileRequest(dir_ + "/prim2/x", dir_ + "/prim", dir_ + "/sec", st, nullptr);
    EXPECT_TRUE(e);
  }
  // A secondary whose free space cannot be read lets the file pass.
  std::tie(target, err) = Check(dir_ + "/prim/d/f", nullptr, dir_ + "/nowhere");
  EXPECT_FALSE(err);
  EXPECT_EQ(target, dir_ + "/nowhere/d/f");
}

// 16384 bytes free refuse the file and fail the run; more pass. tmpfs counts
// in pages, so the rows are 4 and 5 pages.
TEST_F(CheckFileTest, FreeSpaceOfTheSecondary) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Row {
    const char* size;
    bool passes;
  } const rows[] = {{"16k", false}, {"20k", true}};
  // With 4 KiB pages, 16k is 16384 bytes, exactly at the limit and refused, while 20k is 20480
  // bytes and passes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string mnt = dir_ + "/small" + row.size;
    fs::create_directories(mnt);
    // The skip returns from the whole test, so a refused mount also leaves out any row still to
    // come.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, (std::string("size=") + row.size).c_str()) != 0) {
      GTEST_SKIP() << "tmpfs mount refused here: " << std::strerror(errno);
    }
    engine::StatusData status;
    // The volume is unmounted right after the call and before the expectations, so a failed ASSERT
    // cannot leave it mounted when TearDown removes the tree.
    auto [target, err] = Check(dir_ + "/prim/d/f", &status, mnt);
    ::umount(mnt.c_str());
    if (row.passes) {
      EXPECT_FALSE(err) << err.Error();
      EXPECT_TRUE(status.Status.empty());
    } else {
      EXPECT_EQ(err.Error(), "Insufficient space in cloud backed volume to move file " + dir_ +
                                 "/prim/d/f, will not migrate. Skipping.");
      // Must hold before the entries are indexed below. The refusal adds exactly one status entry.
      ASSERT_EQ(status.Status.size(), 1u);
      EXPECT_EQ(status.Status[0], "failed");
      EXPECT_EQ(status.StatusString[0], "insufficient memory in secondary volume");
      // Without a status record nothing is marked.
      fs::create_directories(mnt);
      // The first mount is already gone, so the same full-size condition has to be set up again
      // for the call without a status.
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k"), 0);
      // The refusal must come back the same way when there is no status record to write to.
      auto [t2, e2] = Check(dir_ + "/prim/d/f", nullptr, mnt);
      ::umount(mnt.c_str());
      EXPECT_TRUE(e2);
    }
  }
}

}  // namespace
