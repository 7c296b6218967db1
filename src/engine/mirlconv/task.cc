// The conversion's acceptance, its task and its status report.
#include <strings.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "agent/tier/tier.h"
#include "engine/core/state.h"
#include "engine/epoch/epoch.h"
#include "engine/filestatus/filestatus.h"
#include "engine/mirlconv/mirlconv.h"
#include "engine/stub/stub.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qlog.h"
#include "storage/vfs/vfs.h"
#include "wire/https/client.h"

namespace engine {
namespace {

using mirlconv_detail::kReplyCap;
using mirlconv_detail::TrimRoot;

std::mutex g_hooks_mu;
MirlConversionHooks g_hooks;  // GUARDED_BY(g_hooks_mu)

// The hook is copied under the lock and called after its release, so a long pause holds up no one
// who sets hooks, and a hook may itself call SetMirlConversionHooks.
void Pause(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> pause;
  {
    std::lock_guard lk(g_hooks_mu);
    pause = g_hooks.pause;
  }
  if (pause) {
    pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The upper-case form is the key in g_running, so "vol1" and "VOL1" count as one primary. The cast
// to unsigned char is needed because toupper is undefined for negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The conversion tasks: the primaries being converted (upper case) and the
// threads, reaped at the next start once they are done.
struct Task {
  // Set by the task's own thread in its closing block, under g_tasks_mu. It tells ReapLocked that
  // the thread can be joined without a long wait.
  std::atomic<bool> done{false};
  std::jthread thread;
};
std::mutex g_tasks_mu;
// Notified whenever a conversion ends; WaitMirlConversions sleeps on it.
std::condition_variable g_tasks_cv;
std::set<std::string> g_running;  // GUARDED_BY(g_tasks_mu)
// Each thread keeps a reference to its Task, so the elements must not move when others are added
// or erased. A list guarantees that, a vector would not.
std::list<Task> g_tasks;          // GUARDED_BY(g_tasks_mu)

// The caller must hold g_tasks_mu. A thread sets `done` while holding that mutex, so once `done`
// is seen here the thread has let go of it, and the join cannot deadlock.
void ReapLocked() {
  for (auto it = g_tasks.begin(); it != g_tasks.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = g_tasks.erase(it);
    } else {
      ++it;
    }
  }
}

// The shadow path must be the mount path of a mounted Trelm volume that is
// neither the primary nor the primary's cloud-backed volume; "" when it is,
// else the reason.
std::string CheckShadowVolume(const std::string& primary, const std::string& shadow) {
  if (shadow.empty() || shadow[0] != '/') return "it is not an absolute path";
  std::map<std::string, std::string> volumes;
  if (auto [err, text] = vfs::InitVolumeMap(volumes); err) return "the mount table cannot be read: " + err.Error();
  const std::string secondary = vfs::GetSecondaryName(primary, true).first;
  for (const auto& [name, mount] : volumes) {
    // The comparison is exact, so the caller must pass the path without a trailing "/". "/shadow/"
    // would match no volume mounted at "/shadow".
    if (mount != shadow) continue;
    if (::strcasecmp(name.c_str(), primary.c_str()) == 0) return "it is the primary volume itself";
    // Without a secondary name this test is left out. The task looks the name up again and reports
    // a failure when there is none.
    if (!secondary.empty() && ::strcasecmp(name.c_str(), secondary.c_str()) == 0) {
      return "it is the primary's cloud-backed volume";
    }
    return "";
  }
  return "it is not the mount path of a mounted volume";
}

}  // namespace

void SetMirlConversionHooks(MirlConversionHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

// The checks run in the caller's thread and without the lock. The lock is taken only to register
// the primary and start the thread, so a slow console command does not block other calls.
MirlConversionAcceptance StartMirlConversion(const MirlConversionRequest& req) {
  const std::string& primary = req.PrimaryVolume;
  const std::string shadow = TrimRoot(req.ShadowVolume);
  auto refuse = [](std::string msg) {
    qlog::Error(msg);
    return MirlConversionAcceptance{false, std::move(msg)};
  };
  if (std::string why = CheckShadowVolume(primary, shadow); !why.empty()) {
    return refuse(gofmt::Sprintf("Refusing to convert volume %s: shadow volume %q is not usable: %s", primary,
                                 req.ShadowVolume, why));
  }
  auto [out, err] = vfs::RunVolumeConsole(primary);
  if (err) return refuse(gofmt::Sprintf("Cannot find status of volume %s", err.Error()));
  // The console names the shadow by its mount path, without a trailing "/".
  if (vfs::JoinContinuationLines(out).find(shadow) != std::string::npos) {
    return refuse(gofmt::Sprintf("Mirl Shadow should be removed for volume %s using Admora", primary));
  }
  // Held until the function returns. The new thread needs this mutex for its closing block, so it
  // cannot report itself done before `task.thread` has been assigned.
  std::lock_guard lk(g_tasks_mu);
  ReapLocked();
  // The insertion is test and claim in one step: of two requests for the same primary, the second
  // finds the name present and is refused.
  if (!g_running.insert(Upper(primary)).second) {
    return refuse(gofmt::Sprintf("A conversion of volume %s to a Quarn tier is running already", primary));
  }
  Task& task = g_tasks.emplace_back();
  // The request and the trimmed path are captured by copy, since the caller's request may be gone
  // while the thread runs. Only the Task is captured by reference.
  task.thread = std::jthread([&task, req, shadow] {
    StartEFLSync(shadow, req.Epoch, req.PrimaryVolume, req.RunID, req.TierID, req.PolicyID, req.Schedule);
    // The three steps share one lock. A waiter that sees g_running empty therefore also sees
    // `done` set, and its ReapLocked joins this thread.
    std::lock_guard lk(g_tasks_mu);
    g_running.erase(Upper(req.PrimaryVolume));
    task.done.store(true);
    g_tasks_cv.notify_all();
  });
  qlog::Infof("Submitted mirl to cloud tier request for %s", primary);
  return {true, ""};
}

size_t RunningMirlConversions() {
  std::lock_guard lk(g_tasks_mu);
  return g_running.size();
}

void WaitMirlConversions() {
  std::unique_lock lk(g_tasks_mu);
  // With no conversion running the condition holds at once and nothing is waited for.
  g_tasks_cv.wait(lk, [] { return g_running.empty(); });
  ReapLocked();
}

void StartEFLSync(const std::string& shadowPath, const std::string& epoch, const std::string& primary,
                  uint64_t /*runId*/, uint32_t tierId, uint32_t policyId, const std::string& schedule) {
  // No tier operation on this primary runs while the volumes are changed.
  agent::TierLock lock(primary);
  // Each failure below sends a report with completed = false and ends the task there, so the steps
  // after it do not run.
  auto fail = [&](const std::string& text) { NotifyServer(false, text, tierId, policyId, schedule); };
  auto [secondary, serr] = vfs::GetSecondaryName(primary, true);
  if (serr) {
    qlog::Errorf("Cannot get secondary tier for %s with error %v", primary, serr);
    return fail("No secondary quarn volume for primary");
  }
  // Checked before the reconciliation, so an offline primary ends the task with nothing changed.
  if (getVolumeStatus(primary) == kVolumeOffline) {
    const std::string text = gofmt::Sprintf("Volume offline: %s", primary);
    qlog::Error(text);
    return fail(text);
  }
  qlog::Infof("Mirl Migration parameters are : %s %s", shadowPath, epoch);
  SyncReport report;
  // The tier markers have not been touched at this point, so a failed reconciliation leaves the
  // pairing as it was.
  if (errs::error err = SyncWithoutEFL(primary, shadowPath, &report)) {
    const std::string text =
        gofmt::Sprintf("Failed to sync without EFL for tierid %s and err %s", std::to_string(tierId), err);
    qlog::Error(text);
    return fail(text);
  }
  (void)RemoveEpoch(shadowPath, epoch);
  agent::Tier tier;
  tier.Primary = primary;
  tier.Secondary = secondary;
  // A result that tests true means failure. The new pair is written and registered before the Mirl
  // pair is deleted, so a failure in either step returns with the Mirl pair still there.
  if (tier.CreatePair(false)) {
    const std::string text =
        gofmt::Sprintf("Failed to create tier file with primary = %s, secondary = %s", primary, secondary);
    qlog::Warn(text);
    return fail(text);
  }
  if (errs::error err = agent::AddTierPairings(tier)) {
    const std::string text = gofmt::Sprintf("Error migrating mirl to quarn %v", err);
    qlog::Error(text);
    return fail(text);
  }
  if (errs::error err = tier.DeletePair(true)) {
    qlog::Errorf("Error migrating mirl to quarn %s", err);
    return fail(gofmt::Sprintf("Error removing mirl pair: %v", err));
  }
  std::string text;
  // Entries the server refused do not make the conversion fail. The report says completed = true
  // and carries their number and shadow paths as its text.
  if (!report.metadataNotUpdated.empty()) {
    text = gofmt::Sprintf("The metadata service did not take the new place of %d renamed entries: %v",
                          report.metadataNotUpdated.size(), report.metadataNotUpdated);
    qlog::Error(text);
  }
  NotifyServer(true, text, tierId, policyId, schedule);
  // Reached only on success, as each failure returns earlier, and only after the report has been
  // sent or given up.
  RemoveCBVAttributesForDelete(shadowPath);
}

void NotifyServer(bool completed, const std::string& errText, uint32_t tierId, uint32_t policyId,
                  const std::string& schedule) {
  const MirlToQuarnMigrationStatus status{completed, errText, tierId, policyId, schedule};
  std::string body;
  if (errs::error err = gojson::Marshal(status, body)) {
    qlog::Errorf("Error encoding job-run structure to json format, err = %s", err);
    return;
  }
  const std::string url = std::string(httpsScheme) + acfg::PolicyServerAddress() + std::string(kMirlStatusPath);
  // One counter serves both kinds of retry. After five 503 answers, for example, a transport
  // failure finds attempt = 5 and gives up at once.
  for (int attempt = 0;; ++attempt) {
    auto client = AgentHTTPClient();
    if (!client) {
      qlog::Errorf("Error preparing request for update job status, err = %s", "no HTTPS client");
      return;
    }
    // The client and the token are fetched again for each attempt, not kept from the first.
    const std::string token = AgentToken().Get();
    https::Request req;
    req.url = url;
    req.body = body;
    req.authorization = token;
    std::string reply;
    https::BodySink sink = https::BodySink::String(&reply, kReplyCap);
    https::Response resp;
    errs::error err = client->Do(req, sink, &resp);
    if (err && resp.status == 0) {
      // Attempts count from 0, so 0 to 3 are followed by another and the fifth, attempt 4, is the
      // last.
      if (attempt > 3) {
        qlog::Errorf("Error while sending mirl completion for tier id %d to Vorn, err = %s", tierId, err);
        return;
      }
      continue;
    }
    // The server has answered and only its body was lost, so the report is not sent a second time.
    if (err) {
      qlog::Errorf("Failed to read response from Quarn while sending mirl completion for tier id %d ,error: %s\n",
                   tierId, err);
      return;
    }
    if (resp.status < 300 || resp.status >= 600) {
      qlog::Infof("Sent mirl completion for tier id %d", tierId);
      return;
    }
    // Attempts 0 to 6 pause and try again. The eighth, attempt 7, falls through to the error
    // below.
    if ((resp.status == 503 || resp.status == 504) && attempt <= 6) {
      Pause(std::chrono::seconds(1));
      continue;
    }
    qlog::Errorf("Quarn responded with error while sending mirl completion for tier id %d, errcode: %d, err: %s",
                 tierId, resp.status, reply);
    return;
  }
}

}  // namespace engine
