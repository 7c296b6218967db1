// The scanner's client of the Quarn server's collector, and the collector
// task that batches one volume's file records and posts them.
//
// Start-up (DiscoverVornWithRetry) builds the TLS client, finds the server,
// fetches the agent configuration, obtains the access token, settles the
// collector's API version (2, else 1) and registers the scanner and its
// cluster resources. Afterwards every collector endpoint is one POST of a
// JSON body to "https://<collector address>/api/v<version>/collector/<name>"
// with the access token as the whole "Authorization" value; an endpoint
// newer than the server's version is skipped and counts as success.
//
// Every call has a time limit (kCallTimeout, the whole exchange); 503 and
// 504 are posted again at once, three posts in all; transport errors are not
// retried. While a scan run is in progress (the run status record holds a
// run id), a 404, 503, 504 or transport failure puts kStopUnavailable on the
// run's trigger queue so that the run driver stops the run; once the driver
// has set the service-unavailable flag every call fails at once.
//
// The access token is never written to the log: requests are logged without
// their headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/acfg/configwatch.h"
#include "foundation/conc/channel.h"
#include "foundation/conc/wait_group.h"
#include "foundation/discovery/discovery.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "scanner/model/model.h"
#include "storage/vfs/vfs.h"

namespace https {
class Client;
}

namespace scanner::collector {

// ---- Bodies and replies ----

struct ServerMetadataJSON {
  std::string Name;        // "servername"
  std::string Host;        // "host_uri"
  std::string Port;        // "port"
  std::string FDN;         // "fqdn"
  bool IsCluster = false;  // "iscluster"
  bool IsServer = false;   // "isserver"
  static constexpr auto GoJsonFields();
  gofmt::Value GoValue() const;
};

struct EpochInfo {
  std::string Active;    // "active"
  std::string Inactive;  // "inactive"
  static constexpr auto GoJsonFields();
};

// The volumesummary reply: the server's checkpoint of the volume.
struct CheckPointEFLInfo {
  uint32_t RunID = 0;         // "runid"
  std::string LastRunStatus;  // "lastrunstatus"
  EpochInfo Epoch;            // "epoch_info"
  static constexpr auto GoJsonFields();
  gofmt::Value GoValue() const;
};

struct EpochReq {
  EpochInfo Epoch;    // "epoch"
  std::string VolID;  // "volid"
  static constexpr auto GoJsonFields();
};

struct ScannerRunStatus {
  uint32_t ScannerRunID = 0;  // "scannerrunID"
  int64_t EndTime = 0;        // "endtime"
  std::string Status;         // "status"
  std::string Description;    // "description"
  static constexpr auto GoJsonFields();
};

struct SkipVolume {
  VolumeSummaryJson VolumeMetaData;  // "volmetadata"
  ScannerStatus VolScanStatus;       // "volscanstatus"
  static constexpr auto GoJsonFields();
  gofmt::Value GoValue() const;
};

// One batch of file records: the body of "detaileddata".
struct Collector {
  bool IsInc = false;            // "isinc"
  uint32_t RunID = 0;            // "runID"
  std::string VolID;             // "volumeID"
  int64_t ChunkNo = 0;           // "chunkNo"
  std::vector<FileJSON> Files;   // "files", [] when empty
  // The batch's JSON form.
  std::pair<std::string, errs::error> Marshal() const;
};

inline constexpr size_t kBatchSize = 1000;

// ---- Errors ----

// A call whose final answer was not 200: "Request to Quarn Server failed
// with status: <reason phrase> and code: <status> ".
class UnsuccessfulStatusCodeError : public errs::ErrorRecord {
 public:
  explicit UnsuccessfulStatusCodeError(int status) : status_(status) {}
  std::string Error() const override;
  int Status() const { return status_; }

