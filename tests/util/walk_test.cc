// The drivers and their engine on a tier whose stubs and database rows come
// from the agent's own migration: what verify reports after each kind of
// damage, what the repairs leave (and that it recalls to the original
// bytes), the signature-only mode, where the directory walks start, rows of
// one name, names that cannot be paths, walks that cannot visit everything,
// the bounded hand-off to the pool, the primary-volume scan and the
// signature scan.
#include <sys/time.h>

#include <filesystem>
#include <thread>

#include "../gob/subprocess.h"
#include "engine/stub/stub.h"
#include "platform/wirrostat.h"
#include "tier_fixture.h"
#include "util/cli/cli.h"
#include "util/drivers/common.h"
#include "util/drivers/drivers.h"
#include "util/engine/engine.h"

namespace utiltest {
namespace {

using namespace std::chrono_literals;
using recalltest::Exists;
using recalltest::GetAttr;
namespace fs = std::filesystem;

// An ASSERT in a helper returns from the helper alone, so a failed write is recorded while the
// calling test goes on. Flag 0 creates the attribute or replaces it, and the l-variant acts on a
// link itself and not on its target.
void SetAttr(const std::string& path, const char* name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

// What tells a repair in place from a rebuilt file: a new inode means that the stub was replaced,
// an equal one that only its attributes or nothing changed. The times are kept to the nanosecond
// so that a restore that drops the fraction shows.
struct Facts {
  ino_t ino = 0;
  timespec mtime{};
  bool regular = false;
};
// Uses lstat, so for a link regular is false even if the link leads to a good stub. A missing path
// fails the test but still returns a value, with zeros and regular false, so callers need no check
// of their own.
Facts FactsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim, S_ISREG(st.st_mode)};
}

class WalkTest : public TierTest {
 protected:
  // The bytes are random over the whole range, zeros included, so content must be handled by
  // length and not as C strings.
  std::string Data(size_t size) {
    std::string d(size, '\0');
    for (char& c : d) c = static_cast<char>(rng_());
    return d;
  }
  // A file row of the database as SQL values, with the attributes of the row
  // `like` (test data).
  std::string RowLike(const std::string& like, const std::string& id, const std::string& name,
                      const std::string& parent, int isfile, const std::string& time) {
    // Borrows the attributes of a real row, so the new row is well formed and a test can put the
    // fault in just one other place, such as the name or the time.
    auto rows = db_->Server().Query("SELECT metadata FROM QuarnCore.core_metadata_journal WHERE fileid = " +
                                    testfix::SqlText(like));
    // A wrong id fails the test here without stopping it; the "{}" in the return below keeps
    // rows[0] from being read when the result is empty.
    EXPECT_EQ(rows.size(), 1u);
    // The name goes in raw, while the id, metadata, parent and time are quoted by SqlText. Callers
    // therefore pass a finished SQL literal such as "'a'", which lets a test use escapes inside
    // the name. The order of the values must match the column list in Insert.
    return "(" + testfix::SqlText(id) + "," + name + "," + testfix::SqlText(rows.empty() ? "{}" : rows[0][0]) + "," +
           std::to_string(isfile) + "," + testfix::SqlText(parent) + ",'1'," + testfix::SqlText(time) + ")";
  }
  // Takes one or more bracketed tuples joined by commas, so a test can add many rows in one
  // statement. Exec gives back the error text, and an empty string means success.
  void Insert(const std::string& values) {
    ASSERT_EQ(db_->Server().Exec("INSERT INTO QuarnCore.core_metadata_journal (fileid, name, metadata, isfile, "
                                 "parentid, SOURCE, time) VALUES " +
                                 values),
              "");
  }
  std::string FileId(const std::string& rel) {
    auto [id, err] = engine::GetFileID(Sec(rel));
    EXPECT_FALSE(err);
    return id;
  }
};

// Runs the verify and the repair driver in both modes over undamaged stubs. A count of zero alone
// would not show a needless rewrite, so the inodes are compared as well.
TEST_F(WalkTest, AnIntactTierVerifiesCleanAndIsLeftAlone) {
  MigrateTree({{"top.txt", Data(3000)}, {"d/b.bin", Data(10)}, {"d/e/c.dat", Data(5000)}, {"f/g.txt", Data(1)}});
  for (bool check : {false, true}) {
    SCOPED_TRACE(check);
    // The affected count and the report are shared by the whole process, so each run needs a fresh
    // start before its numbers can be checked.
    Fresh();
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, check), 0) << UtilLog();
    EXPECT_EQ(quarnutil::affectedCount().load(), 0u) << UtilLog();
    EXPECT_TRUE(Report().empty());
  }
  const std::vector<std::string> stubs = {"top.txt", "d/b.bin", "d/e/c.dat", "f/g.txt"};
  std::vector<Facts> before;
  for (const auto& s : stubs) before.push_back(FactsOf(Sec(s)));
  for (bool check : {false, true}) {
    Fresh();
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::GenerateQuarnSecondary(c, check), 0);
    EXPECT_EQ(quarnutil::affectedCount().load(), 0u) << UtilLog();
  }
  for (size_t i = 0; i < stubs.size(); ++i) EXPECT_EQ(FactsOf(Sec(stubs[i])).ino, before[i].ino) << stubs[i];
  EXPECT_NE(UtilLog().find("Verifying stub file " + Sec("d/e/c.dat")), std::string::npos);
}

