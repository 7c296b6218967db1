// The full walk on an emulated volume: order, markers, records against Go,
// links, special names, unlistable directories, an offline volume, stops,
// and a record queue that nobody drains any more.
#include <set>

#include "foundation/vornerr.h"
#include "walker_fixture.h"

namespace {

using scanner::FileErr;
using scanner::walker::Scanner;
using scantest::Names;

// Adds a mixed tree and a walk stuck on its queue to the base fixture. Tests that need only the
// result call Walk(), which drains the queue up to the marker; those that interfere half way drive
// the Scanner themselves, and then have to call Stop() and wait on runWg.
class WalkTest : public scantest::WalkerTest {
 protected:
  // The fixture tree; returns the path of the link's target on VOL2.
  std::string MakeTree() {
    QuickDir("/a");
    QuickFile("/a/a1.txt", scantest::GuidOwner());
    QuickDir("/a/sub");
    QuickFile("/a/sub/deep.mp3", scantest::SidOwner());
    QuickDir("/b");
    // The upper-case extension must still give the type "document", and the owner has no
    // translation, so the record is expected without a UID.
    QuickFile("/b/b1.PDF", scantest::UnknownOwner());
    QuickFile("/c.txt");
    // This name is not valid UTF-8 and the next one holds characters that Go's JSON encoder
    // escapes; both make the comparison with Go's text harder.
    QuickFile("/n\xff\xfe.txt");
    QuickFile("/q<\"&>.key");
    // None of these names may appear in the expected list below. x.DS_Store.txt shows that a name
    // is left out even when .DS_Store is only a part of it.
    for (const char* special : {"/.DS_Store", "/x.DS_Store.txt", "/system.posix_acl_access", "/~FYRNINFO.8-P"}) {
      QuickFile(special);
    }
    QuickDir("/._YOLVAR");
    QuickFile("/._YOLVAR/.vol.quarn");
    QuickDir("/types");
    for (const char* p : {".pdf", ".odt", ".odp", ".ods", ".txt", ".rtf", ".docx", ".doc", ".dotx", ".xls", ".xslx",
                          ".ppt", ".pptx", ".epub", ".csv", ".xps", ".xml", ".pages", ".numbers", ".key", ".jpeg",
                          ".jpg", ".jfif", ".gif", ".png", ".bmp", ".exif", ".svg", ".webp", ".ai", ".eps", ".tif",
                          ".psd", ".xcf", ".cdr", ".raw", ".cr2", ".nef", ".orf", ".sr2", ".data", ".cap", ".ari",
                          ".bay", ".dcr", ".dcs", ".rw1", ".rw2", ".pcm", ".wav", ".aiff", ".mp3", ".aac", ".ogg",
                          ".wma", ".flac", ".alac", ".flv", ".vob", ".avi", ".wmv", ".mov", ".qt", ".mp4", ".m4p",
                          ".m4v", ".mpg", ".mpeg", ".m2v", ".mp2", ".mv4", ".svi", ".3gp", ".3g2", ".amv", ".webm",
                          ".mkv"}) {
      QuickFile(std::string("/types/t") + p);
    }
    const std::string target = vol2().mount_point() + "/target.txt";
    // QuickFile() writes to VOL1's backing folder, so a file on VOL2 has to be made through its
    // mount point.
    MakeFile(target);
    EXPECT_EQ(::symlink(target.c_str(), (root_ + "/link-out").c_str()), 0);
    // If the walk followed this link, a1.txt and sub would be reported twice.
    EXPECT_EQ(::symlink("a", (root_ + "/link-dir").c_str()), 0);
    return target;
  }

