// File-event epochs on Mirl shadow volumes: a migrate run on a Mirl pair
// opens an epoch so the file system records every change made while the run
// goes on, keeps it alive while the file system still lists it as active,
// and reports its number to the Quarn server. The conversion removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "engine/core/items.h"
#include "foundation/acfg/clock.h"
#include "foundation/error.h"

namespace engine {

// Interval the file system gives when it reports none (14 days, seconds).
inline constexpr int64_t kDefaultInactiveEpochInterval = 1209600;
// The keep-alive's interval when the file system reports 0 or below, so that
// it never lists and pings without a pause.
inline constexpr int64_t kMinEpochPingInterval = 60;
// Longer intervals are cut to this (ten years), so no timer overflows.
inline constexpr int64_t kMaxEpochPingInterval = 10LL * 366 * 24 * 3600;

// Starts an epoch on the volume mounted at `shadowMountPath`. The number is
// empty (and the error nil) when the file system refused in its result.
std::pair<std::string, errs::error> StartEpoch(const std::string& shadowMountPath);

// Keeps `epoch` alive: every interval (asked once; see the two bounds above)
// lists the epochs and pings this one while it is
// active; returns once it is no longer active, or when `stop` is requested.
// Waits go through `clock` (nullptr: the system clock).
void ManageEpoch(const std::string& shadowMountPath, const std::string& epoch,
                 std::stop_token stop = {}, acfg::Clock* clock = nullptr);

// Runs ManageEpoch as a task of its own, owned by this module (the run's end
// does not stop it). Finished tasks are reaped at the next start.
void StartManageEpoch(const std::string& shadowMountPath, const std::string& epoch);
// Asks every running keep-alive task to stop and joins them (process exit, tests).
void StopEpochKeepers();
// Number of keep-alive tasks that have not finished yet.
size_t RunningEpochKeepers();

// The inactive-epoch interval of the volume in seconds; 1209600 when it
// cannot be asked.
int64_t GetInactiveEpochInterval(const std::string& shadowMountPath);

// Removes `epoch` from the volume mounted at `shadowMountPath`.
errs::error RemoveEpoch(const std::string& shadowMountPath, const std::string& epoch);

// Reports the epoch of `info` for the Mirl tier `tierId` (decimal text) to
// the Quarn server. One attempt; the outcome is only logged.
void UpdateMirlData(const std::string& tierId, const AdditionalInfo& info);

}  // namespace engine
