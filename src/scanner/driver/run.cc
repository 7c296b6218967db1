// A scan run over the volumes, its stops (stop request, kill, server
// unavailable) and the version-1 loop.
#include <ctime>
#include <thread>
#include <vector>

#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/driver/driver.h"
#include "scanner/driver/state.h"
#include "scanner/efl/efl.h"
#include "storage/vfs/vfs.h"

namespace scanner::driver {

namespace coll = scanner::collector;

// ---- State ----

DriverState& Driver() {
  // Built on first use, which the language makes thread-safe, and never deleted, so a thread still
  // running while the process exits can keep using it. The host defaults are in place before the
  // first caller sees the reference.
  static auto* d = [] {
    auto* s = new DriverState();
    s->env = HostEnvironment();
    return s;
  }();
  return *d;
}

Environment Env() {
  std::lock_guard lk(Driver().mu);
  return Driver().env;
}
Environment& CurrentEnvironment() { return Driver().env; }
void SetEnvironment(Environment env) {
  std::lock_guard lk(Driver().mu);
  Environment& cur = Driver().env;
  // An empty callback leaves the one in use alone, so a caller can replace Sleep and keep the
  // other three.
  if (env.VolumesToScan) cur.VolumesToScan = std::move(env.VolumesToScan);
  if (env.LoadGate) cur.LoadGate = std::move(env.LoadGate);
  if (env.WeightedLoad) cur.WeightedLoad = std::move(env.WeightedLoad);
  if (env.Sleep) cur.Sleep = std::move(env.Sleep);
}

void Configure(const Settings& s) {
  std::lock_guard lk(Driver().mu);
  Driver().settings = s;
}
Settings CurrentSettings() {
  std::lock_guard lk(Driver().mu);
  return Driver().settings;
}

std::shared_ptr<PerVol> Current() {
  std::lock_guard lk(Driver().mu);
  return Driver().current;
}
void SetCurrent(std::shared_ptr<PerVol> vol) {
  std::lock_guard lk(Driver().mu);
  Driver().current = std::move(vol);
}

std::optional<int> TryTakeStop() {
  // Works on its own reference, taken under mu and used after mu is released, so SetCurrent may
  // swap the volume meanwhile without destroying this one.
  std::shared_ptr<PerVol> cur = Current();
  if (!cur || !cur->Signal) return std::nullopt;
  return cur->Signal->TryReceive();
}

bool AnyRunFlag() { return Driver().killed || Driver().stopped || coll::ServiceUnavailable().load(); }

bool HandOver(int code) {
  std::shared_ptr<PerVol> cur;
  std::stop_token bound;
  {
    // The volume and the end token are read under one lock because BeginRun replaces both under
    // it, so they belong to the same run. Send must then wait without mu: the end of a run takes
    // mu to fire handoverEnd, and would deadlock with a sender that still held it.
    std::lock_guard lk(Driver().mu);
    cur = Driver().current;
    bound = Driver().handoverEnd.get_token();
  }
  if (!cur || !cur->Signal) return false;
  return cur->Signal->Send(code, bound);
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

namespace {

// Starts a run's (or the loop's) state: flags cleared, a fresh current
// volume, latch and hand-over bound. Returns the latch's token.
std::stop_token BeginRun() {
  DriverState& d = Driver();
  // Both callers hold runMu, so the previous run has finished with these flags before they are
  // cleared.
  d.killed = false;
  d.stopped = false;
  coll::ServiceUnavailable().store(false);
  std::lock_guard lk(d.mu);
  // A placeholder with a Signal but no volume data. It lets a stop code be handed over during
  // preparation, before Run makes a real volume current.
  d.current = std::make_shared<PerVol>();
  d.current->Signal = std::make_shared<conc::Channel<int>>();
  // A stop source cannot be rearmed once it has fired, so each run gets new ones; tokens of the
  // previous run stay bound to their own source.
  d.latch = std::stop_source();
  d.handoverEnd = std::stop_source();
  return d.latch.get_token();
}

void TripLatch() {
  std::lock_guard lk(Driver().mu);
  // Stop callbacks registered on the latch run inside this call, with mu held, so they must not
  // take mu themselves.
  Driver().latch.request_stop();
}

// The service-unavailable stop: the first trigger of a run stops it with
// code 5; later ones are dropped.
void serviceUnavailableStop() {
  // Runs while the run it stops is in progress (the run joins it before it ends).
  const uint32_t runID = coll::ScannerRunState().ScanRunID();
  qlog::Errorf("Received service unavailable trigger");
  // Flag and latch are set before the hand-over, which can block until somebody takes the code.
  // Preparation and the load gate can thus react at once.
  Driver().stopped = true;
  TripLatch();
  qlog::Errorf("Sending service unavailable %+v ", Current() ? Current()->GetStatus() : ScannerStatus{});
  HandOver(kStopUnavailable);
  qlog::Errorf("Sent Service Not Available");
  coll::ScannerRunState().ResetIfRun(runID);
}

void ServiceUnavailableRoutine(std::shared_ptr<conc::Channel<int>> trigger, std::stop_token quit,
                               std::vector<std::jthread>& stoppers) {
  bool triggered = false;
  while (auto v = trigger->Receive(quit)) {
    qlog::Errorf("Recived kill from service unavailbale chan , and hence quiting ");
    if (triggered) {
      qlog::Errorf("Droping signal !Recived kill from service unavailbale chan but service unavailabe already triggered ");
      continue;
    }
    triggered = true;
    // Stored before the stopper thread starts, so once that thread sets stopped, the run also sees
    // that the service is unavailable and posts no end state to it.
    coll::ServiceUnavailable().store(true);
    // The stop gets a thread of its own because its hand-over may block; this loop stays free to
    // take and drop further triggers. The routine alone adds to stoppers, so the vector may be
    // touched elsewhere only after the routine is joined.
    stoppers.emplace_back(serviceUnavailableStop);
  }
  qlog::Errorf("Quitting service unavialbe routine");
}

// The mount path "/" ended; `path` is it or below it.
bool IsUnder(const std::string& path, const std::string& mount) {
  if (path == mount) return true;
  // The trailing slash keeps siblings apart: for mount "/mnt/a" the prefix is "/mnt/a/", which
  // matches "/mnt/a/x" but not "/mnt/ab". The mount "/" already ends in a slash and is used as it
  // is.
  const std::string prefix = (!mount.empty() && mount.back() == '/') ? mount : mount + "/";
  return path.rfind(prefix, 0) == 0;
}

}  // namespace

// ---- A run ----

void startScanner(ScanRunConfig config) {
  std::lock_guard runLock(Driver().runMu);
  // One copy serves the whole function, so Add and Done reach the same wait group even if
  // Configure is called during the run. ScanRunner::Run reads the settings afresh for each volume.
  const Settings settings = CurrentSettings();
  // 1.
  if (settings.MainWaitGroup) settings.MainWaitGroup->Add(1);
  const std::stop_token latch = BeginRun();
  coll::ScannerRunState().Set(config.ScannerRunID, "running");

  // 2. The service-unavailable routine and the volume wait group.
  auto trigger = std::make_shared<conc::Channel<int>>();
  coll::SetTriggerQueue(trigger);
  // Declared before the routine that holds a reference to it: locals are destroyed in reverse
  // order, so the routine's thread is joined before the vector goes away.
  std::vector<std::jthread> stoppers;
  std::stop_source quit;
  std::jthread routine([trigger, q = quit.get_token(), &stoppers] { ServiceUnavailableRoutine(trigger, q, stoppers); });
  conc::WaitGroup volWg;

  std::vector<VolumeToScan> volumes;
  std::vector<ScanRunner> prepared;
  // Each of the three exits below calls this once. The order of its steps matters, since it waits
  // for threads that may themselves be waiting for this run.
  auto finalStep = [&] {
    qlog::Debugf("Waiting to return from start scan");
    volWg.Wait();
    if (settings.MainWaitGroup) settings.MainWaitGroup->Done();
    TripLatch();
    if (!coll::ServiceUnavailable().load()) {
      // Kill outranks stop: with both flags set the run ends as "failed". With neither it is
      // "completed", even if single volumes failed.
      const char* state = Driver().killed ? "failed" : Driver().stopped ? "stopped" : "completed";
      (void)coll::UpdateScannerRun(config.ScannerRunID, Now(), state, "", coll::ScannerRunState());
    }
    quit.request_stop();
    // Once the routine is joined no further stopper can be added, so the later clear joins all of
    // them.
    routine.join();
    coll::SetTriggerQueue(nullptr);
    trigger->Close();
    {
      std::lock_guard lk(Driver().mu);
      // Releases senders whose code nobody will take any more. This has to come before stoppers is
      // cleared, or the join there could wait forever on a thread blocked in HandOver.
      Driver().handoverEnd.request_stop();
      Driver().runStart = Now();
      // From here on stopScanner finds no run and returns without posting anything.
      Driver().current.reset();
    }
    stoppers.clear();  // joins a service-unavailable stop still handing over
    coll::ScannerRunState().ResetIfRun(config.ScannerRunID);
    qlog::Debugf("Scan Complete");
  };

  // 3.
  volumes = Env().VolumesToScan(settings.FilterMirlShadow);
  qlog::Debugf("Found %d volumes to scan with incremental scan %v", volumes.size(), config.IsIncremental);
  // 4.
  (void)coll::UpdateScannerRun(config.ScannerRunID, Now(), "running", "", coll::ScannerRunState());
  const int64_t runStart = Now();
  {
    std::lock_guard lk(Driver().mu);
    Driver().runStart = runStart;
  }
  // 5.
  const bool incomplete = IsLastScanIncomplete(config.LastScannedVolumes);
  qlog::Debugf("Earlier scan scanned %v and check point scan status is %v", config.LastScannedVolumes.size(),
               incomplete);

  // 6. Preparation.
  for (const VolumeToScan& vol : volumes) {
    // Taking the code releases the sender waiting in HandOver. The loop goes on instead of
    // breaking, so the flag set here makes the check below pass over the remaining volumes while
    // later codes are still taken.
    if (std::optional<int> code = TryTakeStop()) {
      qlog::Debugf("Received stop in scanner main routine %d", *code);
      if (*code == kStopRequest || *code == kStopUnavailable) Driver().stopped = true;
      if (*code == kStopKill) Driver().killed = true;
      continue;
    }
    if (AnyRunFlag()) {
      qlog::Errorf("Run has been stopped for %s in startScanner", vol.VolumeName);
      continue;
    }
    if (VolumeStates().IsVolumeOffline(vol.VolumeName)) {
      qlog::Debugf("Skipping volume %s as it is offline ", vol.VolumeName);
      continue;
    }
    auto [mount, merr] = vfs::GetMountPathFromVolumeName(vol.VolumeName);
    if (merr) {
      qlog::Errorf("Error while getting mount path from vol name %s", vol.VolumeName);
      continue;
    }
    if (config.ToCheckMedia && IsUnder(config.MediaVolPath, mount)) {
      qlog::Debugf("Skipping volume %s as it is a media volume ", vol.VolumeName);
      continue;
    }
    const std::string volID = GetVolumeIDfromVolName(vol.VolumeName);
    std::string lastStatus = "completed";
    if (auto it = config.LastScannedVolumes.find(volID); it != config.LastScannedVolumes.end()) {
      lastStatus = it->second.LastScanStatus;
    }
    ScanRunner sr;
    errs::error err;
    // Resumes a run that was cut short. If A was "completed" and B "stopped" last time, incomplete
    // is true, so A is skipped and B is scanned. If both were "completed", incomplete is false and
    // both are scanned. API version 1 has no such skip.
    if (coll::APIVersion() != 1 && incomplete && lastStatus == "completed") {
      qlog::Debugf("Skipping volume scan %v ", vol);
      std::tie(sr, err) = SkipVolumeScanForCheckpoint(vol, config.ScannerRunID, runStart);
    } else {
      qlog::Debugf("Adding volume to scan %+v", vol);
      std::tie(sr, err) = InitiateVolumeScan(vol, config.ScannerRunID, config.IsIncremental, runStart);
      // Only volumes prepared without error are scanned later; a skipped volume never gets here,
      // as its completed status has already been posted.
      if (!err) prepared.push_back(sr);
    }
    if (err) qlog::Errorf("An error for volume scan %v with error %v", vol, err);
    // Erasing the ID keeps this volume out of the deletion pass below. It is done after a failed
    // preparation too, provided the failure came after the ID was read.
    if (sr.VolumeInScan) {
      const std::string id = sr.VolumeInScan->GetStatus().VolumeID;
      if (!id.empty()) config.LastScannedVolumes.erase(id);
    }
  }

  // 7.
  if (coll::ServiceUnavailable().load()) {
    for (const ScanRunner& sr : prepared) {
      qlog::Errorf("Run has been stopped for %s because service was unavailable ",
                   sr.VolumeInScan->GetStatus().VolumeName);
    }
    finalStep();
    return;
  }
  // These volumes were already reported as queued, so each needs a stop status even though its
  // scan never began.
  if (Driver().stopped || Driver().killed) {
    for (const ScanRunner& sr : prepared) {
      qlog::Errorf("Run has been stopped for %s", sr.VolumeInScan->GetStatus().VolumeName);
      coll::SendVolumeStopStatus(*sr.VolumeInScan);
    }
    finalStep();
    return;
  }
  // Must stay behind the two early exits: a stopped preparation passes over volumes without
  // erasing them, and they would be reported as deleted here.
  for (const auto& [id, info] : config.LastScannedVolumes) {
    qlog::Debugf("Deleted volume %s", id);
    ScannerStatus s;
    s.AgentName = info.AgentName;
    s.VolumeID = info.VolumeId;
    s.VolumeName = info.VolumeName;
    s.LastScannedTime = runStart;
    s.ScannerRunID = config.ScannerRunID;
    s.StartTime = Now();
    s.EndTime = Now();
    s.Status = "deleted";
    s.Description = "Volume has been deleted";
    (void)coll::SendVolStatus(s);
    // A volume that left the scan keeps no epoch alive.
    if (!info.VolumeName.empty()) efl::StopEpochKeeper(info.VolumeName);
  }
  for (ScanRunner& sr : prepared) {
    PerVol& vol = *sr.VolumeInScan;
    const std::string name = vol.GetStatus().VolumeName;
    qlog::Debugf("Running for %v ", vol.GetStatus());
    // Read again for each volume, since the Run of the one before may have set a flag. The
    // remaining volumes then each get a stop status instead of staying queued.
    if (Driver().stopped || Driver().killed) {
      qlog::Errorf("Run has been stopped for %s", name);
      coll::SendVolumeStopStatus(vol);
    } else if (VolumeStates().IsVolumeOffline(name)) {
      // Checked again after preparation because earlier volumes may have been scanning for a long
      // time since.
      qlog::Errorf("Skipping scan for volume %s as offline ", name);
      coll::SendVolumeFailedStatus(vol, "Volume is offline");
    } else if (std::optional<int> code = TryTakeStop()) {
      qlog::Debugf("Received stop for volume %s in main loop ", name);
      // Between two scans the current volume is still the previous one, or the placeholder before
      // the first. A code handed to it after its Run stopped listening is picked up here.
      if (*code == kStopRequest || *code == kStopUnavailable) Driver().stopped = true;
      if (*code == kStopKill) Driver().killed = true;
      coll::SendVolumeStopStatus(vol);
    } else {
      qlog::Debugf("Running scan for volume %s ", name);
      // Counted before Run, which calls Done on each of its return paths.
      volWg.Add(1);
      coll::SendVolumeRunningStatus(vol);
      // Blocks until this volume's tasks have ended, so volumes are scanned one after another.
      sr.Run(config.IsIncremental, latch, &volWg);
    }
  }
  qlog::Debugf("Successfully completed scanning of %d volumes ", volumes.size());
  finalStep();
}

void stopScanner(uint32_t runID) {
  qlog::Debugf("Received stop trigger for scanner run id %u.", runID);
  // Without a run there would be no receiver for the code, and the flag would not belong to
  // anything in progress.
  if (!Current()) {
    // No run to hand the code to: nothing is stopped and nothing is posted.
    qlog::Errorf("No scan run in progress to stop for run id %v", runID);
    return;
  }
  Driver().stopped = true;
  TripLatch();
  qlog::Debugf("Sending stop %+v", Current() ? Current()->GetStatus() : ScannerStatus{});
  // Waits until the code is taken or the run ends. The result is not needed: the latch is already
  // tripped, and the stopped state is posted either way.
  HandOver(kStopRequest);
  qlog::Debugf("Sent stop");
  (void)coll::UpdateScannerRun(runID, Now(), "stopped", "Scanner stopped manually.", coll::ScannerRunState());
  // The run may have ended and the server started the next one meanwhile.
  coll::ScannerRunState().ResetIfRun(runID);
}

void KillScanner() {
  // Set even when no run is in progress; BeginRun clears the flag and replaces the latch, so a
  // kill sent while idle does not carry over into the next run.
  Driver().killed = true;
  TripLatch();
  if (Current()) {
    qlog::Debugf("Scanner received kill 2 !!!!");
    HandOver(kStopKill);
  }
}

// Ends the background tasks only. A run in progress is not stopped here; that takes stopScanner or
// KillScanner.
void Shutdown() {
  efl::StopAllEpochKeepers();
  coll::StopConfigWatcher();
}

void SendKilledStatus(PerVol& vol) {
  qlog::Debugf("Sending stop status killed");
  coll::SendVolumeStopStatus(vol);
  (void)coll::UpdateScannerRun(coll::ScannerRunState().ScanRunID(), Now(), "stopped", "Scanner has got killed status.",
                               coll::ScannerRunState());
  const ScannerStatus s = vol.GetStatus();
  qlog::Debugf("Received killed status. Stopping volume %v %s", s.VolumeName, s.Status);
}

// ---- The version-1 loop ----

void startV1Scanner(std::chrono::nanoseconds interval, conc::WaitGroup* mainWg) {
  constexpr std::chrono::hours kDefaultInterval(7 * 24);
  if (interval <= std::chrono::nanoseconds::zero()) {
    qlog::Errorf("Scan interval %v is not usable, scanning every %v", interval.count(), "168h0m0s");
    // With a zero or negative interval the next pass would always be due already and the loop
    // would never sleep. Seven days is the 168 hours named in the log line.
    interval = kDefaultInterval;
  }
  std::lock_guard runLock(Driver().runMu);
  const std::stop_token latch = BeginRun();
  const Settings settings = CurrentSettings();
  qlog::Debugf("Starting scanner loop: Will runn every %v", interval);
  // Copied once, so a later SetEnvironment does not change this loop's own calls, while Run
  // fetches the load gate anew for each volume.
  const Environment env = Env();
  auto next = std::chrono::steady_clock::now() + interval;
  bool end = false;
  while (!end) {
    // The ticker: the first pass one interval after the start.
    const auto wait = next - std::chrono::steady_clock::now();
    if (wait > std::chrono::nanoseconds::zero() && !env.Sleep(wait, latch)) break;
    // Counted from the planned time, not from the end of a pass. With a 60-minute interval, a pass
    // that starts at minute 60 and takes 90 ends at 150; the one due at 120 then starts at once
    // and the next is due at 180.
    next += interval;
    if (TryTakeStop() || latch.stop_requested()) break;
    std::vector<VolumeToScan> volumes = env.VolumesToScan(settings.FilterMirlShadow);
    qlog::Debugf("Found %d volumes to scan ", volumes.size());
    const int64_t runStart = Now();
    std::vector<ScanRunner> prepared;
    for (const VolumeToScan& vol : volumes) {
      // Either sign is enough: a code on offer, or the latch, which stays tripped even if the code
      // has not been handed over yet.
      if (TryTakeStop() || latch.stop_requested()) {
        qlog::Debugf("Received kill signal in v1 scanner ");
        end = true;
        break;
      }
      auto [sr, err] = InitiateVolumeScan(vol, 0, false, runStart);
      if (err) {
        qlog::Errorf("An error for volume scan %v with error %v", vol, err);
        continue;
      }
      prepared.push_back(sr);
    }
    if (end) break;
    // A ten-second pause between preparation and scanning, which a tripped latch cuts short and
    // turns into the end of the loop.
    if (!env.Sleep(std::chrono::seconds(10), latch)) break;
    for (ScanRunner& sr : prepared) {
      if (TryTakeStop() || latch.stop_requested()) {
        if (std::shared_ptr<PerVol> cur = Current()) SendKilledStatus(*cur);
        end = true;
        break;
      }
      // No wait group is needed, since Run returns only when the volume is finished. The false
      // makes it a full walk, whatever epochs the server named.
      sr.Run(false, latch, nullptr);
    }
    if (end) break;
    qlog::Debugf("Successfully completed scanning of %d volumes ", volumes.size());
  }
  {
    std::lock_guard lk(Driver().mu);
    // The current volume stays set after the loop, so it is this bound that keeps HandOver from
    // waiting for a receiver that is gone.
    Driver().handoverEnd.request_stop();
  }
  if (mainWg) mainWg->Done();
  Driver().stopped = true;
}

}  // namespace scanner::driver