// One kind of damage per folder, since the report names folders and not files: each kind then
// shows as its own entry. The order is damage, verify without and with lost files, save the
// report, repair from it, verify again and recall.
TEST_F(WalkTest, BrokenStubsAreReportedRepairedAndRecallToTheirBytes) {
  std::map<std::string, std::string> files = {
      {"sig/a", Data(2500)},  {"byte21/a", Data(700)}, {"ignored/a", Data(1024)}, {"deleted/a", Data(5)},
      {"link/a", Data(3000)}, {"extra/a", Data(1)},    {"ok/a", Data(4096)},      {"ok/b", Data(33)},
      {"dangling/a", Data(77)},
  };
  MigrateTree(files);
  std::map<std::string, Facts> before;
  std::map<std::string, std::string> sigs;
  // Taken before any damage, so the repaired stubs can be held against the state that the
  // migration left.
  for (const auto& [rel, data] : files) {
    before[rel] = FactsOf(Sec(rel));
    sigs[rel] = GetAttr(Sec(rel), ".cbvsig").value_or("");
  }
  // Exclusive-or with a nonzero value is certain to change each listed byte and keeps the length.
  // The minimum of 68 covers index 67, the highest one used below.
  auto flip = [&](const std::string& rel, std::vector<size_t> bytes) {
    std::string m = GetAttr(Sec(rel), "yolvar.metadata2").value_or("");
    ASSERT_GE(m.size(), 68u);
    for (size_t b : bytes) m[b] = static_cast<char>(m[b] ^ 0x5a);
    SetAttr(Sec(rel), "yolvar.metadata2", m);
  };
  ASSERT_EQ(::lremovexattr(Sec("sig/a").c_str(), ".cbvsig"), 0);
  // Byte 21 comes right after the ignored bytes 18 to 20, so this pair of cases pins the upper
  // edge of that range: a change at 21 is reported, changes at 18, 19 and 20 are not.
  flip("byte21/a", {21});
  // Changes in all of these positions together must still count as a match. The folder is missing
  // from both expected reports, and the inode check after the repair shows that the stub was not
  // rebuilt.
  flip("ignored/a", {18, 19, 20, 31, 32, 33, 64, 65, 66, 67});
  ASSERT_EQ(::unlink(Sec("deleted/a").c_str()), 0);
  ASSERT_EQ(::unlink(Sec("link/a").c_str()), 0);
  ASSERT_EQ(::symlink(Sec("ok/a").c_str(), Sec("link/a").c_str()), 0);  // a link to a good stub is no stub
  // The attributes that the database knows stay as they were, so this stub differs only by having
  // one more. That is why the log must not hold a mismatch line for user.extra.
  SetAttr(Sec("extra/a"), "user.extra", "x");
  // A link to a place outside the volume that does not exist: no stub, and
  // nothing is ever made through it.
  const std::string target = box_.Root() + "/outside-target";
  ASSERT_EQ(::unlink(Sec("dangling/a").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), Sec("dangling/a").c_str()), 0);

  // Builds the expected report: folder id to the folder's path on the secondary, with a slash at
  // the end.
  auto folders = [&](std::vector<std::string> rels) {
    std::map<std::string, std::string> out;
    for (const auto& r : rels) out[FolderId(r)] = Sec(r) + "/";
    return out;
  };
  {
    SCOPED_TRACE("verify without RestoreLostFiles");
    quarnutil::Config c = MakeConfig(false);
    // Finding damage is not a failure of the run: the status stays 0 and the damage shows in the
    // report and the count.
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, false), 0) << UtilLog();
    // The deleted stub is not reported here, because a row without a file counts only when
    // RestoreLostFiles is on. The next block adds just that folder, which takes the count from 5
    // to 6.
    EXPECT_EQ(Report(), folders({"sig", "byte21", "link", "extra", "dangling"}));
    EXPECT_EQ(quarnutil::affectedCount().load(), 5u);
  }
  const std::string log = UtilLog();
  EXPECT_NE(log.find("Metadata Mismacth on  yolvar.metadata2"), std::string::npos);
  EXPECT_EQ(log.find("Metadata Mismacth on  user.extra"), std::string::npos) << "the attributes differ in count only";
  Fresh();
  {
    SCOPED_TRACE("verify with RestoreLostFiles");
    quarnutil::Config c = MakeConfig(true);
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, false), 0);
    EXPECT_EQ(Report(), folders({"sig", "byte21", "link", "extra", "deleted", "dangling"}));
    EXPECT_EQ(quarnutil::affectedCount().load(), 6u);
    EXPECT_NE(UtilLog().find("File not found.  " + Sec("deleted/a")), std::string::npos);
  }
  const std::string report = box_.Path("/var/opt/halvern/log/quarnagent/verify-test.log");
  // The repair reads its folders from a file, so the report has to be written out before Fresh
  // starts the next run.
  ASSERT_FALSE(db::FileDB().Save(report));

  Fresh();
  {
    quarnutil::Config c = MakeConfig(true);
    // The walk is limited to the six reported folders. Each holds one damaged stub, so the count
    // must come to 6 again.
    EXPECT_EQ(quarnutil::RestoreFiles(c, report, false), 0) << UtilLog();
  }
  EXPECT_EQ(quarnutil::affectedCount().load(), 6u) << UtilLog();
  EXPECT_FALSE(Exists(target)) << "nothing is made through a link";
  for (const std::string rel : {"sig/a", "byte21/a", "deleted/a", "link/a", "extra/a", "dangling/a"}) {
    SCOPED_TRACE(rel);
    const Facts now = FactsOf(Sec(rel));
    EXPECT_TRUE(now.regular);
    EXPECT_EQ(GetAttr(Sec(rel), ".cbvsig"), sigs[rel]);
    EXPECT_FALSE(GetAttr(Sec(rel), "user.extra"));
    EXPECT_NE(wirrostat::GetExtendedAttributeValue(Sec(rel).c_str()) & wirrostat::kMigrated, 0u);
    EXPECT_EQ(fs::file_size(Sec(rel)), files[rel].size());
    // The three paths left out were unlinked, so there was no file from which a time could be
    // taken over. The other three were damaged in place, and their rebuilt stubs must carry the
    // old time to the nanosecond.
    if (before[rel].regular && rel != "deleted/a" && rel != "link/a" && rel != "dangling/a") {
      EXPECT_EQ(now.mtime.tv_sec, before[rel].mtime.tv_sec);
      EXPECT_EQ(now.mtime.tv_nsec, before[rel].mtime.tv_nsec);
    }
  }
  EXPECT_EQ(FactsOf(Sec("ignored/a")).ino, before["ignored/a"].ino);
  EXPECT_EQ(FactsOf(Sec("ok/a")).ino, before["ok/a"].ino) << "the link's target is not touched";
  // Names with ".quarnutil-" must not be left behind by the repair, in any folder of the
  // secondary.
  for (const auto& e : fs::recursive_directory_iterator(Sec(""))) {
    EXPECT_EQ(e.path().filename().string().find(".quarnutil-"), std::string::npos) << e.path();
  }

  Fresh();
  {
    quarnutil::Config c = MakeConfig(true);
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, false), 0);
    EXPECT_EQ(quarnutil::affectedCount().load(), 0u) << UtilLog();
  }
  // Every file is recalled, the undamaged ones too. Correct attributes alone would not prove that
  // a rebuilt stub still leads to its data; equal hashes of the recalled bytes do.
  for (const auto& [rel, data] : files) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(engine::RecallFile(Prim(rel), Sec(rel), kRun, prim_.mount_point()), "");
    EXPECT_EQ(recalltest::Sha256(recalltest::ReadAll(Prim(rel)).value_or("")), recalltest::Sha256(data));
  }
}