  // A walk of a folder of 60 files into a queue of 8 that nobody reads:
  // it soon waits on the queue.
  std::unique_ptr<Scanner> StartOnFullQueue(int workers, std::shared_ptr<conc::Channel<int>> stop,
                                            conc::WaitGroup& runWg) {
    QuickDir("/big");
    for (int f = 0; f < 60; ++f) QuickFile("/big/f" + std::to_string(f));
    // The root, /big and its 60 files make 62 records, far more than 8 slots. The queue is swapped
    // before the scanner is made, so no record lands in the large one from NewVol().
    SmallQueue(8);
    auto [s, err] = Scanner::NewScanner(workers, vol_, false, &collector_);
    EXPECT_FALSE(err);
    // ASSERT macros need a function that returns void, so a failure is passed on as null and the
    // callers assert on that.
    if (err) return nullptr;
    runWg.Add(1);
    s->Start(&runWg, std::move(stop));
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
    return std::move(s);
  }
};

TEST_F(WalkTest, TreeInOrderAndAsGoWritesIt) {
  const std::string target = MakeTree();
  // Writing an extended attribute changes a file's ctime, so the times kept here show later
  // whether the walk wrote to the link's target.
  struct stat before;
  ASSERT_EQ(::lstat(target.c_str(), &before), 0);

  const std::vector<FileErr> records = Walk(1);
  // A single worker goes level by level and by name inside a directory: the root, its entries,
  // then the contents of a, b and types. deep.mp3 follows the files of types because sub was found
  // when types was already waiting.
  std::vector<std::string> want = {root_, "a", "b", "c.txt", "link-dir", "link-out", "n\xff\xfe.txt", "q<\"&>.key",
                                   "types", "a1.txt", "sub", "b1.PDF"};
  std::vector<std::string> types;
  for (const auto& r : records) {
    // rfind with position 0 tests for a prefix: t.pdf passes, the folder "types" does not.
    if (!r.Err && !r.File.IsDir && r.File.Name.rfind("t.", 0) == 0) types.push_back(r.File.Name);
  }
  // The names come from the walk but are sorted before they join the expected list, so the
  // comparison also proves that they arrived in sorted order.
  std::sort(types.begin(), types.end());
  ASSERT_EQ(types.size(), 77u);
  want.insert(want.end(), types.begin(), types.end());
  want.push_back("deep.mp3");
  want.push_back("<Last File scanned>");
  EXPECT_EQ(Names(records), want);
  // The comparison above lets the test go on after a failure; this one ends it, so the indexes
  // below stay in range.
  ASSERT_EQ(records.size(), want.size());

  // The root's record: its whole mount path, its stored identity, no last full run.
  const scanner::FileJSON& root = records[0].File;
  EXPECT_EQ(root.OldName, root_);
  EXPECT_EQ(root.FileID, root_id_);
  EXPECT_EQ(root.ParentID, "root");
  EXPECT_EQ(root.LastFullRunID, 0u);
  // Starts after the root and stops before the marker. 7, 3 and vol1-id are the values NewVol()
  // put into the status.
  for (size_t i = 1; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].File.LastFullRunID, 7u) << records[i].File.Name;
    EXPECT_EQ(records[i].File.RunID, 7u);
    EXPECT_EQ(records[i].File.ScannerRunID, 3u);
    EXPECT_EQ(records[i].File.VolumeID, "vol1-id");
  }
  // Returns the first record with that name. A miss fails the test but does not end it, and the
  // static empty record keeps the returned reference valid.
  auto find = [&](const std::string& name) -> const scanner::FileJSON& {
    for (const auto& r : records) {
      if (r.File.Name == name) return r.File;
    }
    static const scanner::FileJSON none;
    ADD_FAILURE() << name << " not reported";
    return none;
  };
  EXPECT_EQ(find("a1.txt").UserName, scantest::kGuidName);
  EXPECT_EQ(find("deep.mp3").UserName, scantest::kSidName);
  EXPECT_EQ(find("deep.mp3").ParentID, find("sub").FileID);
  EXPECT_EQ(find("c.txt").UserName, "SRV1:root");
  EXPECT_TRUE(find("b1.PDF").UID.empty());  // no translation: reported without owner
  EXPECT_EQ(find("b1.PDF").Type, "document");
  EXPECT_EQ(find("a").Type, "directory");
  // Bit 27 is the symbolic link bit of Go's FileMode: the link is reported as a link, not as the
  // directory it points to.
  EXPECT_EQ(find("link-dir").Mode, (1u << 27) | 0777u);
  scantest::WalkerTest::ExpectGoJson(records);

  // The link to the other volume was reported as itself: its target is untouched.
  EXPECT_EQ(ScanInfoOf(target), "");
  struct stat after;
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_NE(ScanInfoOf(root_ + "/link-out"), "");
  // Special entries got no identity either.
  EXPECT_EQ(ScanInfoOf(root_ + "/._YOLVAR/.vol.quarn"), "");
  EXPECT_EQ(ScanInfoOf(root_ + "/x.DS_Store.txt"), "");
}

