// The recall pools: three worker pools that the recall of one file uses to get
// its chunk list, download its chunks and write them. Started once by the
// agent's start-up before the dispatcher, stopped once after every dispatcher
// worker has ended.
//
// Sizes: "RecallGetChunkList" 10, "RecallChunkDownload" 20, "RecallChunkWrite"
// 20; the environment settings ENV_CHUNKLIST_ROUTINES,
// ENV_RECALL_DL_CHUNK_ROUTINES and ENV_RECALL_WRITE_ROUTINES give other sizes.
// A value that is not a decimal number, or below 1, keeps the default (logged).
#pragma once

#include "foundation/pool/worker_pool.h"

namespace engine {

// Creates and starts the three pools; returns when they run. A call while
// they run changes nothing.
void InitRecallDispatcher();
// Stops the pools in the order GetChunkList, ChunkDownload, ChunkWrite and
// returns when they have stopped. Without a running set it does nothing.
void StopRecallDispatcher();

// The pools; nullptr before InitRecallDispatcher. After StopRecallDispatcher
// they stay valid and refuse new tasks (AddTask returns the pool's error).
pool::WorkerPool* RecallGetChunkListPool();
pool::WorkerPool* RecallChunkDownloadPool();
pool::WorkerPool* RecallChunkWritePool();

// Sizes in use by the download and write pools (their defaults before
// InitRecallDispatcher); a recall bounds its chunk buffers by them.
int RecallDownloadWorkers();
int RecallWriteWorkers();

}  // namespace engine
