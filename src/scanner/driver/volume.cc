// One volume: its preparation with the server, the checkpoint skip, and its
// scan (load gate, walk or replay, collector, final status).
#include <thread>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "scanner/collector/collector.h"
#include "scanner/driver/driver.h"
#include "scanner/driver/state.h"
#include "scanner/efl/efl.h"
#include "scanner/record/record.h"
#include "scanner/volinfo/volinfo.h"
#include "scanner/walker/walker.h"
#include "storage/vfs/vfs.h"

namespace scanner::driver {

namespace coll = scanner::collector;

// Takes one volume from preparation to its final status. InitiateVolumeScan finds the mount,
// checks the root identity, reads the volume's XML and posts a summary, whose reply fills in the
// run ID and epochs that Run depends on; Run must therefore follow an error-free preparation.
// SkipVolumeScanForCheckpoint shares the first steps but just posts a completed status. Run makes
// its volume the current one for stop codes, starts a collector task and a walk task on the same
// volume record, and returns only when both have ended.
std::string GetVolumeIDfromVolName(const std::string& volume) {
  const std::string path = volinfo::VolumeInfoPath(volume);
  std::string id;
  if (!path.empty()) id = volinfo::XmlParse(path).Info.VolumeID;
  qlog::Debugf("Volume ID from VolName %s : %s", volume, id);
  return id;
}

bool IsLastScanIncomplete(const std::map<std::string, VolumeScanInfo>& last) {
  for (const auto& [id, info] : last) {
    // One stopped volume is enough. Other states, such as "failed", do not count, and an empty map
    // means nothing is incomplete.
    if (info.LastScanStatus == "stopped") return true;
  }
  return false;
}

namespace {

// The agent name of a volume's records: its cluster resource, else its server.
std::string AgentName(const VolumeToScan& vol) { return vol.CN.empty() ? vol.Server : vol.CN; }

// Mount path and root identity of a new record (steps shared by the
// preparation and the checkpoint skip).
errs::error Mount(const VolumeToScan& vol, PerVol& rec) {
  auto [root, err] = vfs::GetMountPathFromVolumeName(vol.VolumeName);
  if (err) return err;
  rec.Root = root;
  return nullptr;
}

errs::error RootIdentity(PerVol& rec) {
  // Called for its effect and its error; the ID it returns is not kept here.
  if (auto [id, err] = record::SetVolFileID(rec.Root); err) {
    qlog::Errorf("Cannot set fileid for %s: %v", rec.Root, err);
    return err;
  }
  return nullptr;
}

}  // namespace

std::pair<ScanRunner, errs::error> InitiateVolumeScan(const VolumeToScan& vol, uint32_t runID, bool incremental,
                                                      int64_t runStartTime) {
  ScanRunner sr;
  // Created first so that the error returns carry a record too: startScanner looks for a volume ID
  // in it even after a failure.
  sr.VolumeInScan = std::make_shared<PerVol>();
  PerVol& rec = *sr.VolumeInScan;
  rec.LastScannedTime = runStartTime;
  // Each volume has its own channel, so a code offered to one volume cannot be received by
  // another.
  rec.Signal = std::make_shared<conc::Channel<int>>();
  rec.IsOld = coll::APIVersion() == 1;
  qlog::Infof("Get initial data to scanning Volume : %v", vol);

  if (VolumeStates().IsVolumeOffline(vol.VolumeName)) {
    qlog::Debugf("Skipping volume %s as it is offline ", vol.VolumeName);
    return {sr, vornerr::New(vornerr::ErrUnknownVolume, "Volume is offline.")};
  }
  if (errs::error err = Mount(vol, rec)) return {sr, err};
  {
    ScannerStatus st = rec.GetStatus();
    st.ScannerRunID = runID;
    rec.SetStatus(st);
  }
  // The level is tested first because the arguments of Debugf are evaluated whatever the level,
  // and reading the load is work worth doing only when it is logged.
  if (qlog::CurrentLevel() >= qlog::DebugLevel) {
    qlog::Debugf("Starting ::%v with status:%.4f% ", vol, Env().WeightedLoad ? Env().WeightedLoad() : 0.0);
  }
  if (errs::error err = RootIdentity(rec)) return {sr, err};

  auto [summary, status] =
      volinfo::XmlParseToJson(volinfo::VolumeInfoPath(vol.VolumeName), AgentName(vol), runID, runStartTime);
  // Replaces the whole status, including the run ID stored above, which is why runID is also
  // passed to the parse.
  rec.SetStatus(status);
  summary.IsIncr = incremental;
  // The ID is what the last run's volumes are looked up by and what SetEpoch is given later, so a
  // volume without one cannot go on.
  if (status.VolumeID.empty()) {
    qlog::Errorf("The volume id is empty: %v", vol.VolumeName);
    return {sr, vornerr::New(vornerr::ErrUnknownVolume, "Volume id is empty.")};
  }
  // Last check before the volume is announced to the server. Because an error is returned,
  // startScanner does not add the volume to its prepared list and so does not post a second stop
  // status for it.
  if (AnyRunFlag()) {
    qlog::Errorf("Run has been stopped for %s", vol.VolumeName);
    qlog::Debugf("Sending stop status initiate volume scan");
    coll::SendVolumeStopStatus(rec);
    return {sr, vornerr::New(vornerr::ErrUnknown, "Received stop or killed or service unavailable")};
  }
  qlog::Debugf("Sending volSummary json ::%+v", summary);
  if (errs::error err = coll::PostVolumeSummary(summary, &sr.checkEpochinfo)) {
    qlog::Errorf("Cannot get Checkpoint info for %s: %v", vol.VolumeName, err);
    return {sr, err};
  }
  {
    ScannerStatus st = rec.GetStatus();
    // This ID comes from the server's reply and is separate from ScannerRunID, which the caller
    // supplied.
    st.RunID = sr.checkEpochinfo.RunID;
    rec.SetStatus(st);
  }
  rec.EFL.VolName = vol.VolumeName;
  rec.EFL.ActiveEpoch = sr.checkEpochinfo.Epoch.Active;
  rec.EFL.InactiveEpoch = sr.checkEpochinfo.Epoch.Inactive;
  // Sent last, so a volume is reported as queued only when nothing in its preparation can fail any
  // more.
  coll::SendVolumeQueuedStatus(rec);
  qlog::Debugf("The run status is ::%+v", rec.GetStatus());
  return {sr, nullptr};
}

std::pair<ScanRunner, errs::error> SkipVolumeScanForCheckpoint(const VolumeToScan& vol, uint32_t runID,
                                                               int64_t runStartTime) {
  ScanRunner sr;
  sr.VolumeInScan = std::make_shared<PerVol>();
  PerVol& rec = *sr.VolumeInScan;
  // No Signal is created: startScanner never runs this record or makes it current, so it takes no
  // stop codes.
  rec.LastScannedTime = runStartTime;
  qlog::Infof("Start skipping Volume : %v", vol);
  if (errs::error err = Mount(vol, rec)) return {sr, err};
  {
    ScannerStatus st = rec.GetStatus();
    st.ScannerRunID = runID;
    rec.SetStatus(st);
  }
  if (errs::error err = RootIdentity(rec)) return {sr, err};
  auto [summary, status] =
      volinfo::XmlParseToJson(volinfo::VolumeInfoPath(vol.VolumeName), AgentName(vol), runID, runStartTime);
  rec.SetStatus(status);
  if (status.VolumeID.empty()) {
    qlog::Errorf("The volume id is empty: %v", vol.VolumeName);
    // Unlike InitiateVolumeScan this returns no error; nothing is posted, as the status would not
    // identify a volume.
    return {sr, nullptr};
  }
  coll::SkipVolume skip;
  skip.VolumeMetaData = summary;
  // A reference into the message, so the fields set below are part of what is posted.
  ScannerStatus& s = skip.VolScanStatus;
  s.AgentName = status.AgentName;
  s.VolumeID = status.VolumeID;
  s.VolumeName = status.VolumeName;
  s.LastScannedTime = runStartTime;
  s.ScannerRunID = runID;
  s.StartTime = Now();
  s.EndTime = Now();
  s.Status = "completed";
  s.Description = "Volume scan has been skipped";
  qlog::Debugf("Sending volume skipped volSummary json ::%+v", skip);
  if (errs::error err = coll::PostSkipVolume(skip)) {
    qlog::Errorf("Could not send skip status for volume %s: %v", vol.VolumeName, err);
    return {sr, err};
  }
  return {sr, nullptr};
}

void ScanRunner::Run(bool incremental, std::stop_token stop, conc::WaitGroup* volWg) {
  std::shared_ptr<PerVol> vol = VolumeInScan;
  // From here stop codes go to this volume, but its channel is first read once the walk has
  // started. Until then it is the latch, passed in as stop, that can end the load gate early.
  SetCurrent(vol);
  const Settings settings = CurrentSettings();
  auto collStop = std::make_shared<conc::Channel<int>>();
  auto walkerSig = std::make_shared<conc::Channel<int>>();
  conc::WaitGroup perVol;
  std::unique_ptr<coll::VolumeCollector> collector;
  std::jthread collectorTask, walkerTask;
  std::unique_ptr<walker::Scanner> scanner;
  bool walkStarted = false;
  const std::string volName = vol->GetStatus().VolumeName;

  auto finish = [&] {
    qlog::Infof("Waitin for scan run to complete");
    // Without a walk nothing else would end the collector, so it is told to quit. The send is
    // bounded by Done, so a collector that has already ended does not block it.
    if (collector && !walkStarted) collStop->Send(kStopCollectorQuiet, collector->Done());
    perVol.Wait();
    // Both tasks hold references to locals of Run, so they have to be joined before it returns.
    if (walkerTask.joinable()) walkerTask.join();
    if (collectorTask.joinable()) collectorTask.join();
    if (volWg) volWg->Done();
    qlog::Infof("Scan run complete");
  };

  // 2. The load gate.
  if (!Env().LoadGate(stop)) {
    // Neither task exists yet, so this just releases the caller's wait group.
    finish();
    return;
  }
  // 3.
  coll::SendVolumeRunningStatus(*vol);
  // Must exist before the scanner and the collector are created, since both are given this record.
  vol->FileChannel = std::make_shared<RecordQueue>(kRecordQueueSize);

  // 4. Replay or full walk.
  const bool replay = incremental && (!checkEpochinfo.Epoch.Active.empty() || !checkEpochinfo.Epoch.Inactive.empty());
  errs::error walkerErr;
  // Replay needs an incremental run and at least one epoch name. An incremental run with neither,
  // such as one with no checkpoint yet, takes the full walk instead.
  if (replay) {
    qlog::Infof("Reconciling from epoch %s", vol->Root);
    vol->RunType = 1;
    scanner = walker::Scanner::scannerInit(settings.Threads, vol, &coll::WalkerClient());
    scanner->RunType = 1;
  } else {
    // Cleaning also empties the handle's two epochs, so SetEpoch then posts empty names. It has to
    // come before the walk: an incremental full walk starts a new epoch, which a later cleaning
    // would remove.
    vol->EFL.CleanEpochs(checkEpochinfo.Epoch.Active, checkEpochinfo.Epoch.Inactive);
    (void)coll::SetEpoch(vol->EFL.ActiveEpoch, vol->EFL.InactiveEpoch, vol->GetStatus().VolumeID);
    qlog::Infof("Starting full scan %s", vol->Root);
    std::tie(scanner, walkerErr) =
        walker::Scanner::NewScanner(settings.Threads, vol, incremental, &coll::WalkerClient());
    // The failure is kept for the check after the collector's start, where it is reported and the
    // collector is shut down again.
    if (walkerErr) scanner.reset();
    vol->RunType = 0;
  }

  // 5. The collector.
  perVol.Add(1);
  collector = std::make_unique<coll::VolumeCollector>(vol, replay, collStop);
  // The wait group is raised before the thread starts; otherwise a Wait could see zero and return
  // while the collector was still starting.
  collectorTask = std::jthread([&collector, &perVol] { collector->CollectorInit(&perVol); });

  // 6, 7.
  if (VolumeStates().IsVolumeOffline(volName)) {
    // The load gate may have held this volume back for a while, so its state is checked again. No
    // walk has started, so finish also tells the collector to quit.
    qlog::Errorf("Skipping scan for volume %s as offline ", volName);
    coll::SendVolumeFailedStatus(*vol, "Volume is offline");
    finish();
    return;
  }
  if (!scanner) {
    qlog::Errorf("Cannot start scanner for %s: %v", vol->Root, walkerErr);
    coll::SendVolumeFailedStatus(*vol, "Couldn't start scanner");
    finish();
    return;
  }

  // 8. The walk (a replay runs whole inside Start, so Start gets a task of
  // its own and the wait below can take a stop meanwhile).
  perVol.Add(1);
  // From now on finish leaves the collector alone, relying on the walk's end or a stop code to end
  // it.
  walkStarted = true;
  walkerTask = std::jthread([&scanner, &perVol, walkerSig] { scanner->Start(&perVol, walkerSig); });

  // 9. The walk's end or a stop code.
  if (std::optional<int> code = vol->Signal->Receive(scanner->Exit())) {
    qlog::Debugf("Received stop in Scanner run %d ", coll::ScannerRunState().ScanRunID());
    // Every code other than these two counts as a kill here.
    if (*code == kStopRequest || *code == kStopUnavailable) {
      Driver().stopped = true;
    } else {
      Driver().killed = true;
    }
    // Each send is bounded by its receiver's own end, so a collector or walker that has already
    // finished cannot hold up the stop.
    collStop->Send(*code, collector->Done());
    walkerSig->Send(*code, scanner->Exit());
    scanner->Stop();
    qlog::Debugf("Sending stop status monitor loop");
    coll::SendVolumeStopStatus(*vol);
    qlog::Infof("Scan stopped, stopping the scanner threads %v", vol->GetStatus());
  } else {
    qlog::Infof("Scan routine exited");
  }

  // 10. The collector has posted every batch once the wait group is done;
  // only then is the volume reported, with the batches the server refused.
  perVol.Wait();
  // Only a volume still marked running gets its end status here, so one already reported as
  // stopped is not reported again as completed.
  if (vol->GetStatus().Status == "running") {
    const int refused = collector->RefusedBatches();
    // A single refused batch makes the volume failed, because its records on the server would be
    // incomplete; with zero it is completed.
    if (refused > 0) {
      coll::SendVolumeFailedStatus(
          *vol, gofmt::Sprintf("Scan incomplete: %d batches of file records were not taken by the collector", refused));
    } else {
      qlog::Debugf("Completed scan for volume %v", volName);
      coll::SendVolumeCompletedStatus(*vol);
    }
  }
  // The wait inside returns at once by now; what remains is joining the threads and releasing the
  // caller's wait group.
  finish();
}

}  // namespace scanner::driver
