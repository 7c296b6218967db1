// The walk on emulated volumes: what is queued and in which order, the
// directory metadata before the entries, selection by the status record,
// special names, estimates, and a stop during the walk.
#include <gtest/gtest.h>

#include <set>

#include "engine/epoch/epoch.h"
#include "engine/jobs/jobs.h"
#include "engine_fixture.h"
#include "file_worker.h"

namespace enginetest {
namespace {

using engine::AdditionalInfo;

class WalkTest : public EngineTest {
 protected:
  // The fixture tree on the primary volume; sizes are the logical sizes.
  void MakeTree() {
    const std::string r = P();
    MakeDir(r + "/._DUPLICATE_FILES");  // empty: passed over
    WriteFile(r + "/B.txt", 10);
    WriteFile(r + "/Thumbs.db", 1);
    MakeDir(r + "/a");
    MakeDir(r + "/a/._YOLVAR");  // only the root's is special
    WriteFile(r + "/a/._YOLVAR/q.txt", 20);
    WriteFile(r + "/a/.DS_Store", 1);
    MakeDir(r + "/a/deep");
    WriteFile(r + "/a/deep/m.txt", 30);
    WriteFile(r + "/a/deep/~FYRNINFO.8-P", 40);  // only at the root is it left out
    WriteFile(r + "/a/z.txt", 50);
    WriteFile(r + "/a.txt", 60);
    SparseFile(r + "/c_sparse", 1 << 20);  // physical below logical
    WriteFile(r + "/inhibit.txt", 5);
    PresentRecord(r + "/inhibit.txt", 0x800000, 5, 4096);
    WriteFile(r + "/migrated.txt", 5);
    PresentRecord(r + "/migrated.txt", 0x400000, 5, 4096);
    ASSERT_EQ(::symlink("B.txt", (r + "/link").c_str()), 0);  // read through: B.txt's record
    WriteFile(r + "/notes.DS_Store.txt", 1);
    WriteFile(r + "/short.txt", 5);
    PresentRecord(r + "/short.txt", 0, 5, 4096, 50);  // record too short: passed over
    MakeDir(r + "/x.DS_Store");
    WriteFile(r + "/x.DS_Store/in.txt", 1);
    WriteFile(r + "/~FYRNINFO.8-P", 1);
    WriteFile(r + "/~FYRNJUNCTIONINFOx", 1);
    // The tier's own files under "._YOLVAR" at the root are never looked at.
  }

  void SparseFile(const std::string& path, off_t size) {
    WriteFile(path, 0);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }

  AdditionalInfo Kind(engine::recallType k) {
    AdditionalInfo i;
    i.PolicyType = k;
    return i;
  }
};

const std::vector<std::string> kMigrated = {"/B.txt", "/a/._YOLVAR/q.txt", "/a/deep/m.txt", "/a/deep/~FYRNINFO.8-P",
                                            "/a/z.txt", "/a.txt", "/link"};

// A migrate run queues exactly the selected files in byte order of names,
// depth first, and uploads each directory's record (parents chained) before
// anything inside it.
TEST_F(WalkTest, MigrateOrderAndDirectoryMetadata) {
  MakeTree();
  // A hand-off queue, each file taken only while the walk waits in its send:
  // the directory records received by then are exactly those sent before the
  // file was queued.
  std::vector<size_t> recordsBefore;
  FileWorker worker(0, {}, [&] { recordsBefore.push_back(sim_.Log(kPutMetadata).size()); });
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), Kind(engine::policyMigrate));
  EXPECT_EQ(worker.Paths(P()), kMigrated);
  // B.txt after the root; q.txt after "a" and "a/._YOLVAR"; the rest after "a/deep".
  EXPECT_EQ(recordsBefore, (std::vector<size_t>{1, 3, 4, 4, 4, 4, 4}));
  for (const auto& r : worker.Taken()) {
    EXPECT_EQ(r.VolName, "VOL1");
    EXPECT_EQ(r.Primary, P());
    EXPECT_EQ(r.Secondary, S() + "/");
    EXPECT_EQ(r.TierId, 4u);
    EXPECT_EQ(r.RunId, 77u);
    EXPECT_EQ(r.AuxillaryInfo.PolicyType, engine::policyMigrate);
  }

