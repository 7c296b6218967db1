// Stub creation and the primary file's deletion, on two emulated volumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/state.h"
#include "engine/stub/stub.h"
#include "engine/stub/stub_internal.h"
#include "platform/wirrostat.h"
#include "stub_fixture.h"

namespace {

constexpr const char* kFileId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// A finished stub carries this bit on top of the primary's word: 0x21 becomes 0x400021.
constexpr uint32_t kMigrated = 0x400000;
// This bit must be clear in the primary's word after a delete that failed. If the primary's word
// already has it when the stub is made, the stub takes it over with the rest.
constexpr uint32_t kPurge = 0x10000;

// Tests give the primary file, its folders and anything already on the secondary different seeds,
// so a record copied from the wrong place does not compare equal.
std::string Record(uint8_t seed) {
  std::string s(320, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i);
  return s;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// fails when the file is gone.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `lstat` does not follow links, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Stubs : public stubtest::Volumes {
 public:
  // The unlink hook and the flag are global to the engine and outlive the fixture. They are reset
  // here rather than in the tests, so a test that stops at a failed assertion does not pass them
  // on to the next one.
  void TearDown() override {
    engine::SetPrimaryUnlinkForTest(nullptr);
    engine::Flags().two_pass_migration = false;
    Volumes::TearDown();
  }

  // A primary file ready to become a stub: data, times to the nanosecond, an
  // attribute of its own, a metadata record, its signature and `word`.
  std::string Migrated(const std::string& rel, const std::string& data, uint32_t word = 0x20) {
    // The mode differs from the default of `PriFile`, so a stub that was merely created with a
    // usual mode is told from one that copied it.
    const std::string f = PriFile(rel, data, 0640);
    EXPECT_TRUE(Set(f, "user.note", "kept"));
    EXPECT_TRUE(Set(f, "yolvar.metadata2", Record(3)));
    EXPECT_EQ(wirrostat::setStatXattr(f.c_str(), word), 0);
    objstore::EABlob blob;
    blob.ChunkSize = 4096 * 1024;
    blob.FileSize = data.size();
    objstore::UUID chunk;
    // One byte that is not zero is enough; an all-zero chunk identity would make
    // `SetFileAttributes` fail.
    chunk.b[0] = 9;
    EXPECT_FALSE(engine::SetFileAttributes(kFileId, blob, f, {chunk}, word));
    // The times are set last, so the writes above cannot move them. The first entry is the access
    // time and the second the modification time.
    const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    EXPECT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    return f;
  }
  // The stat and the word are read right before the call, so they describe the file as it is.
  // Tests that need an outdated view call the engine directly.
  int Manage(const std::string& f, const std::string& target, engine::AdditionalInfo info = {},
             const struct stat* lastSeen = nullptr) {
    const struct stat st = Lstat(f);
    return engine::ManageStubFileCreation(f, "PRI", Sec(), target, st, info,
                                          wirrostat::GetExtendedAttributeValue(f.c_str()), lastSeen);
  }
};

TEST_F(Stubs, StubCarriesEverythingButTheData) {
  // The two folders have different and unusual modes, so the checks at the end can tell a copied
  // mode from a default one and the parent's from the child's.
  ASSERT_EQ(::mkdir((Pri() + "/a").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((Pri() + "/a/b").c_str(), 0705), 0);
  ASSERT_TRUE(Set(Pri() + "/a", "yolvar.metadata2", Record(40)));
  ASSERT_TRUE(Set(Pri() + "/a/b", "yolvar.metadata2", Record(80)));
  const std::string data(10000, 'x');
  const std::string f = Migrated("a/b/f.txt", data, 0x21);
  // The signature and the stat are saved now, because the primary no longer exists after the call.
  const auto sig = Get(f, ".cbvsig");
  ASSERT_TRUE(sig);
  const struct stat pst = Lstat(f);
  const std::string t = Sec() + "/a/b/f.txt";

  ASSERT_EQ(Manage(f, t), 0);

  EXPECT_FALSE(Exists(f));
  const struct stat st = Lstat(t);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, pst.st_uid);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // No data blocks: the backing file has no data at all.
  const int bfd = ::open((sec_.backing() + "/a/b/f.txt").c_str(), O_RDONLY);
  ASSERT_GE(bfd, 0);
  EXPECT_EQ(::lseek(bfd, 0, SEEK_DATA), -1);
  // `lseek` sets ENXIO when only a hole follows the offset; another error would mean that the
  // probe itself had failed. The 10000 bytes of the stub are thus a size without contents.
  EXPECT_EQ(errno, ENXIO);
  ::close(bfd);

  EXPECT_EQ(Get(t, ".cbvsig"), sig);
  EXPECT_EQ(Get(t, "user.note"), "kept");
  EXPECT_EQ(Get(t, "yolvar.metadata2"), Record(3));
  EXPECT_EQ(wirrostat::GetExtendedAttributeValue(t.c_str()), 0x21u | kMigrated);
  EXPECT_EQ(engine::GetFileID(t).first, kFileId);

  // The folders: made with their counterparts' modes and metadata records.
  EXPECT_EQ(Lstat(Sec() + "/a").st_mode & 07777, 0750u);
  EXPECT_EQ(Lstat(Sec() + "/a/b").st_mode & 07777, 0705u);
  EXPECT_EQ(Get(Sec() + "/a", "yolvar.metadata2"), Record(40));
  EXPECT_EQ(Get(Sec() + "/a/b", "yolvar.metadata2"), Record(80));
}

// The stub's word, migrated bit and creation time go into its record in one
// write; the stub ends as the separate writes left it.
TEST_F(Stubs, StubStatusInOneWrite) {
  struct Case {
    const char* name;
    uint32_t primaryWord;
    bool wordKnown;                   // false: the caller could not read it
    std::optional<uint64_t> created;  // given by the caller
  } cases[] = {
      {"word and creation time", 0x21, true, 987654321},
      {"word, no creation time", 0x10022, true, std::nullopt},
      {"word unknown", 0x2, false, 1111},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "w" + std::to_string(i++);
    const std::string f = Migrated(rel, "data of " + rel, c.primaryWord);
    const struct stat st = Lstat(f);
    // All bits set is how a caller says that it could not read the word.
    const uint32_t word = c.wordKnown ? wirrostat::GetExtendedAttributeValue(f.c_str()) : 0xFFFFFFFFu;
    const std::string t = Sec() + "/" + rel;
    // The null pointer is the caller's last look, which is left out here. The creation time behind
    // it is optional too, and null means that none was given.
    ASSERT_EQ(engine::ManageStubFileCreation(f, "PRI", Sec(), t, st, {}, word, nullptr,
                                             c.created ? &*c.created : nullptr),
              0);
    EXPECT_FALSE(Exists(f));
    const uint32_t stubWord = wirrostat::GetExtendedAttributeValue(t.c_str());
    if (c.wordKnown) {
      EXPECT_EQ(stubWord, c.primaryWord | kMigrated);
    } else {
      // With an unknown word there is nothing to compare the other bits with, so just the migrated
      // bit is required.
      EXPECT_NE(stubWord & kMigrated, 0u);
    }
    if (c.created) {
      uint64_t created = 0;
      ASSERT_FALSE(wirrostat::GetCreateTime(t, created));
      EXPECT_EQ(created, *c.created);
    }
    // The last write of the record is the one change of the 180-byte view.
    const auto written = Get(t, "trelmvol.lastwrite.yolvar.wirrostat");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 180u);
  }
}