 private:
  int status_;
};
// The status of an UnsuccessfulStatusCodeError; 0 for any other error.
int UnsuccessfulStatus(const errs::error& err);

// ---- The daemon's run status record ----

inline constexpr const char* kYetToStart = "Yet to Start";

struct RunStatus {
  uint32_t ScanRunID = 0;          // the run in progress; 0 when none
  std::string Status = kYetToStart;
  gofmt::Value GoValue() const;
};

// One process-wide record; every access takes its lock.
class RunStatusRecord {
 public:
  RunStatus Get() const;
  void Set(uint32_t scanRunID, std::string status);
  void SetStatus(std::string status);  // keeps the run id
  // The same, only while the record still names run `scanRunID`: what a run
  // that has ended, or its stop, does late never touches the next run's state.
  void SetStatusOf(uint32_t scanRunID, std::string status);
  // Back to no run ("Yet to Start"), only while the record names `scanRunID`.
  void ResetIfRun(uint32_t scanRunID);
  uint32_t ScanRunID() const;

 private:
  mutable std::mutex mu_;
  RunStatus rec_;  // guarded by mu_
};
RunStatusRecord& ScannerRunState();

// ---- Package state ----

// The longest a collector call (one post, connect to last byte) may take.
inline constexpr std::chrono::seconds kCallTimeout{60};
// The most file-record posts in flight for one volume; the collector waits
// for a slot, so a slow server slows the walk instead of growing memory.
inline constexpr int kMaxPostsInFlight = 4;

// The collector API version in use: 2 at start, 1 after the fall-back.
uint8_t APIVersion();
void SetAPIVersion(uint8_t v);

// The flag that, once set by the run driver, makes every call fail at once.
std::atomic<bool>& ServiceUnavailable();

// The run's service-unavailable trigger queue (installed by the run driver
// for each run, null between runs). A send on it ends when the driver's
// routine takes the value or the queue is closed.
void SetTriggerQueue(std::shared_ptr<conc::Channel<int>> q);

// ---- Start-up ----

// Builds the process's TLS client (trust store from the CA folder, the
// client certificate and key, TLS 1.2 to 1.3) with the call time limit.
errs::error InitClient();
errs::error InitClient(std::chrono::milliseconds callTimeout);

// The start-up sequence; may end the process (discovery given up: 32; agent
// disabled: 0).
errs::error DiscoverVorn(const std::string& cfgServer, acfg::ConfigCallback callback,
                         std::shared_ptr<acfg::DoneQueue> watcherDone);
// Up to three tries of DiscoverVorn, 300 s apart (on the daemons' pause clock).
errs::error DiscoverVornWithRetry(const std::string& cfgServer, acfg::ConfigCallback callback,
                                  std::shared_ptr<acfg::DoneQueue> watcherDone);
// What DiscoverVorn does once the server is found: configuration, token,
// API version, configuration watcher, registrations.
errs::error ConnectCollector(const discovery::QuarnInfo& quarnInfo, acfg::ConfigCallback callback,
                             std::shared_ptr<acfg::DoneQueue> watcherDone);
// The configuration servers the last start-up connected through (discovery's
// answer); the RPC service admits them as peers.
std::vector<std::string> ConfigServers();
// Ends the configuration watcher start-up left running and waits for it
// (shutdown, after the watcher's done queue was closed).
void StopConfigWatcher();
// Posts "scnregsiter" for one cluster resource (skipped with version 1).
std::pair<ServerMetadataJSON, errs::error> RegisterResource(const vfs::ResourceData& res);

// For tests that have no directory: use `client` and `token` as start-up
// would have left them; collector calls go to `host` ("host:port").
void InstallForTest(std::shared_ptr<https::Client> client, std::string host, std::function<std::string()> token);

// ---- Endpoints ----

// An endpoint call routine: posts `body` (already JSON) and, when `reply`
// is given, decodes the answer into it.
using ReplyDecoder = std::function<errs::error(const std::string& body)>;
using EndpointCall = std::function<errs::error(const std::string& jsonBody, const ReplyDecoder* reply)>;
EndpointCall sendRESTReq(std::string endpoint, uint8_t minVersion);

errs::error IsAlive();
errs::error RegisterServer(const ServerMetadataJSON& body);
// Posts the summary; with version 2 and `checkpoint` given, reads the reply.
errs::error PostVolumeSummary(const VolumeSummaryJson& summary, CheckPointEFLInfo* checkpoint);
errs::error PostSkipVolume(const SkipVolume& body);
// Posts the run state and, in every case, sets `record`'s status text.
errs::error UpdateScannerRun(uint32_t scannerRunID, int64_t endTime, const std::string& status,
                             const std::string& description, RunStatusRecord& record);
errs::error SetEpoch(const std::string& active, const std::string& inactive, const std::string& volumeID);
errs::error SendVolStatus(const ScannerStatus& s);
errs::error UpdateVolStatus(const ScannerStatus& s);
// Posts one encoded batch; returns its final status (0 when nothing
// answered, -1 when nothing was sent).
int SendDetailData(const std::string& batchJSON);

// ---- Volume status posts ----

void SendVolumeQueuedStatus(PerVol& vol);
void SendVolumeRunningStatus(PerVol& vol);
void SendVolumeCompletedStatus(PerVol& vol);
void SendVolumeStopStatus(PerVol& vol);
void SendVolumeFailedStatus(PerVol& vol, const std::string& description);

// The CollectorClient the walker posts through.
CollectorClient& WalkerClient();

// ---- The collector task ----

// Takes one volume's records from vol->FileChannel, batches them by
// kBatchSize (chunkNo from 0) and posts each batch while it fills the next.
class VolumeCollector {
 public:
  VolumeCollector(std::shared_ptr<PerVol> vol, bool incremental, std::shared_ptr<conc::Channel<int>> stop);
  ~VolumeCollector();