  const json meta = Metadata();
  std::vector<std::string> names;
  std::map<std::string, std::string> idOf;  // name -> identity
  for (const json& e : meta["entries"]) {
    EXPECT_FALSE(e["isfile"].get<bool>());
    EXPECT_TRUE(e["parentKnown"].get<bool>()) << e.dump();
    names.push_back(e["name"]);
    idOf[e["name"]] = e["fileid"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"VOL1", "a", "._YOLVAR", "deep"}));
  const json& es = meta["entries"];
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(es[0]["parentid"], "root");
  EXPECT_EQ(es[1]["parentid"], idOf["VOL1"]);
  EXPECT_EQ(es[2]["parentid"], idOf["a"]);
  EXPECT_EQ(es[3]["parentid"], idOf["a"]);
  EXPECT_EQ(GetAttr(P() + "/a/deep", ".cbvsig"), R"({"fileid":")" + idOf["deep"] + R"("})");


  EXPECT_EQ(RawBodies(kJobStatus),
            std::vector<std::string>{
                R"({"tierId":4,"id":77,"instance":2,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})"});
  EXPECT_TRUE(Logged("Skipping directory " + P() + "/x.DS_Store"));
  EXPECT_TRUE(Logged("Skipping file " + P() + "/Thumbs.db"));
  EXPECT_TRUE(Logged("has migrate_inhibit property set, or is already migrated"));
  EXPECT_TRUE(Logged("Logical size and physical size for file do not match"));
  EXPECT_TRUE(Logged("binary read failed with error unexpected EOF"));

  // A second run sends the identities kept in ".cbvsig" instead of new ones.
  ResetServer();
  FileWorker again;
  engine::MigrateFilesForVolumePath(4, 78, 2, P(), {}, again.Queue(), Kind(engine::policyMigrate));
  const json meta2 = Metadata();
  ASSERT_EQ(meta2["entries"].size(), 4u);
  for (const json& e : meta2["entries"]) EXPECT_EQ(e["sent"], idOf[e["name"]]);
}

// An estimate run queues nothing, uploads nothing and sums the logical sizes
// of what a migrate run would queue.
TEST_F(WalkTest, MigrateEstimate) {
  MakeTree();
  FileWorker worker;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), Kind(engine::policyMigrateEstimate));
  EXPECT_TRUE(worker.Taken().empty());
  EXPECT_TRUE(sim_.Log(kPutMetadata).empty());
  // 10 + 20 + 30 + 40 + 50 + 60 + 10 (the link reads B.txt)
  EXPECT_EQ(RawBodies(kJobStatus),
            std::vector<std::string>{
                R"({"tierId":4,"id":77,"instance":2,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":220,"estimateForRecall":2})"});
}

// The job's policy selects among the files that pass the record's tests;
// the folder path handed to it is "/" plus the directory below the root.
TEST_F(WalkTest, PolicyDecides) {
  MakeTree();
  policyrules::Policy pol;
  ASSERT_FALSE(pol.UnmarshalJSON(R"({"components":[
      {"type":"operand","args":{"rule":"path","condition":"includes","criteria":"/a/deep"}}]})"));
  FileWorker worker;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), pol, worker.Queue(), Kind(engine::policyMigrate));
  EXPECT_EQ(worker.Paths(P()), (std::vector<std::string>{"/a/deep/m.txt", "/a/deep/~FYRNINFO.8-P"}));
  EXPECT_TRUE(Logged("Walkdir : Policy criteria not matched, skipping file: " + P() + "/a/z.txt"));
}

