// The scan-run driver: one scan run over this server's primary volumes.
//
// A run (startScanner) chooses the volumes, prepares each one with the
// collector (volume summary, checkpoint, queued status), reports the volumes
// the checkpoint lets it skip and the volumes of the last run that have
// gone, then scans the prepared volumes one after another: load gate, full
// walk or epoch replay, the collector task that posts the file records, and
// the volume's final status. With a version-1 collector the loop
// startV1Scanner runs a pass over all volumes at a fixed interval instead.
//
// Stop codes (model.h) reach the volume being scanned through the current
// volume's Signal queue. Every wait of a run (the load gate, an epoch
// replay, the version-1 loop's waits) also watches the run-control latch,
// which a stop request, a kill and a service-unavailable stop trip, so a
// stop never waits for a 60-second load re-check or a loop interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "scanner/collector/collector.h"
#include "scanner/model/model.h"
#include "scanner/volumes/volumes.h"

namespace scanner::walker {
class Scanner;
}

namespace scanner::driver {

// ---- The run request ----

struct VolumeScanInfo {
  std::string VolumeId;
  std::string AgentName;
  std::string LastScanStatus;
  std::string VolumeName;
};

struct ScanRunConfig {
  uint32_t ScannerRunID = 0;
  bool IsIncremental = false;
  std::map<std::string, VolumeScanInfo> LastScannedVolumes;  // by volume identity
  bool ToCheckMedia = false;
  std::string MediaVolPath;
};

// One volume chosen for a run.
using VolumeToScan = volumes::VolumeToScan;

// ---- Settings (the daemon's command line) ----

struct Settings {
  int Threads = 10;              // walker threads per volume
  bool FilterMirlShadow = true;  // false: scan a primary's Mirl shadow volume after it
  // Counts each run (and the version-1 loop); the daemon waits on it at
  // shutdown. May be null.
  conc::WaitGroup* MainWaitGroup = nullptr;
};
void Configure(const Settings& s);

// ---- Runs ----

// One run, in the calling task (the RPC handler starts it as a task).
void startScanner(ScanRunConfig config);
// A stop request for the run `runID`: hands code 0 to the running volume
// (bounded by the run's end) and posts the run state "stopped".
void stopScanner(uint32_t runID);
// The version-1 loop: a pass every `interval` until a stop; releases 1 of
// `mainWg` when it ends.
void startV1Scanner(std::chrono::nanoseconds interval, conc::WaitGroup* mainWg);
// The orderly stop of the process: sets the killed flag, trips the run
// latch and hands code 1 to the running volume (bounded by the run's end).
void KillScanner();
// After the main wait group has drained: ends the epoch keepers and the
// configuration watcher.
void Shutdown();

// The run status record the RPC service reads.
inline collector::RunStatus CurrentRunStatus() { return collector::ScannerRunState().Get(); }

// ---- One volume ----

class ScanRunner {
 public:
  std::shared_ptr<PerVol> VolumeInScan;
  collector::CheckPointEFLInfo checkEpochinfo;

  // Scans the volume: load gate, walk or replay, collector, final status.
  // Returns after the walk and the collector have ended. `stop` is the
  // run-control latch (the load gate ends when it fires); `volWg`, when
  // given, is released by 1 at the end.
  void Run(bool incremental, std::stop_token stop, conc::WaitGroup* volWg);
};

std::pair<ScanRunner, errs::error> InitiateVolumeScan(const VolumeToScan& vol, uint32_t runID, bool incremental,
                                                      int64_t runStartTime);
std::pair<ScanRunner, errs::error> SkipVolumeScanForCheckpoint(const VolumeToScan& vol, uint32_t runID,
                                                               int64_t runStartTime);
bool IsLastScanIncomplete(const std::map<std::string, VolumeScanInfo>& last);
std::string GetVolumeIDfromVolName(const std::string& volume);
// The version-1 loop's report of a kill: the volume's and the run's stop.
void SendKilledStatus(PerVol& vol);

// ---- What the driver calls on the host (replaceable by tests) ----
// By default: the volumes from the tier markers and the Mirl map, the load
// monitor's gate and weighted figure, and a sleep that ends on its stop.

struct Environment {
  // The volumes of a run.
  std::function<std::vector<VolumeToScan>(bool filterMirlShadow)> VolumesToScan;
  // The load gate: true once the load is below the threshold; false when
  // `stop` is tripped first.
  std::function<bool(std::stop_token stop)> LoadGate;
  // The weighted load in percent, for the log.
  std::function<double()> WeightedLoad;
  // Sleeps `d`; false when `stop` fires first (the version-1 loop's waits).
  std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)> Sleep;
};
// The current environment; SetEnvironment replaces the entries given.
Environment& CurrentEnvironment();
void SetEnvironment(Environment env);

}  // namespace scanner::driver