TEST_F(WalkTest, ManyWorkersReportTheSameEntries) {
  MakeTree();
  for (int d = 0; d < 6; ++d) {
    QuickDir("/w" + std::to_string(d));
    for (int f = 0; f < 15; ++f) QuickFile("/w" + std::to_string(d) + "/f" + std::to_string(f));
  }
  const std::vector<FileErr> one = Walk(1);
  // The second walk gets a run record of its own with an empty queue; the tree and the identities
  // stored in it stay.
  vol_ = NewVol();
  const std::vector<FileErr> many = Walk(8);
  ASSERT_FALSE(many.empty());
  // Even with 8 workers the marker must come after the last record of the slowest one.
  EXPECT_EQ(Names(many).back(), "<Last File scanned>");
  // The order between workers is not fixed, so the records are compared without it. A multiset
  // keeps duplicates, so an entry reported twice would show, which a plain set would hide.
  std::multiset<std::string> a, b;
  for (const auto& r : one) a.insert(r.File.Name + "|" + r.File.FileID + "|" + r.File.ParentID);
  for (const auto& r : many) b.insert(r.File.Name + "|" + r.File.FileID + "|" + r.File.ParentID);
  EXPECT_EQ(a, b);  // the second walk finds every identity in place
}

TEST_F(WalkTest, EmptyVolume) {
  EXPECT_EQ(Names(Walk(4)), (std::vector<std::string>{root_, "<Last File scanned>"}));
  EXPECT_TRUE(collector_.Failed().empty());
}

TEST_F(WalkTest, UnlistableDirectoryFailsTheVolume) {
  QuickDir("/bad");
  QuickFile("/bad/hidden.txt");
  QuickDir("/good");
  QuickFile("/good/seen.txt");
  // The mark is set in the backing folder, not through the mount.
  ASSERT_EQ(::setxattr((vol1().backing() + "/bad").c_str(), "user.tvx.unlistable", "1", 1, 0), 0);
  // A folder whose record cannot be built cannot be entered either.
  QuickDir("/corrupt");
  QuickFile("/corrupt/below.txt");
  // The backing folder stores attributes under the prefix "user.tv.", so the mount's ".scaninfo"
  // becomes "user.tv..scaninfo" with two dots. The value is broken JSON of 4 bytes.
  ASSERT_EQ(::setxattr((vol1().backing() + "/corrupt").c_str(), "user.tv..scaninfo", "{bad", 4, 0), 0);
  const std::vector<FileErr> records = Walk(2);
  const std::vector<std::string> names = Names(records);
  // A failed directory does not cut the walk short: the normal end marker still comes, and the
  // failure shows only in the count, the status and the collector's message.
  EXPECT_EQ(names.back(), "<Last File scanned>");
  EXPECT_NE(std::find(names.begin(), names.end(), "seen.txt"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "hidden.txt"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "below.txt"), names.end());
  // One for /bad, which cannot be listed, and one for /corrupt, whose own record fails.
  EXPECT_EQ(vol_->UnlistableDirs.load(), 2u);
  EXPECT_EQ(collector_.Failed(), std::vector<std::string>{"Scan incomplete: 2 directories could not be walked"});
  EXPECT_EQ(vol_->GetStatus().Status, "failed");
  EXPECT_NE(Logs().find("Error in ReadDir for dir: " + root_ + "/bad"), std::string::npos);
}

