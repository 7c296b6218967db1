// The steps the dispatcher's workers run, installed by the agent's start-up.
// The dispatcher knows the steps only through this table, so that it and the
// steps build and test apart; a step left empty drops its item with an error line.
#pragma once

#include <functional>

#include "engine/core/items.h"

namespace engine {

struct Steps {
  // MigrateFilesForVolumePath / RecallFilesForVolumePath: the whole run.
  std::function<void(JobRequest&)> MigrateJob;
  std::function<void(JobRequest&)> RecallJob;
  // ProcessUploadWorkRequest / ProcessRecallWorkRequest (worker ID, item).
  std::function<void(int, WorkRequest&)> UploadFile;
  std::function<void(int, WorkRequest&)> RecallFile;
  // goFileStatusHandlerSplit followed by RemoveTTLRunningForThisFile.
  std::function<void(TTLRequest&)> TTLCheck;
  // RemoveMirlStubAndRelatedData.
  std::function<void(MirlFileRequest&)> MirlStub;
  // UploadChunk.
  std::function<void(ChunkRequest&)> UploadChunk;
};

// Installs the table; called by start-up before StartDispatcher (and by tests).
void InstallSteps(Steps steps);
// A copy of the installed table.
Steps CurrentSteps();

}  // namespace engine