// Four stubs, each in its own folder: one intact, one without a signature, one with a wrong
// signature and a lost user attribute, and one damaged only outside the signature. Only the second
// and third may be reported or repaired.
TEST_F(WalkTest, SignatureOnlyModeJudgesAndRepairsTheSignatureAlone) {
  // A user attribute that travels with the file.
  std::map<std::string, std::string> files = {
      {"same/a", Data(100)}, {"gone/a", Data(200)}, {"changed/a", Data(300)}, {"meta/a", Data(400)}};
  for (const auto& [rel, data] : files) {
    const std::string dir = Prim(rel.substr(0, rel.find('/')));
    ::mkdir(dir.c_str(), 0755);
    // MigrateTree is not used here, because user.note has to be set after a file is written and
    // before it is migrated. The steps are therefore done by hand, folders first.
    auto [err, failed] = engine::UploadDirMetadata(kRun, 1, dir, prim_.mount_point(), false);
    ASSERT_FALSE(err);
  }
  for (const auto& [rel, data] : files) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the attribute is set and the migration reads it.
    std::ofstream(Prim(rel)) << data;
    SetAttr(Prim(rel), "user.note", "kept " + rel);
    engine::Flags().chunksize = 1;
    const std::string stub = MigrateWritten(rel);
    ASSERT_TRUE(Exists(stub));
  }
  // Runs once all four files are migrated, and before the damage, so the rows hold the good
  // attributes that the repair has to bring back.
  FillDatabase();
  const std::string sig = GetAttr(Sec("changed/a"), ".cbvsig").value_or("");
  ASSERT_EQ(::lremovexattr(Sec("gone/a").c_str(), ".cbvsig"), 0);
  std::string bad = sig;
  // One flipped bit keeps the length, so the fault can be found only by comparing the signature's
  // content and not its presence or size.
  bad[140] = static_cast<char>(bad[140] ^ 1);
  SetAttr(Sec("changed/a"), ".cbvsig", bad);
  ASSERT_EQ(::lremovexattr(Sec("changed/a").c_str(), "user.note"), 0);
  std::string meta = GetAttr(Sec("meta/a"), "yolvar.metadata2").value_or("");
  // This damage must stay unseen in signature-only mode. The changed value is kept in meta so that
  // the test can later check that the repair did not touch it.
  meta[100] = static_cast<char>(meta[100] ^ 1);
  SetAttr(Sec("meta/a"), "yolvar.metadata2", meta);

  {
    quarnutil::Config c = MakeConfig(false);
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, true), 0);
  }
  std::map<std::string, std::string> want = {{FolderId("gone"), Sec("gone") + "/"},
                                             {FolderId("changed"), Sec("changed") + "/"}};
  EXPECT_EQ(Report(), want);
  EXPECT_EQ(quarnutil::affectedCount().load(), 2u);

  // Taken after the damage and before the repair, so that any difference found later was made by
  // the repair alone.
  std::map<std::string, Facts> before;
  for (const auto& [rel, data] : files) before[rel] = FactsOf(Sec(rel));
  Fresh();
  {
    quarnutil::Config c = MakeConfig(false);
    // Repairs straight from its own walk, without a saved report. For a stub with a bad signature
    // it also sets attributes that are missing, which is how user.note returns, but it skips those
    // that exist even if their values differ.
    EXPECT_EQ(quarnutil::GenerateQuarnSecondary(c, true), 0);
  }
  EXPECT_EQ(quarnutil::affectedCount().load(), 2u) << UtilLog();
  for (const auto& [rel, data] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(FactsOf(Sec(rel)).ino, before[rel].ino) << "only attributes are set";
    EXPECT_EQ(FactsOf(Sec(rel)).mtime.tv_sec, before[rel].mtime.tv_sec);
    EXPECT_EQ(FactsOf(Sec(rel)).mtime.tv_nsec, before[rel].mtime.tv_nsec);
    EXPECT_EQ(GetAttr(Sec(rel), "user.note"), "kept " + rel);
  }
  EXPECT_EQ(GetAttr(Sec("changed/a"), ".cbvsig"), sig);
  EXPECT_TRUE(GetAttr(Sec("gone/a"), ".cbvsig"));
  EXPECT_EQ(GetAttr(Sec("meta/a"), "yolvar.metadata2"), meta) << "signature-only mode leaves other attributes";
  const std::string log = UtilLog();
  // The three log lines show the three outcomes for one stub: the signature replaced, a missing
  // attribute set, and an existing one left alone.
  EXPECT_NE(log.find("Set .cbvsig attribute for file " + Sec("changed/a")), std::string::npos);
  EXPECT_NE(log.find("Set user.note attribute for file " + Sec("changed/a")), std::string::npos);
  EXPECT_NE(log.find("Attribute yolvar.metadata2 already exists for file " + Sec("changed/a") + ". Skipping"),
            std::string::npos);

  Fresh();
  quarnutil::Config c = MakeConfig(false);
  // The metadata of meta/a is still damaged at this point, yet the count is 0, because this mode
  // compares the signature only.
  EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, true), 0);
  EXPECT_EQ(quarnutil::affectedCount().load(), 0u);
}