// A "._DUPLICATE_FILES" directory under the root is walked once it holds
// something.
TEST_F(WalkTest, DuplicateFilesWithEntries) {
  MakeDir(P() + "/._DUPLICATE_FILES");
  WriteFile(P() + "/._DUPLICATE_FILES/d.txt", 3);
  FileWorker worker;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), Kind(engine::policyMigrate));
  EXPECT_EQ(worker.Paths(P()), (std::vector<std::string>{"/._DUPLICATE_FILES/d.txt"}));
}

// Recall walks the secondary: stubs (sizes differ) by policy, every file for
// recall-all, nothing for kind 0; the estimate sums logical sizes.
TEST_F(WalkTest, RecallKinds) {
  const std::string s = S();
  WriteFile(s + "/stub1", 1);
  PresentRecord(s + "/stub1", 0x400000, 1000, 0);
  MakeDir(s + "/d");
  WriteFile(s + "/d/full", 1);
  PresentRecord(s + "/d/full", 0, 4096, 4096);  // not a stub
  WriteFile(s + "/d/stub2", 1);
  PresentRecord(s + "/d/stub2", 0x400000, 2000, 4096);
  WriteFile(s + "/d/.DS_Store", 1);

  struct Case {
    engine::recallType kind;
    std::vector<std::string> queued;
    std::vector<std::string> reports;
  } cases[] = {
      {engine::policyRecall,
       {"/d/stub2", "/stub1"},
       {R"({"tierId":4,"id":5,"instance":1,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})"}},
      // Files are still there after the "recall" (the stand-in worker does
      // not recall), so the delete status says files are left.
      {engine::policyRecallAll,
       {"/d/full", "/d/stub2", "/stub1"},
       {R"({"tierId":4,"id":5,"instance":1,"status":"completed","ErrorDetails":"","deletestatus":2,"estimatedspace":0,"estimateForRecall":0})"}},
      {engine::policyRecallEstimate,
       {},
       {R"({"tierId":4,"id":5,"instance":1,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":3000,"estimateForRecall":1})"}},
      {engine::policyNone, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ResetServer();
    FileWorker worker;
    engine::RecallFilesForVolumePath(4, 5, 1, P(), {}, worker.Queue(), Kind(c.kind));
    EXPECT_EQ(worker.Paths(S()), c.queued);
    for (const auto& r : worker.Taken()) {
      EXPECT_EQ(r.VolName, "SEC1");
      EXPECT_EQ(r.Primary, S());
      EXPECT_EQ(r.Secondary, P());
    }
    EXPECT_EQ(RawBodies(kJobStatus), c.reports);
    EXPECT_TRUE(sim_.Log(kPutMetadata).empty());
  }
}

// Unit checks of the special names and the two criteria on one file.
TEST_F(WalkTest, SpecialNamesAndCriteria) {
  struct Special {
    const char* path;
    bool special;
  } files[] = {{"/v/.DS_Store", true},      {"/v/._DS_Store", true}, {"/v/Thumbs.db", true},
               {"/v/a/._Thumbs.db", true},  {"/v/notes.DS_Store.txt", true}, {"/v/thumbs.db", false},
               {"/v/a.txt", false}};
  for (const Special& f : files) EXPECT_EQ(engine::IsSpecialFile(f.path), f.special) << f.path;

  MakeDir(P() + "/._YOLVAR/sub");
  MakeDir(P() + "/._DUPLICATE_FILES");
  MakeDir(P() + "/k");
  MakeDir(P() + "/k/._YOLVAR");
  struct Dir {
    std::string path;
    bool special;
  } dirs[] = {{P() + "/._YOLVAR", true},          {P() + "/._DUPLICATE_FILES", true},
              {P() + "/missing/._DUPLICATE_FILES", false}, {P() + "/k/._YOLVAR", false},
              {P() + "/k/x.DS_Store", true},      {P() + "/k", false}};
  for (const Dir& d : dirs) EXPECT_EQ(engine::IsPathSpecialDirectoryOrDuplicateWithNoFiles(P(), d.path), d.special) << d.path;

  const std::string f = P() + "/f";
  WriteFile(f, 1);
  struct Crit {
    const char* name;
    uint64_t attrs, logical, physical;
    bool migrate, recall;
  } crits[] = {
      {"dense", 0, 10, 4096, true, true},         {"equal", 0, 4096, 4096, true, false},
      {"sparse", 0, 4096, 0, false, true},         {"inhibit", 0x800000, 10, 4096, false, true},
      {"migrated", 0x400000, 10, 4096, false, true},
  };
  for (const Crit& c : crits) {
    SCOPED_TRACE(c.name);
    PresentRecord(f, c.attrs, c.logical, c.physical);
    auto m = engine::IsPathMatchingMigrationCriteria({}, "/", f, "f");
    EXPECT_FALSE(m.Err);
    EXPECT_EQ(m.Matched, c.migrate);
    EXPECT_EQ(m.LogicalSize, c.migrate ? c.logical : 0);
    auto r = engine::IsPathMatchingRecallCriteria({}, "/", f, "f");
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Matched, c.recall);
  }
  // The root's "~FYRNINFO." and "~FYRNJUNCTIONINFO" names are not migrated, even
  // without a readable record; deeper down they are evaluated.
  EXPECT_FALSE(engine::IsPathMatchingMigrationCriteria({}, "/", "/nonexistent", "~FYRNINFO.8-P").Err);
  EXPECT_FALSE(engine::IsPathMatchingMigrationCriteria({}, "/", "/nonexistent", "~FYRNJUNCTIONINFO1").Err);
  EXPECT_TRUE(engine::IsPathMatchingMigrationCriteria({}, "//a", "/nonexistent", "~FYRNINFO.8-P").Err);
  EXPECT_TRUE(engine::IsPathMatchingRecallCriteria({}, "/", "/nonexistent", "~FYRNINFO.8-P").Err);
}