TEST_F(Stubs, ExistingFoldersGetTheirRecordsAgain) {
  ASSERT_EQ(::mkdir((Pri() + "/d").c_str(), 0755), 0);
  ASSERT_TRUE(Set(Pri() + "/d", "yolvar.metadata2", Record(50)));
  // The folder is on the secondary beforehand with a mode and a record of its own. The record is
  // replaced by the primary's, but the mode stays.
  ASSERT_EQ(::mkdir((Sec() + "/d").c_str(), 0700), 0);
  ASSERT_TRUE(Set(Sec() + "/d", "yolvar.metadata2", Record(1)));
  const std::string f = Migrated("d/f", "abc");
  ASSERT_EQ(Manage(f, Sec() + "/d/f"), 0);
  EXPECT_EQ(Get(Sec() + "/d", "yolvar.metadata2"), Record(50));
  EXPECT_EQ(Lstat(Sec() + "/d").st_mode & 07777, 0700u);  // an existing folder keeps its mode
}

TEST_F(Stubs, FoldersWithAndWithoutTheirRecords) {
  ASSERT_EQ(::mkdir((Pri() + "/k").c_str(), 0711), 0);
  ASSERT_TRUE(Set(Pri() + "/k", "yolvar.metadata2", Record(70)));
  struct Case {
    const char* name;
    std::string target;
    bool skip;
    bool fails;
    bool copied;
  } cases[] = {
      {"copied", Sec() + "/k/f", false, false, true},
      {"skipped", Sec() + "/k/f", true, false, false},
      {"no primary counterpart", Sec() + "/none/f", false, true, false},
      {"outside the root", Sec() + "/../k/f", false, true, false},
  };
  // Each round first removes the secondary's folder, so a record found afterwards was copied by
  // that case. On the first round there is nothing to remove, and the failed `rmdir` is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::rmdir((Sec() + "/k").c_str());
    errs::error err = engine::CreateDirAndCopyRights(Pri() + "/", Sec() + "/", c.target, c.skip);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Error();
    // Skipping leaves out just the record: the folder is still made, with its counterpart's mode.
    if (!c.fails) EXPECT_EQ(Lstat(Sec() + "/k").st_mode & 07777, 0711u);
    EXPECT_EQ(Get(Sec() + "/k", "yolvar.metadata2") == Record(70), c.copied);
  }
  // This is where the target with ".." leads, one level above the secondary's mount point. The
  // refusal must come before a folder is made there.
  EXPECT_FALSE(Exists(box_.Path("/media/trelm/k")));
}

