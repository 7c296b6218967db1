/*
 * Checks share-mode locks on files, kept as records in a TDB database, and the claims on paths
 * inside one process. The fixture opens a new database in a temporary folder, and its tests lock
 * or unlock and then look at the raw records through a helper process. A second helper plays the
 * foreign owner, which can be killed to leave a dead entry behind. The open database is state of
 * the whole process, so it has to be closed before the folder goes or the test opens the file
 * itself.
 */
#include "platform/sharemode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "holder_process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ShareModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sharemode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/locking.tdb";
    sharemode::OpenDatabaseAt(db_);
  }
  void TearDown() override {
    // The database is closed first, while its file still exists.
    sharemode::CloseDatabaseForTest();
    fs::remove_all(dir_);
  }
  std::string MakeFile(const std::string& name) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "data";
    return p;
  }
  // Raw records of the database, key bytes -> value bytes, sorted. TDB
  // refuses a second handle on one file inside one process, so the holder
  // helper reads them in a process of its own.
  std::vector<std::pair<std::string, std::string>> Records() {
    std::vector<std::pair<std::string, std::string>> out;
    // SHAREMODE_HOLDER must hold the helper's path.
    std::string cmd = std::string(std::getenv("SHAREMODE_HOLDER")) + " --dump " + db_;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    auto unhex = [](const std::string& h) {
      std::string b;
      // Two digits make one byte: "0a1f" becomes 0x0a, 0x1f.
      for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
      return b;
    };
    char line[65536];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Each line is the key in hex, a space and the value in hex; a line without a space is
      // skipped.
      size_t sp = l.find(' ');
      if (sp == std::string::npos) continue;
      out.emplace_back(unhex(l.substr(0, sp)), unhex(l.substr(sp + 1)));
    }
    pclose(p);
    // TDB returns records in no useful order; sorted, two dumps can be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the inode from key bytes 8 to 15, lowest byte first: 01 02 and six zeros give 0x0201 =
  // 513. The cast to unsigned char keeps bytes from 0x80 up from being extended with sign bits.
  static uint64_t KeyIno(const std::string& key) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(key[8 + i])} << (8 * i);
    return v;
  }
  // Reads the number of entries from value bytes 4 to 7, lowest byte first. The value must have at
  // least 8 bytes.
  static uint32_t EntryCount(const std::string& value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(value[4 + i])} << (8 * i);
    return v;
  }

  std::string dir_, db_;
};

using sharemodetest::Holder;

TEST_F(ShareModeTest, LockTwiceUnlockOnceLeavesNoEntry) {
  std::string f = MakeFile("a");
  EXPECT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk);
  EXPECT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first.size(), 24u);  // device, inode, extended id
  struct stat fst;
  ASSERT_EQ(lstat(f.c_str(), &fst), 0);
  EXPECT_EQ(KeyIno(recs[0].first), static_cast<uint64_t>(fst.st_ino));
  EXPECT_EQ(EntryCount(recs[0].second), 1u) << "a second lock must not add an entry";

  struct stat st;
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  // Locks are not counted: one unlock takes the entry away although the file was locked twice.
  EXPECT_EQ(sharemode::UnlockFile(f, st.st_dev, st.st_ino), sharemode::kUnlockOk);
  EXPECT_TRUE(Records().empty());
  // Unlocking a file that carries no entry of ours is no error.
  EXPECT_EQ(sharemode::UnlockFile(f, st.st_dev, st.st_ino), sharemode::kUnlockOk);
}

TEST_F(ShareModeTest, EntryOfLiveProcessMakesFileBusyUntilItDies) {
  std::string f = MakeFile("held");
  Holder holder(db_, f);
  // The helper prints this line after its lock call, so the entry is in the database before the
  // test goes on.
  ASSERT_EQ(holder.line(), "locked 0\n");
  auto before = Records();
  ASSERT_EQ(before.size(), 1u);

  EXPECT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockBusy);
  EXPECT_EQ(Records(), before) << "a refused lock must leave the database as it was";

  // Kill() also waits for the process. Without that it would stay as a zombie, whose process
  // number still exists.
  holder.Kill();
  EXPECT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk) << "a dead holder's entry is ignored";
  auto after = Records();
  ASSERT_EQ(after.size(), 1u);
  // One entry, not two: the new lock replaced the dead one.
  EXPECT_EQ(EntryCount(after[0].second), 1u) << "the dead holder's entry is pruned";
  struct stat st;
  lstat(f.c_str(), &st);
  EXPECT_EQ(sharemode::UnlockFile(f, st.st_dev, st.st_ino), sharemode::kUnlockOk);
  EXPECT_TRUE(Records().empty());
}

TEST_F(ShareModeTest, PathsThatCannotBeLocked) {
  std::string f = MakeFile("t");
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
  struct {
    std::string path;
    int want;
  } cases[] = {
      {dir_ + "/missing", sharemode::kLockNoStatus},
      {"relative/path", sharemode::kLockNoStatus},
      {"", sharemode::kLockNoStatus},
  };
  // All three fail in the same way, and the check after the loop shows that none of them left a
  // record.
  for (const auto& c : cases) EXPECT_EQ(sharemode::LockFile(c.path, 0, 0), c.want) << c.path;
  EXPECT_TRUE(Records().empty());

  // A symbolic link is locked under its own device and inode, not its target's.
  ASSERT_EQ(sharemode::LockFile(link, 0, 0), sharemode::kLockOk);
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(KeyIno(recs[0].first), static_cast<uint64_t>(lst.st_ino));
}