// A stop while the walk is deep inside the tree ends that directory at its
// next gate and every enclosing one at theirs: nothing queued after it.
TEST_F(WalkTest, StopDuringWalk) {
  MakeDir(P() + "/a");
  MakeDir(P() + "/a/b");
  for (const char* f : {"/a/b/1", "/a/b/2", "/a/b/3", "/a/c", "/d", "/e"}) WriteFile(P() + f, 5);
  MakeDir(P() + "/z");
  WriteFile(P() + "/z/9", 5);
  {
    std::lock_guard lk(engine::RunningJobsMu());
    engine::RunningJobs()[77] = {77, 2, "running", "VOL1", "p"};
  }
  // A hand-off queue: the walk waits for each file to be taken.
  FileWorker worker(0, [](engine::FileRequest& r, size_t index) {
    if (index == 0) {
      std::lock_guard lk(engine::RunningJobsMu());
      engine::RunningJobs()[r.RunId].status = "stopped";
    }
  });
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, worker.Queue(), Kind(engine::policyMigrate));
  const auto paths = worker.Paths(P());
  // The stop comes with the first file; the file queued while it was being
  // set may still go out, nothing after.
  ASSERT_GE(paths.size(), 1u);
  ASSERT_LE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/a/b/1");
  if (paths.size() == 2) EXPECT_EQ(paths[1], "/a/b/2");
  EXPECT_EQ(RawBodies(kJobStatus),
            std::vector<std::string>{
                R"({"tierId":4,"id":77,"instance":2,"status":"stopped","ErrorDetails":"stopped","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})"});
  EXPECT_TRUE(Logged("RunId 77 is asked to be stopped"));
  // The directory below "z" was never begun.
  const json meta = Metadata();
  for (const json& e : meta["entries"]) EXPECT_NE(e["name"], "z");
}

