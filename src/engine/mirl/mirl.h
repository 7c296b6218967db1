// The recall step of a recall run, and the Mirl conversion's two file steps:
// removing a stub with its data on the server, and moving a file back from
// the shadow volume to the primary.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/items.h"
#include "foundation/error.h"

namespace engine {

// Recalls the stub work.Path (below the walked mount work.Primary) to the
// same relative path below work.Secondary, holding the stub's share-mode lock
// and files-in-use claim meanwhile, and marks the run by RecallFile's result.
// `id` (the worker's) is not used. A stub path that is not below the walked
// mount path is refused.
void ProcessRecallWorkRequest(int id, WorkRequest& work);

// Deletes the stub's metadata record and chunks on the server, then the stub.
// Marks `wg` done exactly once on every path. The stub stays when its chunk
// list could not be had or its deletion failed.
errs::error RemoveMirlStubAndRelatedData(const std::string& stubPath, uint64_t runId, WaitGroupRef wg);

// Moves a file from the shadow volume to `primaryPath`: its content and
// attributes go into a new file beside the destination, which is synced and
// renamed to the destination only while no file has that name; only then is
// the shadow file deleted (clearing its read-only bits when needed) and the
// attribute word it had restored on the destination. A file at the
// destination is never replaced: the move fails, unless that file holds the
// shadow file's bytes already (an earlier move that ended before the shadow
// file went), which the move then finishes. On failure the destination is as
// it was and the shadow file stays.
errs::error MoveFile(const std::string& shadowPath, const std::string& primaryPath);

}  // namespace engine
