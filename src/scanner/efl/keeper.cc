// The epoch keeper tasks: at most one per volume.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "scanner/efl/efl.h"

namespace scanner::efl {
namespace {

// The flag is shared because the task sets it at its end, while the Keeper may by then have moved
// from the registry to a caller's local variable.
struct Keeper {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::mutex g_mu;                          // guards g_keepers
std::map<std::string, Keeper> g_keepers;  // by volume name

// Stops and joins `k` outside the registry's lock.
void Finish(Keeper k) {
  if (k.thread.joinable()) {
    k.thread.request_stop();
    k.thread.join();
  }
}

}  // namespace

// The task works on its own copy of the handle, so later epoch changes do not reach it. A clock
// passed in must outlive the task.
void StartEpochKeeper(const EFL& handle, acfg::Clock* clock) {
  Keeper next;
  next.done = std::make_shared<std::atomic<bool>>(false);
  next.thread = std::jthread([h = handle, clock, done = next.done](std::stop_token stop) {
    (void)h.ManageEpoch(stop, clock);
    done->store(true);
  });
  Keeper old;
  {
    std::lock_guard lk(g_mu);
    Keeper& slot = g_keepers[handle.VolName];
    // Moved out before the slot is refilled: assigning over a running jthread would stop and join
    // it right here, with g_mu held.
    old = std::move(slot);
    slot = std::move(next);
  }
  Finish(std::move(old));
}

void StopEpochKeeper(const std::string& volume) {
  Keeper old;
  {
    std::lock_guard lk(g_mu);
    auto it = g_keepers.find(volume);
    if (it == g_keepers.end()) return;
    old = std::move(it->second);
    g_keepers.erase(it);
  }
  Finish(std::move(old));
}

void StopAllEpochKeepers() {
  std::map<std::string, Keeper> all;
  {
    std::lock_guard lk(g_mu);
    all.swap(g_keepers);
  }
  for (auto& [volume, k] : all) Finish(std::move(k));
}

size_t RunningEpochKeepers() {
  std::lock_guard lk(g_mu);
  size_t n = 0;
  // A keeper that ended on a failed ping stays in the map until it is stopped or replaced, so the
  // flag decides, not the map's size.
  for (const auto& [volume, k] : g_keepers) {
    if (!k.done->load()) ++n;
  }
  return n;
}

}  // namespace scanner::efl