// All four stubs are removed once, and the runs then bring them back part by part, so each run's
// count shows how far its walk reached: d gives 2 (d/a and d/e/b), and the root gives the
// remaining 2 (top and f/c).
TEST_F(WalkTest, DirectoryWalksStartAtTheirFolderAndOnlyBelowTheVolume) {
  MigrateTree({{"top", Data(10)}, {"d/a", Data(20)}, {"d/e/b", Data(30)}, {"f/c", Data(40)}});
  for (const std::string rel : {"top", "d/a", "d/e/b", "f/c"}) ASSERT_EQ(::unlink(Sec(rel).c_str()), 0);
  {
    quarnutil::Config c = MakeConfig();
    // The folder is given by its primary path, while the stubs are made below the matching folder
    // of the secondary. The slash at the end must make no difference.
    EXPECT_EQ(quarnutil::GenerateQuarnSecondaryDirectory(c, Prim("d") + "/", false), 0) << UtilLog();
    EXPECT_EQ(quarnutil::affectedCount().load(), 2u);
  }
  EXPECT_TRUE(Exists(Sec("d/a")));
  EXPECT_TRUE(Exists(Sec("d/e/b")));
  EXPECT_FALSE(Exists(Sec("f/c")));
  Fresh();
  {
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::VerifyQuarnSecondaryDirectory(c, Prim(""), false), 0);
    // Folder d was repaired above, so only the root and f still have lost stubs. The root is
    // reported under its own id, with a slash at the end like other folders.
    EXPECT_EQ(Report(), (std::map<std::string, std::string>{{FolderId(""), Sec("") + "/"},
                                                            {FolderId("f"), Sec("f") + "/"}}));
  }
  Fresh();
  {
    // From the volume's own mount path: the root folder's id from its signature.
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::GenerateQuarnSecondaryDirectory(c, Prim(""), false), 0);
    EXPECT_EQ(quarnutil::affectedCount().load(), 2u);
  }
  EXPECT_TRUE(Exists(Sec("top")));
  EXPECT_TRUE(Exists(Sec("f/c")));

  // A folder beside the volume whose name begins with the mount path.
  ASSERT_EQ(::mkdir((Prim("") + "X").c_str(), 0755), 0);
  // Each path defeats a simpler test. The first begins with the mount path as text, the second
  // does so too but leaves the volume through "..", and the third has nothing in common with it.
  // All three must end with status 1.
  for (const std::string dir : {Prim("") + "X", Prim("") + "/../PRIMX", std::string("/tmp")}) {
    SCOPED_TRACE(dir);
    Fresh();
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::VerifyQuarnSecondaryDirectory(c, dir, false), 1);
    EXPECT_NE(UtilLog().find("The directory " + dir + " is not the mount path of the volume PRIM"),
              std::string::npos);
  }
}

TEST_F(WalkTest, SignatureOnlyRepairOfADirectoryKeepsTheStubsAndTheirTimes) {
  MigrateTree({{"d/a", Data(100)}, {"d/e/b", Data(200)}, {"f/c", Data(300)}});
  const std::string sig_a = GetAttr(Sec("d/a"), ".cbvsig").value_or("");
  // f/c loses its signature as well and serves as the control: it must still lack one after a
  // repair that is limited to d.
  for (const std::string rel : {"d/a", "d/e/b", "f/c"}) ASSERT_EQ(::lremovexattr(Sec(rel).c_str(), ".cbvsig"), 0);
  const Facts a = FactsOf(Sec("d/a")), b = FactsOf(Sec("d/e/b"));
  quarnutil::Config c = MakeConfig(false);
  EXPECT_EQ(quarnutil::GenerateQuarnSecondaryDirectory(c, Prim("d"), true), 0) << UtilLog();
  EXPECT_EQ(quarnutil::affectedCount().load(), 2u);
  EXPECT_EQ(GetAttr(Sec("d/a"), ".cbvsig"), sig_a);
  EXPECT_TRUE(GetAttr(Sec("d/e/b"), ".cbvsig"));
  EXPECT_FALSE(GetAttr(Sec("f/c"), ".cbvsig")) << "outside the directory";
  // The signatures are set on the existing files: the same inode shows that no stub was rebuilt,
  // and the same time that none was written to.
  for (const auto& [rel, before] : {std::pair{"d/a", a}, std::pair{"d/e/b", b}}) {
    SCOPED_TRACE(rel);
    const Facts now = FactsOf(Sec(rel));
    EXPECT_EQ(now.ino, before.ino);
    EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec);
  }
}

TEST_F(WalkTest, AReportFolderOffTheVolumeIsLeftOutAndTheRunSaysSo) {
  MigrateTree({{"d/a", Data(100)}, {"f/b", Data(10)}});
  ASSERT_EQ(::unlink(Sec("d/a").c_str()), 0);
  ASSERT_EQ(::unlink(Sec("f/b").c_str()), 0);
  // A report whose paths were edited: the id of f under a path beside the
  // volume (its name begins with the mount path) and one that climbs out.
  const std::string outside = Sec("") + "X";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  db::FileDb edited;
  // The one good entry. It must still be repaired although the two others are refused, so a bad
  // entry is left out without ending the run, and the status 1 tells that something was skipped.
  edited.Add(FolderId("d"), Sec("d") + "/");
  // The id is real and has a lost stub, b, so a repair that trusted the path would make b in the
  // outside folder. One that fell back to the volume's root would make it there, which the check
  // for Sec("b") would show.
  edited.Add(FolderId("f"), outside + "/");
  edited.Add("climbs", Sec("d") + "/../../../etc");
  const std::string report = box_.Path("/var/opt/halvern/log/quarnagent/edited.log");
  ASSERT_FALSE(edited.Save(report));
  quarnutil::Config c = MakeConfig(true);
  EXPECT_EQ(quarnutil::RestoreFiles(c, report, false), 1) << UtilLog();
  EXPECT_TRUE(Exists(Sec("d/a")));
  EXPECT_FALSE(Exists(Sec("f/b")));
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is made beside the volume";
  EXPECT_FALSE(Exists(Sec("b"))) << "nor at the volume's root";
  EXPECT_EQ(quarnutil::affectedCount().load(), 1u);
  const std::string log = UtilLog();
  EXPECT_NE(log.find("The folder " + outside + "/ of the report is not on the volume mounted at " + Sec("") +
                     "; left out"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("The folder " + Sec("d") + "/../../../etc of the report is not on the volume"),
            std::string::npos);
}

// The real row for d/a has a time between the two added ones, 2020 and 2030, so it is first the
// newest and then no longer so.
TEST_F(WalkTest, AFolderWithRowsOfOneNameTakesTheNewest) {
  MigrateTree({{"d/a", Data(100)}, {"d/b", Data(200)}});
  const std::string a = FileId("d/a"), b = FileId("d/b"), d = FolderId("d");
  // An older row named "a" that holds b's attributes: left out.
  Insert(RowLike(b, "older-a", "'a'", d, 1, "2020-01-01 00:00:00"));
  {
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, false), 0);
    EXPECT_EQ(quarnutil::affectedCount().load(), 0u) << UtilLog();
  }
  EXPECT_NE(UtilLog().find("Folder " + Sec("d") + " holds 2 rows named \"a\"; taking the newest, " + a),
            std::string::npos)
      << UtilLog();
  // A newer one: it is the row the stub is held against.
  Insert(RowLike(b, "newer-a", "'a'", d, 1, "2030-01-01 00:00:00"));
  Fresh();
  quarnutil::Config c = MakeConfig();
  EXPECT_EQ(quarnutil::VerifyQuarnSecondary(c, false), 0);
  EXPECT_EQ(quarnutil::affectedCount().load(), 1u);
  EXPECT_NE(UtilLog().find("row " + a + " is left out for the newest, newer-a"), std::string::npos);
}