// A Mirl job walks its shadow volume with the Mirl marker's secondary. Without
// an epoch it starts one and every queued file carries it; with one, files
// whose counterpart already exists on the secondary are passed over.
TEST_F(WalkTest, MirlRuns) {
  WriteFile(P() + "/a.txt", 5);
  WriteFile(P() + "/b.txt", 5);
  std::ofstream(P() + "/._YOLVAR/.vol.mirl") << "VOL1 SEC1\n";
  WriteMarker("VOL1 NOSUCH\n");  // the Quarn marker is not read for a Mirl job
  AdditionalInfo info;
  info.ShadowVolume = P();
  info.Primary = "VOL1";
  info.PolicyType = engine::policyMigrate;

  FileWorker w1;
  engine::MigrateFilesForVolumePath(4, 77, 2, P(), {}, w1.Queue(), info);
  engine::StopEpochKeepers();
  ASSERT_EQ(w1.Paths(P()), (std::vector<std::string>{"/a.txt", "/b.txt"}));
  const std::string epoch = w1.Taken()[0].AuxillaryInfo.Epoch;
  EXPECT_FALSE(epoch.empty());
  EXPECT_FALSE(w1.Taken()[0].AuxillaryInfo.IsJobInProgress);
  EXPECT_EQ(w1.Taken()[0].Secondary, S() + "/");
  EXPECT_EQ(RawBodies(kJobStatus).size(), 1u);

  ResetServer();
  WriteFile(S() + "/a.txt", 5);
  info.Epoch = "7";
  FileWorker w2;
  engine::MigrateFilesForVolumePath(4, 78, 2, P(), {}, w2.Queue(), info);
  ASSERT_EQ(w2.Paths(P()), (std::vector<std::string>{"/b.txt"}));
  EXPECT_TRUE(w2.Taken()[0].AuxillaryInfo.IsJobInProgress);
  EXPECT_EQ(w2.Taken()[0].AuxillaryInfo.Epoch, "7");
  EXPECT_TRUE(Logged("Walkdir : File already migrated, skipping file: " + P() + "/a.txt"));

  // A shadow volume path sent with a trailing "/" is walked in its clean
  // form: the root's "._YOLVAR" stays out and folder paths read as usual.
  ResetServer();
  MakeDir(P() + "/._YOLVAR/sub");
  WriteFile(P() + "/._YOLVAR/sub/x", 1);
  info.ShadowVolume = P() + "/";
  FileWorker w4;
  engine::MigrateFilesForVolumePath(4, 80, 2, P() + "/.//", {}, w4.Queue(), info);
  EXPECT_EQ(w4.Paths(P()), (std::vector<std::string>{"/b.txt"}));
  EXPECT_EQ(w4.Taken()[0].Path, P() + "/b.txt");
  EXPECT_EQ(w4.Taken()[0].Primary, P());
  info.ShadowVolume = P();

  // A shadow volume path that is no volume's mount point is not walked.
  ResetServer();
  MakeDir(box_.Root() + "/elsewhere");
  WriteFile(box_.Root() + "/elsewhere/e.txt", 1);
  AdditionalInfo outside = info;
  outside.ShadowVolume = box_.Root() + "/elsewhere";
  FileWorker w5;
  engine::MigrateFilesForVolumePath(4, 81, 2, outside.ShadowVolume, {}, w5.Queue(), outside);
  EXPECT_TRUE(w5.Taken().empty());
  EXPECT_TRUE(sim_.Log(kPutMetadata).empty());
  EXPECT_EQ(RawBodies(kJobStatus),
            std::vector<std::string>{
                R"({"tierId":4,"id":81,"instance":2,"status":"failed","ErrorDetails":"volume offline","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})"});

  // A two-pass migration does not send directories that already have an
  // identity.
  ResetServer();
  engine::Flags().two_pass_migration = true;
  FileWorker w3;
  engine::MigrateFilesForVolumePath(4, 79, 2, P(), {}, w3.Queue(), info);
  engine::Flags().two_pass_migration = false;
  EXPECT_TRUE(sim_.Log(kPutMetadata).empty());
  EXPECT_EQ(w3.Paths(P()), (std::vector<std::string>{"/b.txt"}));
}

}  // namespace
}  // namespace enginetest
