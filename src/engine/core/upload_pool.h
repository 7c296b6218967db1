// uploadChunkPool: reusable byte buffers for chunk uploads. An empty pool
// makes a new buffer of the chunksize flag's value (KiB) at that moment.
#pragma once

#include "engine/core/items.h"

namespace engine {

// Takes a buffer of at least Flags().chunksize KiB (its size is set to that).
ChunkBufferRef GetUploadBuffer();
// Gives a buffer back for reuse.
void PutUploadBuffer(ChunkBufferRef buf);

}  // namespace engine
