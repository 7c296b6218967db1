// The epoch replay: the events of real file operations, the action kinds and
// the edge cases of the event list, refused event paths, and the ways a
// replay ends.
#include "foundation/vornerr.h"
#include "walker_fixture.h"

namespace {

using nlohmann::json;
using scanner::FileErr;
using scanner::walker::Scanner;
using scantest::Names;

// Replays event epochs of an emulated volume through a real scanner and checks three results: the
// records on the volume's file channel, the marker that ends them, and the epoch names left in the
// volume's handle. A test prepares files and events, names an epoch in vol_->EFL, then calls
// Replay, which runs one fresh scanner to its end. File operations that must not count as events
// have to come before ActiveEpochWith. A consumed epoch leaves InactiveEpoch empty; one that was
// stopped but not replayed to its end stays there.
class ReplayTest : public scantest::WalkerTest {
 protected:
  // Runs the replay on a fresh scanner; returns the records up to the marker.
  std::vector<FileErr> Replay(std::shared_ptr<conc::Channel<int>> stop = nullptr,
                              std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_ptr<Scanner> s = Scanner::scannerInit(2, vol_, &collector_);
    // The run type is set on the scanner and on the volume before the thread starts, so the thread
    // sees both without locking.
    s->RunType = 1;
    vol_->RunType = 1;
    conc::WaitGroup runWg;
    runWg.Add(1);
    // Start gets its own thread because this one drains the channel, and a send that waits for a
    // reader could not go on otherwise. Without a stop channel from the test it gets a new one on
    // which nobody sends.
    std::jthread runner([&] { s->Start(&runWg, stop ? stop : std::make_shared<conc::Channel<int>>()); });
    std::vector<FileErr> records = scantest::Drain(*vol_->FileChannel, wait);
    runner.join();
    // Returns only if Start has counted the group down; a path that forgets to do so hangs here.
    runWg.Wait();
    // The exit token is expected to be set after a normal end as well, not just after a stop.
    EXPECT_TRUE(s->Exit().stop_requested());
    EXPECT_FALSE(s->IsRunning());
    return records;
  }
  // An epoch "5" that is active, holding `events`; the handle knows it.
  void ActiveEpochWith(const json& events) {
    Journal();  // operations made so far belong to no epoch
    json m = emu().Model();
    m["volumes"][0]["active"] = json::array({"5"});
    // Stopping epoch 5 makes the file system start the next one, so the tests expect "6" as the
    // active epoch afterwards.
    m["volumes"][0]["nextEpoch"] = 6;
    m["volumes"][0]["events"] = json{{"5", events}};
    ASSERT_TRUE(emu().Load(m));
    vol_->EFL.ActiveEpoch = "5";
  }
  // The records' JSON, keys as they are written.
  static std::vector<std::string> Json(const std::vector<FileErr>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      // Errors and markers become text in angle brackets, the form Names gives too, so that one
      // list of strings can hold records and the closing marker.
      if (r.Err) {
        out.push_back("<" + r.Err.Error() + ">");
        continue;
      }
      auto [j, err] = r.File.MarshalJSON();
      out.push_back(j);
    }
    return out;
  }
  // Called for its side effect alone: the listed epochs are dropped, and the probe is a separate
  // handle, so vol_ keeps its epochs.
  static void Journal() {
    // Makes the emulator take in the journal of the operations so far.
    scanner::efl::EFL probe{"VOL1", "", ""};
    (void)probe.ListEpochs();
  }
};

