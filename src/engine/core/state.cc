/*
 * Keeps the agent's shared state in one object that is made on first use and reached through free
 * functions. Simple values and the two volume maps are copied in and out under a lock taken inside
 * the accessor. The job, policy and status-check maps are handed out by reference instead, and
 * their callers must lock the matching mutex themselves.
 */
#include "engine/core/state.h"

#include <mutex>
#include <shared_mutex>

namespace engine {
namespace {

struct State {
  AgentFlags flags;
  std::mutex mu;  // guards client, port and cn
  std::shared_ptr<https::Client> client;
  std::string port;
  std::string cn;
  // The token, the shutdown channel and the wait group are handed out by reference without taking
  // mu.
  qjwtclient::TokenVar token;
  ShutdownChan shutdown;
  conc::WaitGroup workers;

  std::shared_mutex secondaryMu;
  std::map<std::string, std::string> secondary;  // GUARDED_BY(secondaryMu)
  std::shared_mutex eventsMu;
  std::map<std::string, int> events;  // GUARDED_BY(eventsMu)
  std::mutex jobsMu;
  std::map<uint64_t, jobinfo> jobs;  // GUARDED_BY(jobsMu)
  std::mutex policiesMu;
  std::map<std::string, std::string> policies;  // GUARDED_BY(policiesMu)
  std::mutex ttlMu;
  std::map<std::string, bool> ttlById, ttlByName;  // GUARDED_BY(ttlMu)
};

State& S() {
  // The object is never deleted, so threads still running during process exit can go on using it.
  static State* s = new State;  // lives as long as the process
  return *s;
}

}  // namespace

// No lock covers the flags, so writes must be finished before other threads read them.
AgentFlags& Flags() { return S().flags; }

std::shared_ptr<https::Client> AgentHTTPClient() {
  std::lock_guard lk(S().mu);
  // The returned copy shares ownership, so a caller's client stays alive even if another one is
  // set meanwhile.
  return S().client;
}
void SetAgentHTTPClient(std::shared_ptr<https::Client> c) {
  std::lock_guard lk(S().mu);
  S().client = std::move(c);
}
qjwtclient::TokenVar& AgentToken() { return S().token; }
std::string AgentPort() {
  std::lock_guard lk(S().mu);
  return S().port;
}
void SetAgentPort(std::string port) {
  std::lock_guard lk(S().mu);
  S().port = std::move(port);
}
std::string CertCommonName() {
  std::lock_guard lk(S().mu);
  return S().cn;
}
void SetCertCommonName(std::string cn) {
  std::lock_guard lk(S().mu);
  S().cn = std::move(cn);
}
ShutdownChan& ShutdownChannel() { return S().shutdown; }
conc::WaitGroup& WorkersWaitGroup() { return S().workers; }

std::optional<std::string> GetSecondaryVolume(const std::string& primary) {
  std::shared_lock lk(S().secondaryMu);
  auto it = S().secondary.find(primary);
  // An empty name is treated like an absent entry, so callers have one case to test.
  if (it == S().secondary.end() || it->second.empty()) return std::nullopt;
  return it->second;
}
void SetSecondaryVolume(const std::string& primary, const std::string& secondary) {
  std::unique_lock lk(S().secondaryMu);
  S().secondary[primary] = secondary;
}

void SetVolumeEvent(const std::string& volume, int code) {
  std::unique_lock lk(S().eventsMu);
  S().events[volume] = code;
}
std::optional<int> GetVolumeEvent(const std::string& volume) {
  std::shared_lock lk(S().eventsMu);
  auto it = S().events.find(volume);
  if (it == S().events.end()) return std::nullopt;
  return it->second;
}

// Hold this lock for as long as a reference or iterator into RunningJobs is in use, not just for
// the lookup.
std::mutex& RunningJobsMu() { return S().jobsMu; }
std::map<uint64_t, jobinfo>& RunningJobs() { return S().jobs; }
std::mutex& VolumePoliciesMu() { return S().policiesMu; }
std::map<std::string, std::string>& VolumePolicies() { return S().policies; }
std::mutex& TTLRunningMu() { return S().ttlMu; }
std::map<std::string, bool>& TTLRunningByFileId() { return S().ttlById; }
std::map<std::string, bool>& TTLRunningByName() { return S().ttlByName; }

// Takes the locks one after another, never two at once, so no lock order matters here. The token,
// the shutdown channel and the worker wait group keep their state.
void ResetStateForTest() {
  State& s = S();
  s.flags = AgentFlags{};
  SetAgentHTTPClient(nullptr);
  SetAgentPort("");
  SetCertCommonName("");
  { std::unique_lock lk(s.secondaryMu); s.secondary.clear(); }
  { std::unique_lock lk(s.eventsMu); s.events.clear(); }
  { std::lock_guard lk(s.jobsMu); s.jobs.clear(); }
  { std::lock_guard lk(s.policiesMu); s.policies.clear(); }
  { std::lock_guard lk(s.ttlMu); s.ttlById.clear(); s.ttlByName.clear(); }
}

}  // namespace engine