TEST_F(WalkTest, NamesThatCannotBePathsAndFoldersThatCannotBeReadMakeTheWalkFail) {
  MigrateTree({{"d/a", Data(100)}, {"f/b", Data(10)}});
  const std::string a = FileId("d/a"), root = FolderId(""), f = FolderId("f");
  // Rows that would lead elsewhere if they were paths, as files and folders.
  std::string rows;
  int n = 0;
  // Six names, each inserted as a file and as a folder, give the 12 rows that the last log line
  // counts. The doubled backslash leaves \0 for the SQL literal to interpret, which works because
  // RowLike passes names on unquoted.
  for (const std::string name : {"'..'", "'.'", "''", "'x/y'", "'..\\0z'", "'/etc'"}) {
    for (int kind : {1, 0}) {
      // The attributes are those of a good row, so the name is the only reason to refuse it.
      rows += std::string(n ? "," : "") + RowLike(a, "bad-" + std::to_string(n), name, root, kind, "2025-01-01");
      ++n;
    }
  }
  Insert(rows);
  // A row whose attributes are not JSON: the folder's page fails.
  ASSERT_EQ(db_->Server().Exec("INSERT INTO QuarnCore.core_metadata_journal (fileid, name, metadata, isfile, "
                               "parentid, SOURCE) VALUES ('broken', 'z', '{not json', 1, " +
                               testfix::SqlText(f) + ", '1')"),
            "");
  // The folder d on the CBV is a link to a folder outside the volume.
  const std::string outside = box_.Root() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  // The real folder is moved aside and kept, so its stub stays in both listings and a link can
  // take the name d.
  ASSERT_EQ(::rename(Sec("d").c_str(), Sec("d.moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), Sec("d").c_str()), 0);
  // Directory iteration has no fixed order, so the names are sorted before two listings are
  // compared. The iterator does not enter linked directories, which is why the outside folder is
  // checked on its own.
  const auto listing = [&](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Both listings are taken after the setup is complete, so any difference comes from the repair.
  const auto sec_before = listing(Sec(""));
  const auto media_before = listing(box_.Root() + "/media");

  // With lost files restored, the walk would make a file for each row that has none, so a bad name
  // or the linked folder would leave a trace if it were followed.
  quarnutil::Config c = MakeConfig(/*restoreLost=*/true);
  EXPECT_EQ(quarnutil::GenerateQuarnSecondary(c, false), 1);
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is made through the link";
  EXPECT_EQ(listing(box_.Root() + "/media"), media_before);
  EXPECT_EQ(listing(Sec("")), sec_before);
  const std::string log = UtilLog();
  EXPECT_NE(log.find("is named \"..\", which cannot name a file or folder; left out"), std::string::npos) << log;
  EXPECT_NE(log.find("is named \"x/y\""), std::string::npos);
  EXPECT_NE(log.find(Sec("d") + " is not a folder of the volume (a link or a file)"), std::string::npos);
  EXPECT_NE(log.find("invalid character"), std::string::npos) << "the failing page is logged";
  // The two folders are d, which is a link, and f, whose page holds the broken row. The 12 rows
  // are the six names in two kinds.
  EXPECT_NE(log.find("The walk is incomplete: 2 folder(s) could not be examined or read whole, 12 row(s) were left "
                     "out"),
            std::string::npos)
      << log;
}

// Needs no tier, as only the option values are worked out. Zero stands for the default, 20 workers
// or a load of 30; other values pass unchanged, including 1000 workers. Only the exact text "yes"
// turns restoring on, so "Yes", "YES" and "yes " all give false.
TEST(DriverOptions, DefaultsAndTheExactYes) {
  const struct {
    int64_t workers;
    double loadAvg;
    std::string restore;
    int wantWorkers;
    double wantLoadAvg;
    bool wantRestore;
  } cases[] = {
      {0, 0, "yes", 20, 30, true},  {7, 2.5, "Yes", 7, 2.5, false}, {1, 0, "YES", 1, 30, false},
      {0, 31, "yes ", 20, 31, false}, {0, 0, "", 20, 30, false},     {1000, 0, "no", 1000, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restore);
    quarnutil::Config config;
    config.Options.Workers = c.workers;
    config.Options.LoadAvg = c.loadAvg;
    config.Options.RestoreLostFiles = c.restore;
    config.Options.Sleep = 3;
    const auto r = quarnutil::driverdetail::Defaults(config);
    EXPECT_EQ(r.workers, c.wantWorkers);
    EXPECT_EQ(r.loadAvg, c.wantLoadAvg);
    EXPECT_EQ(r.restoreLostFiles, c.wantRestore);
    EXPECT_EQ(r.pauseMs, 3);
  }
}

TEST_F(WalkTest, DriversThatCannotStartSayWhyAndEndWith1) {
  MigrateTree({{"d/a", Data(10)}});
  const std::string empty_report = box_.Path("/var/opt/halvern/log/quarnagent/empty.log");
  ASSERT_FALSE(db::FileDb().Save(empty_report));
  // Serves two purposes: some cases remove this file to make the lookup of the secondary fail, and
  // the last case passes it as a report that cannot be loaded.
  const std::string marker = Prim("._YOLVAR/.vol.quarn");
  const struct {
    const char* name;
    // Puts the fault in, either in the config it is given or on the tier itself.
    std::function<void(quarnutil::Config&)> change;
    std::function<int(quarnutil::Config&)> run;
    int status;
    std::string logged;
    // Tells how far the driver got. A bad volume, marker, password or report must be found before
    // the database is opened, while the FDN is checked only after that.
    bool dbOpened;
  } cases[] = {
      {"volume not mounted", [](quarnutil::Config& c) { c.VolumeName = "NOPE"; },
       [](quarnutil::Config& c) { return quarnutil::VerifyQuarnSecondary(c, false); }, 1,
       "Failed to fetch the Mount Path for the Volume: NOPE", false},
      {"volume not mounted, primary scan", [](quarnutil::Config& c) { c.VolumeName = "NOPE"; },
       [](quarnutil::Config& c) { return quarnutil::VerifyPrimaryVol(c); }, 1,
       "Failed to fetch the Mount Path for the Volume: NOPE", false},
      {"no tier marker", [&](quarnutil::Config&) { ASSERT_EQ(::unlink(marker.c_str()), 0); },
       [](quarnutil::Config& c) { return quarnutil::GenerateQuarnSecondary(c, false); }, 1,
       "Failed to fetch the Secondary volume Mount Path for the Volume: PRIM", false},
      {"no tier marker, signature scan", [&](quarnutil::Config&) { ASSERT_EQ(::unlink(marker.c_str()), 0); },
       [](quarnutil::Config& c) { return quarnutil::FileWalkAttrib(c, ""); }, 1,
       "Failed to fetch the Secondary volume Mount Path for the Volume: PRIM", false},
      {"password not ours", [](quarnutil::Config& c) { c.Database.Password = "not-encrypted"; },
       [](quarnutil::Config& c) { return quarnutil::GenerateQuarnSecondary(c, false); }, 1,
       "Failed to decrypt Database password. ", false},
      {"verify without FDN", [](quarnutil::Config& c) { c.FDN.clear(); },
       [](quarnutil::Config& c) { return quarnutil::VerifyQuarnSecondary(c, false); }, 1, "FDN is empty,exiting..",
       true},
      {"signature scan without FDN", [](quarnutil::Config& c) { c.FDN.clear(); },
       [](quarnutil::Config& c) { return quarnutil::FileWalkAttrib(c, ""); }, 1, "FDN is empty,exiting..", true},
      {"an unknown FDN", [](quarnutil::Config& c) { c.FDN = "nobody"; },
       [](quarnutil::Config& c) { return quarnutil::VerifyQuarnSecondary(c, false); }, 1,
       "Error while getting agent id", true},
      {"recover without FDN needs none", [](quarnutil::Config& c) { c.FDN.clear(); },
       [](quarnutil::Config& c) { return quarnutil::GenerateQuarnSecondary(c, false); }, 0, "Volume ID is ", true},
      {"an empty report", [](quarnutil::Config&) {},
       [&](quarnutil::Config& c) { return quarnutil::RestoreFiles(c, empty_report, false); }, 0,
       "Metadata log is empty.", false},
      {"a report that is not one", [](quarnutil::Config&) {},
       [&](quarnutil::Config& c) { return quarnutil::RestoreFiles(c, marker, false); }, 1,
       "Failed to load metadata log file: ", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fresh();
    // Puts back the marker that an earlier case removed; without it the later cases would stop at
    // the mount path and not reach the fault they test.
    if (!Exists(marker)) std::ofstream(marker) << "PRIM SEC\n";
    quarnutil::Config c = MakeConfig();
    k.change(c);
    // Only the text logged after this point is searched, so a message from an earlier case cannot
    // satisfy this one.
    const size_t before = UtilLog().size();
    EXPECT_EQ(k.run(c), k.status);
    const std::string added = UtilLog().substr(before);
    EXPECT_NE(added.find(k.logged), std::string::npos) << added;
    // Checks both directions: the line must be there if the case expects an open database and must
    // be absent if it does not.
    EXPECT_EQ(added.find("Setting the db timeout") != std::string::npos, k.dbOpened) << added;
  }
}

TEST_F(WalkTest, AWorkerValueOutOfRangeIsRefusedBeforeAnythingElse) {
  // Two negative values and the first one above the limit, 1001. Zero is not among them, since it
  // selects the default.
  for (int64_t workers : {int64_t{-1}, int64_t{-20}, quarnutil::kMaxWorkers + 1}) {
    SCOPED_TRACE(workers);
    quarnutil::Config c = MakeConfig();
    c.Options.Workers = workers;
    const std::string before = UtilLog();
    const std::string dir = Prim("");
    // This report is never written, and the refusal must still be about the worker value, which
    // shows that the option is checked before the report is read.
    const std::string report = box_.Path("/var/opt/halvern/log/quarnagent/none.log");
    // The six drivers run one after another while the list is built, before the loop body starts,
    // so the log text examined below comes from all of them together.
    for (int r : {quarnutil::VerifyQuarnSecondary(c, false), quarnutil::GenerateQuarnSecondary(c, false),
                  quarnutil::VerifyQuarnSecondaryDirectory(c, dir, false),
                  quarnutil::GenerateQuarnSecondaryDirectory(c, dir, false),
                  quarnutil::RestoreFiles(c, report, false), quarnutil::VerifyPrimaryVol(c)}) {
      EXPECT_EQ(r, 1);
    }
    const std::string added = UtilLog().substr(before.size());
    EXPECT_NE(added.find("The option \"Worker\" is " + std::to_string(workers) +
                         ": it must be 0 (for 20 workers) or a number of workers up to 1000"),
              std::string::npos)
        << added;
    EXPECT_EQ(added.find("Setting the db timeout"), std::string::npos) << "the database is not opened";
  }
}

TEST_F(WalkTest, TheWalkHandsThePoolAtMostItsBoundOfTasks) {
  MigrateTree({{"d/a", Data(10)}});
  // Forty rows without a stub in one folder, far more than the bound of 5, so a walk that did not
  // wait would queue them all at once.
  std::string rows;
  for (int i = 0; i < 40; ++i) {
    rows += std::string(i ? "," : "") + RowLike(FileId("d/a"), "many-" + std::to_string(i),
                                                "'m" + std::to_string(i) + "'", FolderId("d"), 1, "2025-01-01");
  }
  Insert(rows);
  quarnutil::Config c = MakeConfig();
  // No driver is involved here, so the test opens the shared database connection itself, with the
  // password placed in the config first.
  ASSERT_FALSE(quarnutil::Instance().Init([&] {
    c.Database.Password = password_;
    return c;
  }()));
  auto pool = pool::NewWorkerPool(2);  // not started yet: nothing runs
  quarnutil::WalkOptions o;
  o.cbvMount = Sec("");
  o.restoreLostFiles = true;
  // Set so high that the load of the test machine cannot hold the walk back; only the bound on
  // tasks may do that.
  o.loadThreshold = 1e9;
  o.pool = pool.get();
  o.maxInFlight = 5;
  quarnutil::Walker w(o);
  std::atomic<bool> done{false};
  // The walk needs its own thread, because process blocks once five tasks are out and the pool is
  // started only further down. The thread is declared after the walker and the pool, so it is
  // joined before they are destroyed if the test ends early.
  std::jthread walk([&] {
    w.process("d", FolderId("d"));
    done = true;
  });
  // Five tasks handed over: one held for the workers, four behind it.
  const auto start = std::chrono::steady_clock::now();
  while (pool->GetPendingTaskCount() < 4 && std::chrono::steady_clock::now() - start < 30s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool->GetPendingTaskCount(), 4);
  // Reaching 4 does not yet prove a bound. The pause gives the walk time to hand over more, and
  // the count must then still be 4 with the walk unfinished.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool->GetPendingTaskCount(), 4) << "the walk waits for a free slot";
  EXPECT_FALSE(done.load());
  // Starts the workers, which free slots and let the walk go on. The order then matters: join
  // first, so that no task is added to a stopped pool, then Stop, and only then read the count, as
  // tasks can outlast the walk.
  pool->Do("bounded");
  walk.join();
  pool->Stop();
  EXPECT_EQ(quarnutil::affectedCount().load(), 40u);
  EXPECT_EQ(w.Finish(0), 0);
}

// Two folders lose their signatures in different ways, two more exist only in the database, and f
// and the root are intact. Only the first two may change or be counted.
TEST_F(WalkTest, RecoverPrimaryGivesFoldersTheirSignaturesBackAndKeepsTheirTimes) {
  MigrateTree({{"d/a", Data(10)}, {"d/e/b", Data(10)}, {"f/c", Data(10)}});
  const std::string d = FolderId("d"), e = FolderId("d/e"), f = FolderId("f");
  const std::string f_sig = GetAttr(Prim("f"), ".cbvsig").value_or("");
  const std::string root_sig = GetAttr(Prim(""), ".cbvsig").value_or("");
  ASSERT_FALSE(f_sig.empty());
  ASSERT_EQ(::lremovexattr(Prim("d").c_str(), ".cbvsig"), 0);
  // An empty signature must be treated like a missing one, so d/e is recovered as well.
  SetAttr(Prim("d/e"), ".cbvsig", "");
  // The first entry is the access time and the second the modification time. Seconds and
  // nanoseconds differ between them, so swapped or shortened values would show.
  const timespec times[2] = {{978307200, 123}, {978307201, 456}};  // 2001-01-01
  for (const std::string rel : {"d", "d/e"}) ASSERT_EQ(::utimensat(AT_FDCWD, Prim(rel).c_str(), times, 0), 0);
  // A folder the database knows and the primary has lost, with a child.
  Insert("('gone-id','gone','{}',0," + testfix::SqlText(FolderId("")) + ",'1','2025-01-01'),"
         "('sub-id','sub','{}',0,'gone-id','1','2025-01-01')");

  quarnutil::Config c = MakeConfig();
  // Folders missing on the primary are logged as errors but neither counted nor turned into a
  // failing status: the run ends with 0 and a count of 2.
  EXPECT_EQ(quarnutil::VerifyPrimaryVol(c), 0) << UtilLog();
  EXPECT_EQ(quarnutil::affectedCount().load(), 2u);
  EXPECT_EQ(GetAttr(Prim("d"), ".cbvsig"), "{\"fileid\":\"" + d + "\"}");
  EXPECT_EQ(GetAttr(Prim("d/e"), ".cbvsig"), "{\"fileid\":\"" + e + "\"}");
  EXPECT_EQ(GetAttr(Prim("f"), ".cbvsig"), f_sig);
  EXPECT_EQ(GetAttr(Prim(""), ".cbvsig"), root_sig);
  for (const std::string rel : {"d", "d/e"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    ASSERT_EQ(::stat(Prim(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  }
  const std::string log = UtilLog();
  EXPECT_NE(log.find("Recovered .cbvsig for directory " + Prim("d/e")), std::string::npos);
  EXPECT_NE(log.find("Error: Directory path missing in primary  " + Prim("gone")), std::string::npos) << log;
  // The child is looked up through its lost parent, so the scan goes on below a missing folder and
  // builds the full path from the database names.
  EXPECT_NE(log.find("Error: Directory path missing in primary  " + Prim("gone/sub")), std::string::npos);
  EXPECT_NE(log.find("Parameters set for this run {RestoreLostFiles:yes LoadAvg:100000 Sleep:0 Workers:3} "),
            std::string::npos);
}

// Three rows have names that would lead out of their folder, and a fourth hangs below the row
// named "..". None of them may cause a write, and the run must end with 1.
TEST_F(WalkTest, RecoverPrimaryNeverLeavesTheVolumeForANameFromTheDatabase) {
  MigrateTree({{"d/a", Data(10)}});
  const std::string root = FolderId("");
  Insert("('up-id','..','{}',0," + testfix::SqlText(root) + ",'1','2025-01-01'),"
         "('dot-id','.','{}',0," + testfix::SqlText(root) + ",'1','2025-01-01'),"
         "('slash-id','x/y','{}',0," + testfix::SqlText(root) + ",'1','2025-01-01'),"
         "('under-up','d','{}',0,'up-id','1','2025-01-01')");
  // The folder above the mount and the mount itself as they were.
  const std::string above = fs::path(Prim("")).parent_path().string();
  // Kept as an optional, because the folder above the mount may have no signature at all; the
  // comparison then demands that it still has none.
  const auto above_sig = GetAttr(above, ".cbvsig");
  const std::string root_sig = GetAttr(Prim(""), ".cbvsig").value_or("");
  ASSERT_EQ(::mkdir(Prim("x").c_str(), 0755), 0);
  // The folder x/y really exists, so joining the refused name to the mount path would find a place
  // to write. That no signature appears there shows that the name was rejected and not just
  // missing on disk.
  ASSERT_EQ(::mkdir(Prim("x/y").c_str(), 0755), 0);

  quarnutil::Config c = MakeConfig();
  EXPECT_EQ(quarnutil::VerifyPrimaryVol(c), 1) << UtilLog();
  EXPECT_EQ(GetAttr(above, ".cbvsig"), above_sig);
  EXPECT_EQ(GetAttr(Prim(""), ".cbvsig"), root_sig);
  EXPECT_FALSE(GetAttr(Prim("x/y"), ".cbvsig"));
  const std::string log = UtilLog();
  EXPECT_NE(log.find("is named \"..\", which cannot name a folder; left out with its folders"), std::string::npos)
      << log;
  // The three are the rows "..", "." and "x/y". The folder below ".." goes with its parent and is
  // not counted again.
  EXPECT_NE(log.find("The scan is incomplete: 3 folder(s) could not be read whole or named"), std::string::npos);
}

TEST_F(WalkTest, TheSignatureScanReportsTheFoldersOfStubsWithoutOne) {
  MigrateTree({{"top", Data(10)}, {"d/a", Data(10)}, {"d/b", Data(10)}, {"d/e/c", Data(10)}, {"f/g", Data(10)}});
  // Of the stubs in d, a and b lose their signatures while d/e/c keeps its own, so d is reported
  // once for several files and d/e not at all.
  for (const std::string rel : {"top", "d/a", "d/b"}) ASSERT_EQ(::lremovexattr(Sec(rel).c_str(), ".cbvsig"), 0);
  // Files the database does not know: one beside a reported stub, one not.
  std::ofstream(Sec("d/stray")) << "x";
  // Nothing else in f lacks a signature. The stray file there is logged as not found and not
  // counted, and f stays out of the report, unlike d, where the stubs beside the stray file are
  // known.
  std::ofstream(Sec("f/stray")) << "x";
  // Special paths are passed over.
  ASSERT_EQ(::mkdir(Sec("._YOLVAR").c_str(), 0755), 0);
  // This and the file below carry no signature either, so they would raise the count or appear in
  // the log if they were not passed over.
  std::ofstream(Sec("._YOLVAR/x")) << "x";
  std::ofstream(Sec("d/e/.DS_Store")) << "x";

  const std::string cfg = box_.Path("/cfg/util.json");
  ASSERT_TRUE(box_.MakeDir("/cfg"));
  ASSERT_FALSE(quarnutil::SaveQuarnUtilsConfigFile(MakeConfig(), cfg));
  quarnutil::Hooks hooks;
  hooks.drivers = quarnutil::AllDrivers();
  char *obuf = nullptr, *ebuf = nullptr;
  size_t olen = 0, elen = 0;
  std::FILE* out = open_memstream(&obuf, &olen);
  std::FILE* err = open_memstream(&ebuf, &elen);
  // Goes through the command line with a saved config, so the option parsing, the summary on the
  // output and the recover hint on the error stream are checked along with the scan.
  const int status = quarnutil::Run({"--verify-cbvsig", "-c", cfg}, hooks, out, err);
  // The memory buffers and their lengths are valid only after a flush or close, so both streams
  // are closed before the strings are built, and the buffers are freed after that.
  std::fclose(out);
  std::fclose(err);
  const std::string o(obuf, olen), e(ebuf, elen);
  std::free(obuf);
  std::free(ebuf);
  stdlog::SetOutput(log_fd_);
  EXPECT_EQ(status, 0) << e << UtilLog();
  EXPECT_NE(o.find("\n\nDone.\n'4' files without cbvsig in CBV.\n"), std::string::npos) << o;
  std::vector<std::string> reports;
  for (const auto& f : fs::directory_iterator(box_.Path("/var/opt/halvern/log/quarn")))
    reports.push_back(f.path().string());
  // Exactly one report may exist, because its path is needed word for word in the command that the
  // tool prints.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(e, "\n\nRun following command to recover:\n./quarnutil --recover-files -c " + cfg + " -f " + reports[0] +
                   " -quarncheck");
  std::string decoded;
  // A separate program decodes the report, and not db::FileDb, so an error shared by this code's
  // writer and reader cannot hide.
  ASSERT_EQ(testproc::Run({testproc::GoBinary("gob_oracle"), "mapread", reports[0]}, &decoded), 0) << decoded;
  // Only the root and d are listed, each once, and here the paths have no slash at the end, unlike
  // those reported by the verify walk.
  EXPECT_EQ(nlohmann::json::parse(decoded), nlohmann::json({{FolderId(""), Sec("")}, {FolderId("d"), Sec("d")}}));
  const std::string log = UtilLog();
  EXPECT_NE(log.find("Unable to find file for name stray with parentid " + FolderId("f")), std::string::npos);
  EXPECT_EQ(log.find("._YOLVAR/x"), std::string::npos);
  EXPECT_EQ(log.find(".DS_Store"), std::string::npos);

  // Where the scan may start.
  const struct {
    std::string dir;
    int status;
    // The whole volume gave 4: top, d/a, d/b and d/stray. From d it is 3, from d/e none, and a
    // start at the single file top gives 1. The last two starts lie outside the volume, one by a
    // longer name and one through "..", and end with status 1.
    uint64_t count;
  } starts[] = {
      {Sec("d"), 0, 3},
      {Sec("d/e"), 0, 0},
      {Sec("top"), 0, 1},
      {Sec("") + "X", 1, 0},
      {Sec("d") + "/../../SEC2", 1, 0},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.dir);
    Fresh();
    quarnutil::Config c = MakeConfig();
    EXPECT_EQ(quarnutil::FileWalkAttrib(c, s.dir), s.status);
    EXPECT_EQ(quarnutil::affectedCount().load(), s.count);
  }
}

}  // namespace
}  // namespace utiltest