  // The task's body: returns when the stream ends or a stop code arrives,
  // after the posts it started have ended; then releases 1 of `runWg`.
  void CollectorInit(conc::WaitGroup* runWg);

  // Adds one record; true when it ends the stream.
  bool AddFile(FileErr rec);
  // Batches the server did not take: every answer but 200 (a refusal, a
  // failure status, 404, 503 or 504 after its repeats, or no answer; in a
  // version-2 run the last four stop the run as well). Batches skipped
  // because the collector is unavailable are not counted. Valid once
  // CollectorInit has returned.
  int RefusedBatches() const { return refused_.load(); }
  int64_t ChunksSent() const { return batch_.ChunkNo; }
  // Fires once CollectorInit has stopped reading its stop queue: a sender
  // of a stop code bounds its wait with it.
  std::stop_token Done() const { return done_.get_token(); }

 private:
  void sendRestCall();
  void PostBatch(std::string json, int64_t chunkNo);

  std::shared_ptr<PerVol> vol_;
  std::shared_ptr<conc::Channel<int>> stop_;
  Collector batch_;
  std::atomic<int> refused_{0};
  std::stop_source done_;
  struct Posts;
  std::unique_ptr<Posts> posts_;
};

// ---- JSON declarations ----

constexpr auto ServerMetadataJSON::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<ServerMetadataJSON>(
      "Rest.ServerMetadataJSON", Field("servername", &ServerMetadataJSON::Name),
      Field("host_uri", &ServerMetadataJSON::Host), Field("port", &ServerMetadataJSON::Port),
      Field("fqdn", &ServerMetadataJSON::FDN), Field("iscluster", &ServerMetadataJSON::IsCluster),
      Field("isserver", &ServerMetadataJSON::IsServer));
}

constexpr auto EpochInfo::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<EpochInfo>("model.EpochInfo", Field("active", &EpochInfo::Active),
                                   Field("inactive", &EpochInfo::Inactive));
}

constexpr auto CheckPointEFLInfo::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<CheckPointEFLInfo>("model.CheckPointEFLInfo", Field("runid", &CheckPointEFLInfo::RunID),
                                           Field("lastrunstatus", &CheckPointEFLInfo::LastRunStatus),
                                           Field("epoch_info", &CheckPointEFLInfo::Epoch));
}

constexpr auto EpochReq::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<EpochReq>("model.EpochReq", Field("epoch", &EpochReq::Epoch),
                                  Field("volid", &EpochReq::VolID));
}

constexpr auto ScannerRunStatus::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<ScannerRunStatus>(
      "model.ScannerRunStatus", Field("scannerrunID", &ScannerRunStatus::ScannerRunID),
      Field("endtime", &ScannerRunStatus::EndTime), Field("status", &ScannerRunStatus::Status),
      Field("description", &ScannerRunStatus::Description));
}

constexpr auto SkipVolume::GoJsonFields() {
  using gojson::Field;
  return gojson::Record<SkipVolume>("VolInfoParser.SkipVolume", Field("volmetadata", &SkipVolume::VolumeMetaData),
                                    Field("volscanstatus", &SkipVolume::VolScanStatus));
}

}  // namespace scanner::collector
