/*
 * Drives file-event epochs on shadow volumes through manage::DoFileEvent and reports an epoch to
 * the policy server over HTTPS. Each volume call first turns the mount path into a volume name,
 * then sends an event and reads the answer out of the reply text. The number StartEpoch returns is
 * what the keep-alive and RemoveEpoch expect as their epoch. StartManageEpoch runs ManageEpoch on
 * its own thread and records it in a mutex-guarded list, which StopEpochKeepers empties and joins.
 * UpdateMirlData touches neither the volumes nor that list.
 */
#include "engine/epoch/epoch.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/core/state.h"
#include "foundation/acfg/acfg.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "storage/manage/efl_epoch.h"
#include "storage/vfs/vfs.h"
#include "wire/https/client.h"

namespace engine {
namespace {

constexpr manage::Qlogop kOp = "LISTVOL";
// The epoch report's reply is only logged; a longer one is cut off.
constexpr size_t kReplyCap = 1 << 20;

// The volume name of a shadow mount path; an empty name is an error with `emptyText`.
std::pair<std::string, errs::error> ShadowVolumeName(const std::string& mountPath, const char* emptyText) {
  auto [name, err] = vfs::GetBareVolumeFromMountPath(mountPath);
  if (err) return {std::string(), err};
  if (name.empty()) return {std::string(), errs::New(emptyText)};
  return {name, nullptr};
}

struct AgentUpdateMirlTierRequestT {
  std::string MirlTierID;  // "id"
  std::string NewEpoch;    // "epoch"
  static constexpr auto GoJsonFields() {
    return gojson::Record<AgentUpdateMirlTierRequestT>(
        "mirl.AgentUpdateMirlTierRequestT", gojson::Field("id", &AgentUpdateMirlTierRequestT::MirlTierID),
        gojson::Field("epoch", &AgentUpdateMirlTierRequestT::NewEpoch));
  }
};

// The keep-alive tasks started by StartManageEpoch.
struct Keeper {
  // The thread holds its own copy of this pointer, so it never reaches into the list node. The
  // flag turns true as the thread's last step.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};
std::mutex keepersMu;
std::list<Keeper> keepers;  // GUARDED_BY(keepersMu)

}  // namespace

std::pair<std::string, errs::error> StartEpoch(const std::string& shadowMountPath) {
  auto [volume, err] = ShadowVolumeName(shadowMountPath, "Cannot fetch mirl shadow volume details because of empty volume name.");
  if (err) return {std::string(), err};
  std::string reply;
  if (auto rerr = manage::DoFileEvent(kOp, manage::kStartEventEpoch, volume, "", &reply)) {
    qlog::Errorf("Failed to add start epoch event");
    return {std::string(), rerr};
  }
  // The parsed number is passed on unchecked with a nil error, so a caller has to test the string
  // for emptiness as well as the error.
  return {manage::GetEpochNumber(reply), nullptr};
}

int64_t GetInactiveEpochInterval(const std::string& shadowMountPath) {
  auto [volume, err] = ShadowVolumeName(shadowMountPath, "Cannot fetch mirl shadow volume details.");
  std::string reply;
  // The volume is asked only when its name was found; either failure ends in the same log line and
  // the default interval.
  if (!err) err = manage::DoFileEvent(kOp, manage::kGetInactiveEpochInterval, volume, "", &reply);
  if (err) {
    qlog::Errorf("Failed to get inactive epoch interval %v", err);
    return kDefaultInactiveEpochInterval;
  }
  return manage::GetInactiveEpoch(reply);
}

void ManageEpoch(const std::string& shadowMountPath, const std::string& epoch, std::stop_token stop,
                 acfg::Clock* clock) {
  acfg::Clock& clk = clock ? *clock : acfg::SystemClock();
  int64_t interval = GetInactiveEpochInterval(shadowMountPath);
  // Example: a reported 0 becomes 60 seconds, and 400000000 is cut to 316224000. The 14-day
  // default lies between the bounds and passes unchanged.
  if (interval <= 0) interval = kMinEpochPingInterval;
  interval = std::min(interval, kMaxEpochPingInterval);
  bool stopQueued = false;  // the stop queue of capacity 1
  while (!stopQueued) {
    // The wait comes first, so the first listing happens one full interval after the start, and
    // the `continue` below cannot spin. A false result ends the task and leaves the epoch in
    // place.
    if (!clk.SleepFor(std::chrono::seconds(interval), stop)) return;
    qlog::Debugf("Started a timer to ping epoch %s", epoch);
    auto [volume, err] = ShadowVolumeName(shadowMountPath, "Cannot fetch mirl shadow volume details.");
    if (err) qlog::Errorf("error in fetching epoch %v", err);
    std::string reply;
    if (auto lerr = manage::DoFileEvent(kOp, manage::kListEpochs, volume, "", &reply)) {
      qlog::Errorf("Error in listing epoch %v", lerr);
      // A failed listing says nothing about the epoch, so the task keeps going and asks again
      // after the next interval.
      continue;
    }
    if (manage::IsEpochActive(reply, epoch)) {
      std::string ignored;
      if (auto perr = manage::DoFileEvent(kOp, manage::kPingEpoch, volume, epoch, &ignored)) {
        qlog::Errorf("Failed to ping epoch event with error %v", perr);
      }
    } else {
      qlog::Infof("Epoch not active %s", epoch);
      stopQueued = true;
    }
  }
}

void StartManageEpoch(const std::string& shadowMountPath, const std::string& epoch) {
  std::lock_guard lk(keepersMu);
  // Erasing a keeper joins its thread. Only threads that have set their flag are erased, so this
  // join under the mutex is short.
  keepers.remove_if([](const Keeper& k) { return k.done->load(); });
  Keeper& k = keepers.emplace_back();
  k.thread = std::jthread([path = shadowMountPath, epoch, done = k.done](std::stop_token st) {
    ManageEpoch(path, epoch, st);
    done->store(true);
  });
}

void StopEpochKeepers() {
  std::list<Keeper> all;
  {
    std::lock_guard lk(keepersMu);
    // The list is taken over under the mutex but joined outside it, so the other functions here
    // are not blocked while threads wind down.
    all.swap(keepers);
  }
  // All stops are requested before the first join, so the threads wind down side by side instead
  // of one after another.
  for (Keeper& k : all) k.thread.request_stop();
  all.clear();  // joins
}

size_t RunningEpochKeepers() {
  std::lock_guard lk(keepersMu);
  return static_cast<size_t>(std::count_if(keepers.begin(), keepers.end(), [](const Keeper& k) { return !k.done->load(); }));
}

errs::error RemoveEpoch(const std::string& shadowMountPath, const std::string& epoch) {
  auto [volume, err] = ShadowVolumeName(shadowMountPath, "Cannot fetch mirl shadow volume details to remove epoch.");
  if (err) return err;
  std::string ignored;
  if (auto rerr = manage::DoFileEvent(kOp, manage::kRemoveEventEpoch, volume, epoch, &ignored)) {
    qlog::Errorf("Failed to remove epoch event with error %v", rerr);
    return rerr;
  }
  return nullptr;
}

void UpdateMirlData(const std::string& tierId, const AdditionalInfo& info) {
  AgentUpdateMirlTierRequestT req{tierId, info.Epoch};
  std::string body;
  if (auto err = gojson::Marshal(req, body)) {
    qlog::Errorf("Failed to update mirl epoch for mirl tier id %s, json marshalling error for tier data request with error %v",
                 tierId, err);
    return;
  }
  const std::string host = acfg::PolicyServerAddress();
  auto client = AgentHTTPClient();
  if (host.empty() || !client) {
    qlog::Errorf("Failed to update mirl epoch for mirl tier id %s: no policy server address or HTTPS client", tierId);
    return;
  }
  const std::string url = std::string(httpsScheme) + host + "/api/v1/policy/mirltiers/agent_update_mirl_tier";
  const std::string token = AgentToken().Get();
  std::string reply;
  https::BodySink sink = https::BodySink::String(&reply, kReplyCap);
  https::Response resp;
  if (auto err = client->Do(https::Request::JSON(url, body, token), sink, &resp)) {
    // Status 0 means that no response status arrived; with any other value the request was
    // answered and the failure came while reading the body.
    if (resp.status == 0) {
      qlog::Errorf("Error sending request to Quarn while updating tier optional data for jobid %s with %v\n", tierId, err);
    } else {
      qlog::Errorf("Error while reading Quarn response for updating tier optional data for jobid %s, err: %v\n", tierId,
                   err);
    }
    return;
  }
  // Redirects count as errors here too: a 302 is logged as a failure with its reply text, while a
  // 204 reaches the success line.
  if (resp.status >= 300 && resp.status <= 599) {
    qlog::Errorf("Quarn responded with error while updating tier optional data for jobid: %s, status code = %d, error = %s",
                 tierId, resp.status, reply);
    return;
  }
  qlog::Infof("Updated optional data for tier id %s with %s\n", tierId, info);
}

}  // namespace engine