TEST_F(WalkTest, VolumeGoingOfflineEndsTheStreamOnce) {
  for (int d = 0; d < 4; ++d) {
    QuickDir("/d" + std::to_string(d));
    for (int f = 0; f < 40; ++f) QuickFile("/d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  // The tree gives 165 records: the root, 4 folders and 160 files. After the 60 reads below 105
  // are left for 8 slots, so the walk cannot be over when the volume goes offline.
  SmallQueue(8);
  auto [s, err] = Scanner::NewScanner(4, vol_, false, &collector_);
  ASSERT_FALSE(err);
  conc::WaitGroup runWg;
  runWg.Add(1);
  s->Start(&runWg, std::make_shared<conc::Channel<int>>());
  // Half way through the volume goes offline.
  std::vector<FileErr> records;
  for (int i = 0; i < 60; ++i) records.push_back(std::move(*vol_->FileChannel->Receive()));
  scanner::VolumeStates().SetVolumeState("VOL1", false);
  // Records queued before the switch may still come, so the loop reads on to the first one with an
  // error. The time limit turns a missing marker into a failure instead of a hang.
  for (;;) {
    auto r = vol_->FileChannel->ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(r) << "no marker";
    const bool marker = static_cast<bool>(r.value->Err);
    records.push_back(std::move(*r.value));
    if (marker) break;
  }
  EXPECT_TRUE(scanner::IsMarker(records.back().Err, scanner::kVolumeIsOffline));
  // Nothing follows the marker, though the queue stays open.
  EXPECT_FALSE(vol_->FileChannel->ReceiveFor(std::chrono::milliseconds(300)));
  EXPECT_TRUE(WaitExit(*s));
  EXPECT_EQ(collector_.Failed(), std::vector<std::string>{"Volume is offline"});
  s->Stop();
  runWg.Wait();
}

TEST_F(WalkTest, QueueNobodyDrainsDoesNotHoldTheWalk) {
  conc::WaitGroup runWg;
  std::unique_ptr<Scanner> s = StartOnFullQueue(3, std::make_shared<conc::Channel<int>>(), runWg);
  // With nobody reading, workers can only be released by the closing of the queue.
  ASSERT_NE(s, nullptr);
  // The collector stopped reading: it closes its queue while the walk waits on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vol_->FileChannel->Close();
  EXPECT_TRUE(WaitExit(*s, std::chrono::seconds(20)));
  s->Stop();
  runWg.Wait();
}

TEST_F(WalkTest, StopEndsTheWalkWithoutMarker) {
  auto stop = std::make_shared<conc::Channel<int>>();
  conc::WaitGroup runWg;
  std::unique_ptr<Scanner> s = StartOnFullQueue(2, stop, runWg);
  ASSERT_NE(s, nullptr);
  // The queue fills up; the dispatcher takes the stop request.
  ASSERT_TRUE(stop->Send(scanner::kStopRequest, s->Exit()));
  EXPECT_TRUE(WaitExit(*s));
  s->Stop();
  runWg.Wait();
  // Closing the queue lets the loop below end once the leftover records are read; on an open queue
  // it would wait for more.
  vol_->FileChannel->Close();
  size_t n = 0;
  while (auto r = vol_->FileChannel->Receive()) {
    EXPECT_FALSE(r->Err) << "a marker after a stop: " << r->Err.Error();
    ++n;
  }
  // Nothing was read before the stop, so no more than the 8 slots can hold records.
  EXPECT_LE(n, 8u);
  EXPECT_FALSE(s->IsRunning());
}

TEST_F(WalkTest, SeedingRefusals) {
  scanner::VolumeStates().SetVolumeState("VOL1", false);
  auto [s, err] = Scanner::NewScanner(2, vol_, false, &collector_);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vornerr::CodeOf(err), vornerr::ErrUnknownVolume);
  EXPECT_EQ(err.Error(), "ErrUnknownVolume: Volume offline");
  // Back online, so that the next refusal can come only from the path.
  scanner::VolumeStates().SetVolumeState("VOL1", true);

  vol_->Root = box().Root() + "/not-a-volume";
  auto [s2, err2] = Scanner::NewScanner(2, vol_, false, &collector_);
  EXPECT_EQ(s2, nullptr);
  EXPECT_TRUE(err2);
  EXPECT_FALSE(vol_->FileChannel->TryReceive());  // no record was sent
}

TEST_F(WalkTest, IncrementalWalkLeavesAnEpoch) {
  // Made through the mount, unlike QuickFile(), so it counts as a file operation for the journal.
  MakeFile(root_ + "/f");
  EXPECT_EQ(Names(Walk(2, true)).back(), "<Last File scanned>");
  EXPECT_EQ(vol_->EFL.ActiveEpoch, "1");
  EXPECT_EQ(emu().Model()["volumes"][0]["active"], nlohmann::json::array({"1"}));
  // The keeper still runs after the walk has ended; TearDown() stops it.
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 1u);
  EXPECT_EQ(collector_.Epochs(), (std::vector<scantest::RecordingCollector::Epoch>{{"1", "", "vol1-id"}}));
}

TEST_F(WalkTest, VersionOneCollectorGetsShortRecords) {
  MakeFile(root_ + "/f.doc");
  // Has to be set before Walk() builds the scanner. The walk is asked to be incremental all the
  // same, to show that the old collector wins and no epoch is opened.
  vol_->IsOld = true;
  const std::vector<FileErr> records = Walk(2, true);
  ASSERT_EQ(Names(records), (std::vector<std::string>{root_, "f.doc", "<Last File scanned>"}));
  std::string json;
  ASSERT_FALSE(gojson::Marshal(records[1].File, json));
  EXPECT_EQ(json.find("fileid"), std::string::npos) << json;
  EXPECT_EQ(json.find("volid"), std::string::npos) << json;
  // Without identities in the records, none is stored on the file either.
  EXPECT_EQ(ScanInfoOf(root_ + "/f.doc"), "");
  EXPECT_TRUE(collector_.Epochs().empty());  // no epochs with a version-1 collector
  EXPECT_EQ(vol_->EFL.ActiveEpoch, "");
}

}  // namespace