// Whatever stands at the target wins, even an empty file. The dangling link is the subtle case: a
// check that follows links would report the path as free.
TEST_F(Stubs, ExistingTargetIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"file", [](const std::string& t) { std::ofstream(t) << "user data"; }},
      {"empty file", [](const std::string& t) { std::ofstream(t) << ""; }},
      {"folder", [](const std::string& t) { ::mkdir(t.c_str(), 0755); }},
      {"dangling link", [](const std::string& t) { ASSERT_EQ(::symlink("/nowhere", t.c_str()), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "e" + std::to_string(n++);
    const std::string f = Migrated(rel, "primary bytes");
    const std::string t = Sec() + "/" + rel;
    c.make(t);
    // An unchanged inode and size afterwards show that the target was neither replaced nor cut.
    const struct stat before = Lstat(t);
    EXPECT_EQ(Manage(f, t), -1);
    const struct stat after = Lstat(t);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    if (S_ISREG(after.st_mode)) EXPECT_FALSE(Get(t, ".cbvsig"));
    EXPECT_EQ(ReadAll(f), "primary bytes");
  }
  // The first case also needs its text compared, since inode and size alone would not reveal bytes
  // overwritten in place.
  EXPECT_EQ(ReadAll(Sec() + "/e0"), "user data");
}

TEST_F(Stubs, PathsOutsideTheirVolumesAreRefused) {
  const std::string outside = box_.Root() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string f = Migrated("p", "primary bytes");
  const std::string stray = outside + "/q";
  std::ofstream(stray) << "not on the volume";
  struct Case {
    const char* name;
    std::string path, target;
  } cases[] = {
      {"target above the root", f, Sec() + "/../outside/p"},
      {"target elsewhere", f, outside + "/p"},
      {"target is the root", f, Sec()},
      {"file outside the primary", stray, Sec() + "/p"},
      {"file named through ..", Pri() + "/../../../outside/q", Sec() + "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each source path leads to a file that exists, the one with ".." included, so the refusals
    // below are about where a path leads and not about a missing file.
    const struct stat st = Lstat(c.path);
    EXPECT_EQ(engine::ManageStubFileCreation(c.path, "PRI", Sec(), c.target, st, {}, 0), -1);
    EXPECT_FALSE(Exists(outside + "/p"));
    EXPECT_FALSE(Exists(Sec() + "/p"));
    EXPECT_EQ(ReadAll(f), "primary bytes");
    EXPECT_EQ(ReadAll(stray), "not on the volume");
  }
}

TEST_F(Stubs, LinkedFolderOnSecondaryIsNotFollowed) {
  // A link to a folder of another volume, where everything else would work.
  const std::string outside = Pri() + "/elsewhere";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (Sec() + "/l").c_str()), 0);
  // Making this file also makes the folder l on the primary, so a missing counterpart cannot be
  // what causes the refusal.
  const std::string f = Migrated("l/f", "primary bytes");
  EXPECT_EQ(Manage(f, Sec() + "/l/f"), -1);
  EXPECT_FALSE(Exists(outside + "/f"));
  EXPECT_EQ(ReadAll(f), "primary bytes");
}

