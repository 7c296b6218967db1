// A run's status record and the gates that end a run early.
//
// StatusData is made by the runner, appended to by the walk and the per-file
// steps, and read by the runner only after all of the run's file work.
// Entries are only appended; the first one decides the run's outcome.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct StatusData {
  std::mutex Mu;                          // guards both lists
  std::vector<std::string> Status;        // "failed", "paused" or "completed with errors"
  std::vector<std::string> StatusString;  // the message of each entry (same index)
};

// Appends the status and the message under Mu and logs the mark at error level.
void MarkStatusAsFailed(StatusData& s, std::string_view msg);
void MarkStatusAsPaused(StatusData& s, std::string_view msg);
void MarkStatusAsCompletedWithErrors(StatusData& s, std::string_view msg);

// Some entry is "failed" / "paused"; when so, the run's messages are logged.
bool IsJobAlreadyAborted(StatusData& s);
bool IsJobPaused(StatusData& s);
// The run's entry in runningJobs says "stopped"; an absent run gives false.
bool IsJobStopped(uint64_t runId);
// The volume's last event was "offline" (0x1234); no entry means online.
bool IsVolumeOffline(const std::string& volume);
// The gate before each directory and file: aborted, offline (marked failed
// "volume offline"), stopped (marked failed "stopped"), paused; else true.
bool IsJobValid(const std::string& volume, uint64_t runId, StatusData& s);

}  // namespace engine