TEST_F(ShareModeTest, UnlockUsesTheKeyTheLockWasTakenUnder) {
  std::string f = MakeFile("swapped");
  ASSERT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk);
  // The path now names another file (as when a stub takes its place).
  std::string other = MakeFile("other");
  // Both files exist at this moment, so their inodes differ, and the path now leads to the inode
  // of "other".
  ASSERT_EQ(rename(other.c_str(), f.c_str()), 0);
  struct stat now;
  ASSERT_EQ(lstat(f.c_str(), &now), 0);
  // The device and inode passed here are those of the new file. The old entry can go only if the
  // unlock does not build its key from them.
  EXPECT_EQ(sharemode::UnlockFile(f, now.st_dev, now.st_ino), sharemode::kUnlockOk);
  EXPECT_TRUE(Records().empty()) << "the entry of the original file must be gone";
}

TEST_F(ShareModeTest, UnreadableRecordIsReportedAndLeftAlone) {
  std::string f = MakeFile("c");
  ASSERT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // Damage the record behind the layer's back.
  sharemode::CloseDatabaseForTest();
  {
    // This handle can be opened only because the layer has closed its own.
    TDB_CONTEXT* t = tdb_open(db_.c_str(), 0, TDB_DEFAULT, O_RDWR, 0);
    ASSERT_NE(t, nullptr);
    std::string k = recs[0].first, v = "\x01\x00\x00\x00\xff\xff";
    TDB_DATA tk{reinterpret_cast<unsigned char*>(k.data()), k.size()};
    TDB_DATA tv{reinterpret_cast<unsigned char*>(v.data()), v.size()};
    // Stored under the key read from the dump, so it takes the place of the layer's record.
    ASSERT_EQ(tdb_store(t, tk, tv, TDB_REPLACE), 0);
    tdb_close(t);
  }
  sharemode::OpenDatabaseAt(db_);
  auto damaged = Records();
  EXPECT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockRead);
  struct stat st;
  lstat(f.c_str(), &st);
  EXPECT_EQ(sharemode::UnlockFile(f, st.st_dev, st.st_ino), sharemode::kUnlockDelete);
  // Covers both calls: neither the refused lock nor the failed unlock may change or remove a
  // record that cannot be read.
  EXPECT_EQ(Records(), damaged);
}

TEST(ShareModeNoDatabase, EveryCallReportsNotOpen) {
  // The folder does not exist, so the open fails; the test sees this only through the later calls.
  sharemode::OpenDatabaseAt("/nonexistent-folder-for-test/locking.tdb");
  EXPECT_EQ(sharemode::LockFile("/etc/hostname", 0, 0), sharemode::kNotOpen);
  EXPECT_EQ(sharemode::UnlockFile("/etc/hostname", 1, 2), sharemode::kNotOpen);
  sharemode::CloseDatabaseForTest();
}

// Claims work on the path text alone: these files do not exist and no database is open. A second
// claim is refused even in the same process, and both paths are freed at the end because claims
// outlive the test.
TEST(FilesInUse, ClaimAndRelease) {
  EXPECT_TRUE(sharemode::UseFile("/v/a"));
  EXPECT_FALSE(sharemode::UseFile("/v/a"));
  EXPECT_TRUE(sharemode::UseFile("/v/b"));
  sharemode::FreeFile("/v/a");
  sharemode::FreeFile("/v/never");  // not there: no error
  EXPECT_TRUE(sharemode::UseFile("/v/a"));
  sharemode::FreeFile("/v/a");
  sharemode::FreeFile("/v/b");
}

TEST_F(ShareModeTest, ManyThreadsLockAndUnlock) {
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) files.push_back(MakeFile("f" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::atomic<int> claims{0};
  {
    // The jthreads join at the end of this block, so the counters are final when they are checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 50; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // Each thread starts at another file and moves on by one: thread 3 at step 9 takes file
          // 12 % 10 = 2. With 50 threads on 10 files they keep meeting.
          const std::string& f = files[(t + i) % files.size()];
          // The claim is what keeps threads apart. LockFile succeeds again for the same process,
          // and one unlock removes the entry, so without it a thread could drop the lock of
          // another. A thread that loses the claim skips the file.
          if (sharemode::UseFile(f)) {
            claims++;
            if (sharemode::LockFile(f, 0, 0) != sharemode::kLockOk) failures++;
            struct stat st;
            lstat(f.c_str(), &st);
            if (sharemode::UnlockFile(f, st.st_dev, st.st_ino) != sharemode::kUnlockOk) failures++;
            // Freed only after the unlock, so the next thread finds no entry left over.
            sharemode::FreeFile(f);
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // How many claims succeed depends on timing, so only zero would be wrong.
  EXPECT_GT(claims.load(), 0);
  EXPECT_TRUE(Records().empty());
}

TEST_F(ShareModeTest, TdbdumpShowsTheEntry) {
  if (system("command -v tdbdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "tdbdump not installed";
  std::string f = MakeFile("dumped");
  ASSERT_EQ(sharemode::LockFile(f, 0, 0), sharemode::kLockOk);
  // tdbdump runs as a process of its own, so it can read the file while this one has it open.
  std::string cmd = "tdbdump " + db_;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // 24 is the key length, the same as in the first test.
  EXPECT_NE(out.find("key(24)"), std::string::npos) << out;
  EXPECT_NE(out.find("dumped"), std::string::npos) << "the entry names the file: " << out;
}

}  // namespace