TEST_F(ReplayTest, RecordedEpoch) {
  MakeDir(root_ + "/d");
  MakeDir(root_ + "/e");
  MakeFile(root_ + "/d/keep.txt");
  MakeFile(root_ + "/d/old.txt");
  MakeFile(root_ + "/d/gone.txt");
  ASSERT_EQ(Names(Walk(2, true)).back(), "<Last File scanned>");  // identities, and epoch 1 records from now on
  ASSERT_EQ(vol_->EFL.ActiveEpoch, "1");
  // The identities are read before the operations below, while old.txt still has its first path;
  // they are compared with the records later.
  const std::string d = scanner::record::GetFileID(root_ + "/d").first;
  const std::string e = scanner::record::GetFileID(root_ + "/e").first;
  const std::string keep = scanner::record::GetFileID(root_ + "/d/keep.txt").first;
  const std::string old = scanner::record::GetFileID(root_ + "/d/old.txt").first;

  MakeFile(root_ + "/d/new.txt");  // create, then a data change
  ASSERT_EQ(::chmod((root_ + "/d/keep.txt").c_str(), 0600), 0);
  ASSERT_EQ(::rename((root_ + "/d/old.txt").c_str(), (root_ + "/e/moved.txt").c_str()), 0);
  ASSERT_EQ(::unlink((root_ + "/d/gone.txt").c_str()), 0);
  Journal();
  json m = emu().Model();  // the file system undeleted keep.txt meanwhile
  // The event goes to the end of the recorded list and so becomes index 5. Its three ids differ,
  // which would reveal a swap in EFLID. The backslash in the name must split the path as a slash
  // does, since the record is expected to be named keep.txt.
  m["volumes"][0]["events"]["1"].push_back({{"name", "d\\keep.txt"}, {"action", 6}, {"id1", 41}, {"id2", 42}, {"id3", 43}});
  ASSERT_TRUE(emu().Load(m));
  const json events = emu().Model()["volumes"][0]["events"]["1"];

  // The new handle takes over the epochs of the old one, so the replay finds epoch 1 active. The
  // copy is made before vol_ is replaced.
  vol_ = [&] {
    auto v = NewVol();
    v->EFL = vol_->EFL;
    return v;
  }();
  const std::vector<FileErr> records = Replay();
  // Six events and the marker; the checks below index the records, so a wrong count must end the
  // test here.
  ASSERT_EQ(records.size(), 7u) << ::testing::PrintToString(Json(records));
  const struct {
    const char* action;
    const char* name;
  } want[] = {{"Create", "new.txt"},          {"Modified Data", "new.txt"}, {"Modified Metadata", "keep.txt"},
              {"Rename", "moved.txt"},        {"Delete", ""},               {"UnDelete", "keep.txt"}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].File.Action, want[i].action) << i;
    EXPECT_EQ(records[i].File.Name, want[i].name) << i;
    const json& ev = events[i];
    EXPECT_EQ(records[i].File.EFLID, (std::array<int64_t, 3>{ev["id1"], ev["id2"], ev["id3"]})) << i;
  }
  EXPECT_EQ(records[0].File.ParentID, d);
  EXPECT_EQ(records[2].File.FileID, keep);
  // The moved file keeps its identity and gets its new parent.
  EXPECT_EQ(records[3].File.FileID, old);
  EXPECT_EQ(records[3].File.ParentID, e);
  EXPECT_EQ(records[3].File.OldName, "moved.txt");
  EXPECT_EQ(records[3].File.OldParentID, "");
  // A deletion names only the old place.
  EXPECT_EQ(Json({records[4]})[0], "{\"efl_id\":[" + std::to_string(events[4]["id1"].get<int64_t>()) + "," +
                                       std::to_string(events[4]["id2"].get<int64_t>()) + "," +
                                       std::to_string(events[4]["id3"].get<int64_t>()) + "],\"old_parentid\":\"" + d +
                                       "\",\"fileName\":\"\",\"old_name\":\"gone.txt\",\"isDir\":false,\"inode\":0,"
                                       "\"size\":0,\"fileType\":\"\",\"accessTime\":0,\"modifiedTime\":0,\"action\":"
                                       "\"Delete\"}");
  EXPECT_EQ(records[5].File.EFLID, (std::array<int64_t, 3>{41, 42, 43}));
  EXPECT_TRUE(scanner::IsMarker(records[6].Err, scanner::kLastFileScanned));
  scantest::WalkerTest::ExpectGoJson(records);

  // Epoch 2 records now; 1 is consumed (on the server too) but stays on the volume.
  EXPECT_EQ(vol_->EFL.ActiveEpoch, "2");
  EXPECT_EQ(vol_->EFL.InactiveEpoch, "");
  // The collector hears of each step: 1 records; then 2 records while 1 waits to be replayed; then
  // 1 is consumed and only 2 is left.
  EXPECT_EQ(collector_.Epochs(), (std::vector<scantest::RecordingCollector::Epoch>{
                                     {"1", "", "vol1-id"}, {"2", "1", "vol1-id"}, {"2", "", "vol1-id"}}));
  EXPECT_EQ(emu().Model()["volumes"][0]["used"], json::array({"1"}));
  // One keeper for epoch 2; the switch must not leave the one for epoch 1 running.
  EXPECT_EQ(scanner::efl::RunningEpochKeepers(), 1u);
}

