// Landing point for the collector client's API; the implementation follows.
#include "scanner/collector/collector.h"

#include "foundation/vornerr.h"

namespace scanner::collector {
namespace {
// Shared by the start-up calls, RegisterResource and UpdateScannerRun, so a caller that tests the
// returned error takes its failure path.
errs::error NotYet() { return vornerr::New(vornerr::ErrInternalError, "collector client not built yet"); }
}  // namespace

std::string UnsuccessfulStatusCodeError::Error() const { return "Request to Quarn Server failed"; }
int UnsuccessfulStatus(const errs::error&) { return 0; }
gofmt::Value RunStatus::GoValue() const { return gofmt::Value(); }
// The copy is made while the lock is held, so the run id and status text belong together; later
// changes to the record don't reach it.
RunStatus RunStatusRecord::Get() const { std::lock_guard lk(mu_); return rec_; }
// Both fields change under one lock hold, so Get can't pair a new run id with the previous run's
// text.
void RunStatusRecord::Set(uint32_t id, std::string s) { std::lock_guard lk(mu_); rec_ = {id, std::move(s)}; }
void RunStatusRecord::SetStatus(std::string s) { std::lock_guard lk(mu_); rec_.Status = std::move(s); }
uint32_t RunStatusRecord::ScanRunID() const { std::lock_guard lk(mu_); return rec_.ScanRunID; }
// Built on the first call, which C++ makes safe between threads; callers share this one record.
RunStatusRecord& ScannerRunState() { static RunStatusRecord r; return r; }
uint8_t APIVersion() { return 2; }
void SetAPIVersion(uint8_t) {}
std::atomic<bool>& ServiceUnavailable() { static std::atomic<bool> f{false}; return f; }
void SetTriggerQueue(std::shared_ptr<conc::Channel<int>>) {}
errs::error InitClient() { return NotYet(); }
errs::error InitClient(std::chrono::milliseconds) { return NotYet(); }
errs::error DiscoverVorn(const std::string&, acfg::ConfigCallback, std::stop_token) { return NotYet(); }
errs::error DiscoverVornWithRetry(const std::string&, acfg::ConfigCallback, std::stop_token) { return NotYet(); }
std::pair<ServerMetadataJSON, errs::error> RegisterResource(const vfs::ResourceData&) { return {{}, NotYet()}; }
void InstallForTest(std::shared_ptr<https::Client>, std::string, std::function<std::string()>) {}
errs::error UpdateScannerRun(uint32_t, int64_t, const std::string& s, const std::string&, RunStatusRecord& r) {
  // Set before the error is returned: with "stopped", the record reads "stopped" under its old run
  // id even though the caller gets an error.
  r.SetStatus(s);
  return NotYet();
}
}  // namespace scanner::collector