// The changes get harder to notice from row to row: a new size, then new times at the same size,
// then another file, then another file with equal size and times, and last a link to the original.
TEST_F(Stubs, PrimarySwappedOrChangedIsKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grown", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"rewritten, same size",
       [](const std::string& f) {
         // Opening for both reading and writing avoids truncation, so one byte is replaced in the
         // same file and the size stays 13.
         std::ofstream(f, std::ios::in | std::ios::out) << "P";
       }},
      {"swapped for another file",
       [](const std::string& f) {
         std::ofstream(f + ".new") << "primary bytes";
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"swapped for a file of the same size and times",
       [](const std::string& f) {
         struct stat st;
         ASSERT_EQ(::lstat(f.c_str(), &st), 0);
         std::ofstream(f + ".new") << "primary bytes";
         // With size, access time and modification time all equal, what is left to tell the files
         // apart is the inode and the change time.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f + ".new").c_str(), times, 0), 0);
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"swapped for a link",
       [](const std::string& f) {
         // The link leads to the original file, so a check that follows links would find the very
         // inode, size and times it expects.
         ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink((f + ".moved").c_str(), f.c_str()), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "c" + std::to_string(n++);
    const std::string f = Migrated(rel, "primary bytes");
    // The stat is taken before the change, so the engine receives a view that no longer holds, as
    // it would if the file changed during a migration.
    const struct stat st = Lstat(f);
    c.change(f);
    EXPECT_EQ(engine::ManageStubFileCreation(f, "PRI", Sec(), Sec() + "/" + rel, st, {}, 0x20), -1);
    EXPECT_FALSE(Exists(Sec() + "/" + rel));
    // Whatever is at the path now must stay, be it the changed file, its replacement or the link.
    EXPECT_TRUE(Exists(f));
  }
}

TEST_F(Stubs, ChangeAfterTheCallersLastLookIsKept) {
  const std::string f = Migrated("g", "primary bytes");
  const struct stat st = Lstat(f);
  struct stat seen = st;
  // One nanosecond is enough to count as a change. The remainder keeps the field in its valid
  // range: 999999999 becomes 0 and not 1000000000. `st` still matches the file, so the refusal
  // comes from `seen`.
  seen.st_ctim.tv_nsec = (seen.st_ctim.tv_nsec + 1) % 1000000000;  // the file changed since
  EXPECT_EQ(engine::ManageStubFileCreation(f, "PRI", Sec(), Sec() + "/g", st, {}, 0x20, &seen), -1);
  EXPECT_FALSE(Exists(Sec() + "/g"));
  EXPECT_EQ(ReadAll(f), "primary bytes");

  // The same call with a current last look succeeds, which shows that the difference in `seen` was
  // the reason for the refusal and that the failed try left nothing in the way.
  seen = Lstat(f);
  EXPECT_EQ(engine::ManageStubFileCreation(f, "PRI", Sec(), Sec() + "/g", st, {}, 0x20, &seen), 0);
  EXPECT_FALSE(Exists(f));
}

// A caller that holds the primary open passes its descriptor: the stub is
// made from that file with the times of the caller's last look, and the
// delete still requires the path to lead to it.
TEST_F(Stubs, CallersOpenPrimaryIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> afterOpen;
    int want;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, 0},
      {"path swapped for another file",
       [](const std::string& f) {
         // The descriptor still refers to the moved file, while the path now leads to a new one
         // with the same bytes.
         ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
         std::ofstream(f) << "primary bytes";
       },
       -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "o" + std::to_string(n++);
    const std::string f = Migrated(rel, "primary bytes");
    const auto sig = Get(f, ".cbvsig");
    const struct stat st = Lstat(f);
    const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    struct stat seen {};
    ASSERT_EQ(::fstat(fd, &seen), 0);
    // The file itself has another access time, so the stub's time shows which source was used. It
    // also shows that a different access time in the last look does not count as a change of the
    // file.
    seen.st_atim = {1234567890, 42};  // what the caller saw last; the stub takes it
    c.afterOpen(f);
    const std::string t = Sec() + "/" + rel;
    EXPECT_EQ(engine::ManageStubFileCreation(f, "PRI", Sec(), t, st, {}, 0x20, &seen, nullptr, fd), c.want);
    if (c.want == 0) {
      EXPECT_FALSE(Exists(f));
      const struct stat tst = Lstat(t);
      EXPECT_EQ(tst.st_atim.tv_sec, 1234567890);
      EXPECT_EQ(tst.st_atim.tv_nsec, 42);
      EXPECT_EQ(tst.st_mtim.tv_sec, 1500000000);
      EXPECT_EQ(Get(t, ".cbvsig"), sig);
    } else {
      EXPECT_FALSE(Exists(t)) << "a stub was left";
      EXPECT_EQ(ReadAll(f + ".moved"), "primary bytes");
      EXPECT_TRUE(Exists(f)) << "the file now at the path was deleted";
    }
    ::close(fd);
  }
}

TEST_F(Stubs, MirlJobKeepsThePrimary) {
  for (bool twoPass : {false, true}) {
    SCOPED_TRACE(twoPass);
    engine::Flags().two_pass_migration = twoPass;
    // Each round has its own folder, because a stub left by the first would make the second fail
    // on an existing target.
    const std::string dir = twoPass ? "m2" : "m1";
    ASSERT_EQ(::mkdir((Pri() + "/" + dir).c_str(), 0755), 0);
    ASSERT_TRUE(Set(Pri() + "/" + dir, "yolvar.metadata2", Record(60)));
    const std::string f = Migrated(dir + "/f", "primary bytes");
    engine::AdditionalInfo info;
    // A shadow volume is what turns the call into a Mirl job; the deleting half is tested further
    // down with this field alone.
    info.ShadowVolume = "SHADOW";
    info.Primary = "PRI";
    const std::string t = Sec() + "/" + dir + "/f";
    // Success here means that the stub was made, not that the primary is gone.
    ASSERT_EQ(Manage(f, t, info), 0);
    EXPECT_EQ(ReadAll(f), "primary bytes");
    EXPECT_EQ(Lstat(t).st_size, 13);
    EXPECT_TRUE(wirrostat::GetExtendedAttributeValue(t.c_str()) & kMigrated);
    // With two passes the stub has just its size and the migrated bit at this point. The
    // signature, the file's own attributes and the folder's record are left out.
    EXPECT_EQ(static_cast<bool>(Get(t, ".cbvsig")), !twoPass);
    EXPECT_EQ(static_cast<bool>(Get(t, "user.note")), !twoPass);
    EXPECT_EQ(Get(Sec() + "/" + dir, "yolvar.metadata2") == Record(60), !twoPass);
  }
}

TEST_F(Stubs, ReadOnlyPrimaryIsDeletedOnSecondTry) {
  const std::string f = Migrated("ro", "primary bytes", 0x1 | 0x20);
  int calls = 0;
  // The hook takes the place of the unlink. It fails the first call and hands the second to the
  // real one, so the test can look at the word at both moments.
  engine::SetPrimaryUnlinkForTest([&](const char* p) {
    if (++calls == 1) {
      // Refused while the read-only bit is set, as the file system does.
      EXPECT_TRUE(wirrostat::GetExtendedAttributeValue(p) & 0x1);
      errno = EPERM;
      return -1;
    }
    // The read-only bit has to be cleared between the two tries, or the second would be refused
    // like the first.
    EXPECT_FALSE(wirrostat::GetExtendedAttributeValue(p) & 0x1);
    return ::unlink(p);
  });
  ASSERT_EQ(Manage(f, Sec() + "/ro"), 0);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(Exists(f));
  EXPECT_TRUE(Exists(Sec() + "/ro"));
}

TEST_F(Stubs, UndeletablePrimaryStaysAndLosesItsStub) {
  const std::string f = Migrated("u", "primary bytes", 0x1 | 0x20);
  // Each try fails, so clearing the read-only bit does not help and the engine has to undo its
  // work.
  engine::SetPrimaryUnlinkForTest([](const char*) {
    errno = EBUSY;
    return -1;
  });
  ASSERT_EQ(Manage(f, Sec() + "/u"), -1);
  // The stub is taken away again, so a failed migration does not leave the file on both volumes.
  EXPECT_FALSE(Exists(Sec() + "/u"));
  EXPECT_EQ(ReadAll(f), "primary bytes");
  const uint32_t word = wirrostat::GetExtendedAttributeValue(f.c_str());
  EXPECT_FALSE(word & kPurge);
  EXPECT_FALSE(word & 0x1);  // the read-only bits stay cleared
  EXPECT_TRUE(Logged("Failed to delete file " + f + " from primary."));
}

TEST_F(Stubs, HalvesCreateThenDelete) {
  const std::string f = Migrated("h", "primary bytes");
  const struct stat st = Lstat(f);
  const uint32_t word = wirrostat::GetExtendedAttributeValue(f.c_str());
  const std::string t = Sec() + "/h";
  ASSERT_EQ(engine::ManageStubFileCreationOnly(f, "PRI", Sec(), t, st, {}, word), 0);
  EXPECT_TRUE(Exists(f));
  EXPECT_TRUE(wirrostat::GetExtendedAttributeValue(t.c_str()) & kMigrated);
  // The stat and the word from before the first half are still accepted, so making the stub must
  // not alter the primary in a way that looks like a change.
  ASSERT_EQ(engine::ManageStubFileDeletionOnly(f, "PRI", Sec(), t, st, {}, word), 0);
  EXPECT_FALSE(Exists(f));
  EXPECT_TRUE(Exists(t));

  // The deleting half removes the stub when the primary cannot go.
  const std::string g = Migrated("h2", "primary bytes");
  const struct stat gst = Lstat(g);
  const std::string u = Sec() + "/h2";
  // The word read from h fits here too, because both files were made with the default word 0x20.
  ASSERT_EQ(engine::ManageStubFileCreationOnly(g, "PRI", Sec(), u, gst, {}, word), 0);
  engine::SetPrimaryUnlinkForTest([](const char*) {
    errno = EBUSY;
    return -1;
  });
  EXPECT_EQ(engine::ManageStubFileDeletionOnly(g, "PRI", Sec(), u, gst, {}, word), -1);
  EXPECT_FALSE(Exists(u));
  EXPECT_TRUE(Exists(g));

  // A Mirl job's deleting half deletes nothing.
  engine::AdditionalInfo mirl;
  mirl.ShadowVolume = "SHADOW";
  // The failing hook is still in place, so a result of 0 shows that no unlink was tried.
  EXPECT_EQ(engine::ManageStubFileDeletionOnly(g, "PRI", Sec(), u, gst, mirl, word), 0);
  EXPECT_TRUE(Exists(g));
}

TEST_F(Stubs, FilesOfOneNewFolderStubbedAtOnce) {
  constexpr int kFiles = 8;
  std::vector<std::string> files;
  // The folders exist on the primary but not on the secondary, so the workers race to make n, n/a
  // and n/a/b there. One that finds a folder just made by another must carry on and not fail.
  for (int i = 0; i < kFiles; ++i) files.push_back(Migrated("n/a/b/f" + std::to_string(i), "bytes " + std::to_string(i)));
  std::vector<struct stat> stats;
  for (const auto& f : files) stats.push_back(Lstat(f));
  // 99 is neither success nor failure, so a worker that stored no result is noticed.
  std::vector<int> results(kFiles, 99);
  {
    // Leaving this block joins the threads, so the results are complete before they are read
    // below.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kFiles; ++i) {
      // The index is captured by value because the loop goes on changing it. Each worker writes
      // just its own element, so no lock is needed.
      workers.emplace_back([&, i] {
        results[i] = engine::ManageStubFileCreation(files[i], "PRI", Sec(), Sec() + "/n/a/b/f" + std::to_string(i),
                                                    stats[i], {}, 0x20);
      });
    }
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_FALSE(Exists(files[i]));
    EXPECT_EQ(Lstat(Sec() + "/n/a/b/f" + std::to_string(i)).st_size, stats[i].st_size);
  }
}

TEST_F(Stubs, CreateStubFileAloneLeavesNoStubOnFailure) {
  const std::string f = Migrated("s", "primary bytes");
  const struct stat st = Lstat(f);
  // The primary volume cannot be found: nothing is made.
  EXPECT_EQ(engine::createStubFile(f, "NOVOL", Sec(), Sec() + "/x/s", st, 0x20, false), -1);
  // The primary volume is looked up before any folder is made; otherwise x would be left behind.
  EXPECT_FALSE(Exists(Sec() + "/x"));
  // The volume may be given by its mount path as well as by its name, and the secondary root may
  // end in a slash.
  ASSERT_EQ(engine::createStubFile(f, Pri(), Sec() + "/", Sec() + "/s", st, 0x20, false), 0);
  EXPECT_EQ(Lstat(Sec() + "/s").st_size, 13);
  // This function makes just the stub; deleting the primary is left to its caller.
  EXPECT_TRUE(Exists(f));
}

}  // namespace