TEST_F(ReplayTest, EdgeCases) {
  MakeDir(root_ + "/r");
  MakeFile(root_ + "/r/f.txt");
  MakeDir(root_ + "/noid");
  ASSERT_EQ(Names(Walk(1)).back(), "<Last File scanned>");
  MakeDir(root_ + "/noid/inner");  // made after the walk: no identity
  const std::string r = scanner::record::GetFileID(root_ + "/r").first;
  const std::string outside = vol2().mount_point() + "/secret.txt";
  MakeFile(outside);
  // Gives the link case below a path that starts inside this volume and ends at the file on the
  // other one.
  ASSERT_EQ(::symlink(vol2().mount_point().c_str(), (root_ + "/to-vol2").c_str()), 0);

  // Ids absent from an event count as 0, hence [1,0,0] for the rename. Its new path r/sub/b.txt is
  // gone, so the record hangs on the nearest folder that exists: the parent is r and the name is
  // the rest, sub/b.txt.
  const struct {
    const char* what;
    json events;
    // The marker depends on what went before: "Last File scanned" follows at least one record, "No
    // files to scan" means that the events gave none.
    std::vector<std::string> want;  // the records' JSON, then the marker
  } cases[] = {
      {"delete with a gone parent", json::array({{{"name", "x/y.txt"}, {"action", 2}}}), {"<No files to scan>"}},
      {"delete where the parent has no identity", json::array({{{"name", "noid/inner/z"}, {"action", 2}}}),
       {"<No files to scan>"}},
      {"rename to a gone path", json::array({{{"name", "r/a.txt"}, {"realName", "r/sub/b.txt"}, {"action", 5}, {"id1", 1}}}),
       {"{\"efl_id\":[1,0,0],\"parentid\":\"" + r + "\",\"old_parentid\":\"" + r +
            "\",\"fileName\":\"sub/b.txt\",\"old_name\":\"a.txt\",\"isDir\":false,\"inode\":0,\"size\":0,"
            "\"fileType\":\"\",\"accessTime\":0,\"modifiedTime\":0,\"action\":\"Rename\"}",
        "<Last File scanned>"}},
      {"action 7", json::array({{{"name", "r/f.txt"}, {"action", 7}}}), {"f.txt", "<Last File scanned>"}},
      {"empty epoch", json::array(), {"<No files to scan>"}},
      {"leaves the volume", json::array({{{"name", "../VOL2/secret.txt"}, {"action", 3}}, {{"name", "r\\..\\..\\x"}, {"action", 1}}}),
       {"<No files to scan>"}},
      {"through a link", json::array({{{"name", "to-vol2/secret.txt"}, {"action", 3}}}), {"<No files to scan>"}},
      {"special path", json::array({{{"name", "._YOLVAR/x"}, {"action", 1}}}), {"<No files to scan>"}},
  };
  for (const auto& c : cases) {
    ActiveEpochWith(c.events);
    // ActiveEpochWith set the epoch on the handle of the previous round, which is replaced here,
    // so the new one has to be told again.
    vol_ = [&] {
      auto v = NewVol();
      v->EFL.ActiveEpoch = "5";
      return v;
    }();
    const std::vector<FileErr> records = Replay();
    std::vector<std::string> got = Json(records);
    // An action without a known kind still yields a record, but without the action key. The rest
    // of its JSON holds values that vary from run to run, such as the inode and the times, so only
    // the name is compared.
    if (std::string(c.what) == "action 7") {
      ASSERT_EQ(records.size(), 2u) << c.what;
      EXPECT_EQ(records[0].File.Name, "f.txt");
      EXPECT_EQ(got[0].find("\"action\""), std::string::npos) << got[0];
      got[0] = records[0].File.Name;
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(vol_->EFL.InactiveEpoch, "") << c.what;  // consumed
    // Recording moves on even where the events were refused or the list was empty: a skipped event
    // does not hold its epoch back.
    EXPECT_EQ(vol_->EFL.ActiveEpoch, "6") << c.what;
    EXPECT_EQ(collector_.Epochs().back(), (scantest::RecordingCollector::Epoch{"6", "", "vol1-id"})) << c.what;
  }
  // The link case names this very file; refusing it also means writing no scan info to it.
  EXPECT_EQ(ScanInfoOf(outside), "");
}

TEST_F(ReplayTest, InactiveEpochIsReplayedFirst) {
  MakeFile(root_ + "/n.txt");
  json m = emu().Model();
  m["volumes"][0]["active"] = json::array({"5"});
  m["volumes"][0]["used"] = json::array({"4"});
  // Only epoch 4 has an event here, so the record for n.txt proves that the inactive epoch was
  // read and not the active one.
  m["volumes"][0]["events"] = json{{"4", json::array({{{"name", "n.txt"}, {"action", 1}}})}};
  ASSERT_TRUE(emu().Load(m));
  vol_->EFL.ActiveEpoch = "5";
  vol_->EFL.InactiveEpoch = "4";
  // Drops the requests of the setup, so that the loop below sees those of the replay alone.
  emu().ClearRequests();
  EXPECT_EQ(Names(Replay()), (std::vector<std::string>{"n.txt", "<Last File scanned>"}));
  // No epoch was stopped or started: the active one goes on recording.
  for (const std::string& req : EflRequests("VOL1")) {
    EXPECT_EQ(req.find("EventEpoch"), std::string::npos) << req;
  }
  EXPECT_EQ(vol_->EFL.ActiveEpoch, "5");
  EXPECT_EQ(vol_->EFL.InactiveEpoch, "");
}

TEST_F(ReplayTest, EpochThatCannotBeStopped) {
  vol_->EFL.ActiveEpoch = "9";  // the file system does not know it
  EXPECT_EQ(Names(Replay()), (std::vector<std::string>{"<No files to scan>"}));
  // The marker is the same as for an empty epoch; the collector's failure and the unchanged handle
  // tell the two apart.
  EXPECT_EQ(collector_.Failed(), std::vector<std::string>{"Error reconciling"});
  EXPECT_EQ(vol_->EFL.ActiveEpoch, "9");
}

TEST_F(ReplayTest, FailureInTheEventsKeepsTheEpoch) {
  MakeDir(root_ + "/p");
  // Broken JSON, 4 bytes long, as the folder's scan info. An identity that cannot be read is an
  // error, unlike the missing one in EdgeCases, where the event is just skipped.
  ASSERT_EQ(::lsetxattr((root_ + "/p").c_str(), ".scaninfo", "{bad", 4, 0), 0);
  MakeFile(root_ + "/p/q");
  ActiveEpochWith(json::array({{{"name", "r.txt"}, {"action", 5}, {"realName", "p/q"}}}));
  // Made once epoch 5 records, so its creation comes after the rename. No record is expected for
  // it, as the failing event ends the replay.
  MakeFile(root_ + "/r.txt");
  const std::vector<FileErr> records = Replay();
  EXPECT_EQ(Names(records), (std::vector<std::string>{"<Error while consuming epoch>"}));
  EXPECT_EQ(collector_.Failed(), std::vector<std::string>{"Error reconciling"});
  // Not consumed: the next run replays it again.
  EXPECT_EQ(vol_->EFL.InactiveEpoch, "5");
  // The last state reported is the middle step, 6 recording and 5 waiting; the step that clears 5
  // must not follow.
  EXPECT_EQ(collector_.Epochs().back(), (scantest::RecordingCollector::Epoch{"6", "5", "vol1-id"}));
}

TEST_F(ReplayTest, OfflineVolume) {
  MakeFile(root_ + "/n.txt");
  ActiveEpochWith(json::array({{{"name", "n.txt"}, {"action", 1}}}));
  scanner::VolumeStates().SetVolumeState("VOL1", false);
  EXPECT_EQ(Names(Replay()), (std::vector<std::string>{"<Volume is offline>"}));
  EXPECT_EQ(collector_.Failed(), std::vector<std::string>{"Volume is offline"});
  // Epoch 5 was already stopped when the offline state ended the run, so it waits as the inactive
  // one.
  EXPECT_EQ(vol_->EFL.InactiveEpoch, "5");
}

TEST_F(ReplayTest, StopBeforeTheFirstEvent) {
  MakeFile(root_ + "/n.txt");
  ActiveEpochWith(json::array({{{"name", "n.txt"}, {"action", 1}}}));
  auto stop = std::make_shared<conc::Channel<int>>();
  // Send blocks until the request is taken, hence the extra thread. The loop below waits until the
  // request is pending, so the replay finds it before its first event. The thread is joined at the
  // end of the test, which therefore needs the replay to take the request.
  std::jthread sender([stop] { stop->Send(scanner::kStopRequest); });
  while (stop->WaitingSenders() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No marker: the driver that stopped it ends the collector.
  EXPECT_TRUE(Replay(stop, std::chrono::milliseconds(300)).empty());
  // A requested stop is no failure, yet the epoch stays unconsumed, as after an error.
  EXPECT_TRUE(collector_.Failed().empty());
  EXPECT_EQ(vol_->EFL.InactiveEpoch, "5");
}

}  // namespace
