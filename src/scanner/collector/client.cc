// The collector endpoints: one POST routine for all of them, the file-record
// post, the volume status posts and the package state they read.
#include <ctime>
#include <mutex>
#include <utility>

#include "foundation/acfg/acfg.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "scanner/collector/collector.h"
#include "scanner/collector/internal.h"
#include "wire/https/client.h"
#include "wire/rpc/http.h"

namespace scanner::collector {

// ---- Package state ----

Package& State() {
  // Created on first use and never deleted, so threads still running at process exit can go on
  // using it.
  static auto* p = new Package();
  return *p;
}

std::string Package::Host() const {
  std::lock_guard lk(mu);
  // An installed host wins; the configured address is looked up only when none is set, and at each
  // call, so no copy of it is kept here.
  return host.empty() ? acfg::CollectorAddress() : host;
}

std::string Package::Token() const {
  std::function<std::string()> t;
  {
    std::lock_guard lk(mu);
    // The function is copied under the lock and called after its release, so a token source may
    // itself use this package without a deadlock. With none installed the token is empty.
    t = token;
  }
  return t ? t() : std::string();
}

std::shared_ptr<https::Client> Package::Client() const {
  std::lock_guard lk(mu);
  // Hands out a shared owner, so a post under way keeps its client even if another is installed
  // meanwhile.
  return client;
}

// The version goes into the URL and also gates calls: one whose minimum is higher is skipped and
// reported as success.
uint8_t APIVersion() { return State().version.load(); }
void SetAPIVersion(uint8_t v) { State().version.store(v); }
// Returned by reference so that callers can set it. While it is true, CallEndpoint fails without
// posting and SendDetailData returns -1.
std::atomic<bool>& ServiceUnavailable() { return State().unavailable; }

void SetTriggerQueue(std::shared_ptr<conc::Channel<int>> q) {
  std::lock_guard lk(State().mu);
  State().trigger = std::move(q);
}

void InstallForTest(std::shared_ptr<https::Client> client, std::string host, std::function<std::string()> token) {
  Package& p = State();
  std::lock_guard lk(p.mu);
  p.client = std::move(client);
  p.host = std::move(host);
  p.token = std::move(token);
}

// Puts kStopUnavailable on the run's trigger queue while a run is in
// progress; the send ends when the driver's routine takes it or the run
// closes the queue.
void TriggerUnavailable() {
  // A run ID of 0 means that no run is in progress, so there is nothing to stop.
  if (ScannerRunState().ScanRunID() == 0) return;
  std::shared_ptr<conc::Channel<int>> q;
  {
    std::lock_guard lk(State().mu);
    q = State().trigger;
  }
  // Sent on a copy with the lock released, because Send can wait; holding mu here would block
  // Host, Token and Client for that time.
  if (q) q->Send(kStopUnavailable);
}

// ---- Errors and records ----

std::string UnsuccessfulStatusCodeError::Error() const {
  return gofmt::Sprintf("Request to Quarn Server failed with status: %s and code: %d ",
                        std::string(rpc::StatusText(status_)), status_);
}

int UnsuccessfulStatus(const errs::error& err) {
  // 0 stands both for no error and for an error without an HTTP status, so a caller has to test
  // err itself to tell them apart.
  if (!err) return 0;
  if (const auto* u = err.As<UnsuccessfulStatusCodeError>()) return u->Status();
  return 0;
}

gofmt::Value RunStatus::GoValue() const {
  using gofmt::Value;
  return Value::Record("helpers.ScannerStatus",
                       {{"ScanRunID", Value::Uint(ScanRunID, "uint32")}, {"Status", Value::String(Status)}});
}

RunStatus RunStatusRecord::Get() const {
  // Returns a copy made under the lock, so ID and status belong to the same moment.
  std::lock_guard lk(mu_);
  return rec_;
}
void RunStatusRecord::Set(uint32_t id, std::string status) {
  std::lock_guard lk(mu_);
  rec_.ScanRunID = id;
  rec_.Status = std::move(status);
}
void RunStatusRecord::SetStatus(std::string status) {
  std::lock_guard lk(mu_);
  rec_.Status = std::move(status);
}
void RunStatusRecord::SetStatusOf(uint32_t scanRunID, std::string status) {
  std::lock_guard lk(mu_);
  // Comparison and write share one lock. A late result for run 7 therefore cannot overwrite the
  // status once run 8 is recorded.
  if (rec_.ScanRunID == scanRunID) rec_.Status = std::move(status);
}
void RunStatusRecord::ResetIfRun(uint32_t scanRunID) {
  std::lock_guard lk(mu_);
  // The same guard as in SetStatusOf: only the run that is still recorded may clear the record,
  // and the ID of 0 it leaves turns TriggerUnavailable off.
  if (rec_.ScanRunID != scanRunID) return;
  rec_.ScanRunID = 0;
  rec_.Status = kYetToStart;
}
uint32_t RunStatusRecord::ScanRunID() const {
  std::lock_guard lk(mu_);
  return rec_.ScanRunID;
}
RunStatusRecord& ScannerRunState() {
  static auto* r = new RunStatusRecord();
  return *r;
}

gofmt::Value ServerMetadataJSON::GoValue() const {
  using gofmt::Value;
  return Value::Record("Rest.ServerMetadataJSON",
                       {{"Name", Value::String(Name)},
                        {"Host", Value::String(Host)},
                        {"Port", Value::String(Port)},
                        {"FDN", Value::String(FDN)},
                        {"IsCluster", Value::Bool(IsCluster)},
                        {"IsServer", Value::Bool(IsServer)}});
}

gofmt::Value CheckPointEFLInfo::GoValue() const {
  using gofmt::Value;
  return Value::Record("model.CheckPointEFLInfo",
                       {{"RunID", Value::Uint(RunID, "uint32")},
                        {"LastRunStatus", Value::String(LastRunStatus)},
                        {"Epoch", Value::Record("model.EpochInfo", {{"Active", Value::String(Epoch.Active)},
                                                                    {"Inactive", Value::String(Epoch.Inactive)}})}});
}

gofmt::Value SkipVolume::GoValue() const {
  using gofmt::Value;
  return Value::Record("VolInfoParser.SkipVolume",
                       {{"VolumeMetaData", VolumeMetaData.GoValue()}, {"VolScanStatus", VolScanStatus.GoValue()}});
}

// ---- The POST of one collector call ----

std::string EndpointURL(const std::string& endpoint) {
  // Host and version are read anew for each URL. Version 2 and endpoint isalive give the path
  // /api/v2/collector/isalive. The cast passes the version as a number, not as a character type.
  return gofmt::Sprintf("https://%s/api/v%d/collector/%s", State().Host(), int(APIVersion()), endpoint);
}

// Sends one body, repeating it on 503 and 504 up to kPostsPerCall times. Only a missing client or
// a failed exchange sets err; a status such as 500 comes back in status with err empty, so callers
// must check both.
PostResult PostJSON(const std::string& url, const std::string& json, std::string* replyBody) {
  PostResult r;
  std::shared_ptr<https::Client> client = State().Client();
  if (!client) {
    r.err = vornerr::New(vornerr::ErrInternalError, "the collector client is not set up");
    return r;
  }
  // The counter lives in the result, so the caller learns which try ended the call, counted from
  // 0: answers of 503 and then 200 give status 200 and attempt 1.
  for (r.attempt = 0; r.attempt < kPostsPerCall; ++r.attempt) {
    // Fetched inside the loop, so a repeat uses the token that is current then.
    const std::string token = State().Token();
    // The request is logged without its headers: "Authorization" holds the token.
    qlog::Debugf("The request is: %+v\n", "POST " + url);
    // Fresh for each try, so text from a 503 answer that is retried cannot mix with the final
    // reply.
    std::string body;
    https::BodySink sink = replyBody ? https::BodySink::String(&body) : https::BodySink::Discard();
    https::Response resp;
    r.err = client->Do(https::Request::JSON(url, json, token), sink, &resp);
    if (r.err) {
      // Clears a 503 or 504 left by an earlier try. A failed exchange is not repeated, and
      // replyBody stays untouched.
      r.status = 0;
      return r;
    }
    r.status = resp.status;
    qlog::Debugf("The response for %s is: %s\n", url, std::string(rpc::StatusText(resp.status)));
    // The last try does not continue, so its 503 or 504 reaches the caller as an ordinary status.
    // There is no pause between tries.
    if ((resp.status == 503 || resp.status == 504) && r.attempt + 1 < kPostsPerCall) continue;
    if (replyBody) *replyBody = std::move(body);
    return r;
  }
  return r;
}

errs::error CallEndpoint(const std::string& endpoint, uint8_t minVersion, const std::string& json,
                         const ReplyDecoder* reply) {
  // A skipped call looks like success, and the decoder does not run, so its target keeps its old
  // contents.
  if (APIVersion() < minVersion) return nullptr;
  if (ServiceUnavailable().load()) {
    qlog::Errorf("Service Unavailable , Hencing quitting for endpoint %s ", endpoint);
    return errs::New("Service Unavailable");
  }
  const std::string url = EndpointURL(endpoint);
  std::string replyBody;
  // Without a decoder the null pointer makes PostJSON discard the reply instead of storing it.
  PostResult r = PostJSON(url, json, reply ? &replyBody : nullptr);
  if (r.err) {
    qlog::Errorf("Error sending request to Quarn server with retry value : %d,%v\n", r.attempt, r.err);
    // Can wait until the stop code is taken or the queue is closed, so the error may reach the
    // caller late.
    TriggerUnavailable();
    return r.err;
  }
  // These three statuses are taken to mean that the collector cannot be reached, and they stop a
  // run in progress. Control then goes on to the check below, so the caller still gets the status
  // error.
  if (r.status == 404 || r.status == 503 || r.status == 504) {
    if (ScannerRunState().ScanRunID() != 0) {
      qlog::Errorf("Sending stop signal.Unable to connect to Collector : %v, stopping scan",
                   UnsuccessfulStatusCodeError(r.status).Error());
      TriggerUnavailable();
    }
  }
  // Only 200 counts as success; 201 or 204 is returned as an error too. A status such as 500 fails
  // this call without stopping the run.
  if (r.status != 200) {
    qlog::Infof("Unsuccessful rest request: jsonBody:%s\n", json);
    return errs::error(std::make_shared<const UnsuccessfulStatusCodeError>(r.status));
  }
  if (reply) {
    // A reply that cannot be decoded fails the call although the server answered 200.
    if (errs::error err = (*reply)(replyBody)) {
      qlog::Errorf("Error unmarshalling response: %v\n", err);
      qlog::Infof("Unable to unmarshal : %s\nError: %s", replyBody, err);
      return err;
    }
  }
  return nullptr;
}

EndpointCall sendRESTReq(std::string endpoint, uint8_t minVersion) {
  // The closure owns its copy of the endpoint, so it can outlive the caller's string. The version
  // and the availability flag are checked when it is called, not when it is made.
  return [endpoint = std::move(endpoint), minVersion](const std::string& json, const ReplyDecoder* reply) {
    return CallEndpoint(endpoint, minVersion, json, reply);
  };
}

namespace {

template <class T>
errs::error Post(const char* endpoint, uint8_t minVersion, const T& body, const ReplyDecoder* reply = nullptr) {
  // Tested here as well as in CallEndpoint, so that a body the server's version does not support
  // is never encoded.
  if (APIVersion() < minVersion) return nullptr;
  std::string json;
  if (errs::error err = gojson::Marshal(body, json)) {
    qlog::Errorf("Error marshalling data: %v\n", err);
    qlog::Infof("Unable to marshal : %+v\nError: %s", std::string(endpoint), err);
    return err;
  }
  return CallEndpoint(endpoint, minVersion, json, reply);
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

// The body is the JSON literal null, since this call has no data to send.
errs::error IsAlive() { return CallEndpoint("isalive", 1, "null", nullptr); }

errs::error RegisterServer(const ServerMetadataJSON& body) { return Post("scnregsiter", 2, body); }

errs::error PostVolumeSummary(const VolumeSummaryJson& summary, CheckPointEFLInfo* checkpoint) {
  // Below version 2 the reply is not decoded, so the checkpoint stays as the caller left it.
  if (!checkpoint || APIVersion() < 2) return Post("volumesummary", 1, summary);
  // Holds the caller's pointer and is passed on by address; both are sound because Post returns
  // only after the decoder has run.
  ReplyDecoder decode = [checkpoint](const std::string& body) { return gojson::Unmarshal(body, *checkpoint); };
  return Post("volumesummary", 1, summary, &decode);
}

errs::error PostSkipVolume(const SkipVolume& body) { return Post("skipvolume", 2, body); }

errs::error UpdateScannerRun(uint32_t scannerRunID, int64_t endTime, const std::string& status,
                             const std::string& description, RunStatusRecord& record) {
  ScannerRunStatus body{scannerRunID, endTime, status, description};
  errs::error err = Post("updatescannerrun", 2, body);
  if (err) qlog::Errorf("Error making update scanner request to Quarn server: %v\n", err);
  // Done whether or not the post succeeded, so the local record follows the run even when the
  // server was not told. The ID check in SetStatusOf protects a newer run.
  record.SetStatusOf(scannerRunID, status);
  return err;
}

errs::error SetEpoch(const std::string& active, const std::string& inactive, const std::string& volumeID) {
  return Post("setepoch", 2, EpochReq{EpochInfo{active, inactive}, volumeID});
}

errs::error SendVolStatus(const ScannerStatus& s) { return Post("volstatus", 1, s); }
errs::error UpdateVolStatus(const ScannerStatus& s) { return Post("updatestatus", 1, s); }

int SendDetailData(const std::string& batchJSON) {
  // The result has three kinds: -1 when nothing was sent, 0 when the exchange failed, otherwise
  // the HTTP status. PostBatch accepts 200 and -1 and counts the rest, 0 included, as refused.
  if (APIVersion() < 1 || ServiceUnavailable().load()) return -1;
  const std::string url = EndpointURL("detaileddata");
  PostResult r = PostJSON(url, batchJSON, nullptr);
  if (r.err) {
    qlog::Errorf("Error sending request to Quarn server: %v\n", r.err);
    qlog::Infof("Unsuccessful rest request: json Body:%s", batchJSON);
    TriggerUnavailable();
    return 0;
  }
  // The same stop rule as in CallEndpoint, repeated because this path returns a status and not an
  // error.
  if ((r.status == 404 || r.status == 503 || r.status == 504) && ScannerRunState().ScanRunID() != 0) {
    qlog::Errorf("Sending stop signal.Unable to connect to Collector : %v, stopping scan",
                 UnsuccessfulStatusCodeError(r.status).Error());
    TriggerUnavailable();
  }
  return r.status;
}

// ---- Volume status posts ----

namespace {

// Builds the volume's next status from its last one, stores it and returns it;
// nothing when the volume has no identity.
std::optional<ScannerStatus> NextStatus(PerVol& vol, const char* status, const std::string& description) {
  ScannerStatus last = vol.GetStatus();
  // Without a volume ID nothing is stored or posted.
  if (last.VolumeID.empty()) return std::nullopt;
  // Starts from an empty record, so a field not set below keeps its default and does not carry
  // over from the last status.
  ScannerStatus s;
  s.AgentName = last.AgentName;
  s.VolumeID = last.VolumeID;
  s.VolumeName = last.VolumeName;
  s.LastScannedTime = vol.LastScannedTime;
  s.RunID = last.RunID;
  s.ScannerRunID = last.ScannerRunID;
  s.StartTime = last.StartTime;
  // This is the time of the status change, so a running volume has an end time too.
  s.EndTime = Now();
  s.Status = status;
  s.Description = description;
  // Stored before the post, so the volume's own status moves on even when the server cannot be
  // reached.
  vol.SetStatus(s);
  return s;
}

void UpdateWith(PerVol& vol, const char* status, const std::string& description) {
  // The result is dropped on purpose of the void cast: CallEndpoint has by then logged a failure
  // and, where its rules ask for it, signalled the stop.
  if (auto s = NextStatus(vol, status, description)) (void)UpdateVolStatus(*s);
}

class Walker : public CollectorClient {
 public:
  errs::error SetEpoch(const std::string& active, const std::string& inactive, const std::string& volumeID) override {
    // The qualification is needed: a plain SetEpoch would find this member and call itself without
    // end.
    return collector::SetEpoch(active, inactive, volumeID);
  }
  void SendVolumeFailedStatus(PerVol& vol, const std::string& description) override {
    collector::SendVolumeFailedStatus(vol, description);
  }
};

}  // namespace

void SendVolumeQueuedStatus(PerVol& vol) {
  // Returns before NextStatus, so under version 1 the stored status does not become queued either.
  if (APIVersion() == 1) {
    qlog::Errorf("Not sending Queued status as version is V1");
    return;
  }
  if (auto s = NextStatus(vol, "queued", "Queued volume for scanning")) (void)SendVolStatus(*s);
}
void SendVolumeRunningStatus(PerVol& vol) { UpdateWith(vol, "running", "Started scan for volume"); }
void SendVolumeCompletedStatus(PerVol& vol) { UpdateWith(vol, "completed", "Scanning succesfully completed"); }
// The collector calls this after its senders are joined, so the stopped status follows the
// volume's last batch.
void SendVolumeStopStatus(PerVol& vol) { UpdateWith(vol, "stopped", "Scanning succesfully stopped"); }
void SendVolumeFailedStatus(PerVol& vol, const std::string& description) { UpdateWith(vol, "failed", description); }

CollectorClient& WalkerClient() {
  // One shared instance is enough because Walker has no data members; it is never deleted, so the
  // reference stays valid.
  static auto* w = new Walker();
  return *w;
}

}  // namespace scanner::collector
