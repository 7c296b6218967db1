/*
 * Recycles upload buffers through a mutex-guarded free list, taking the one returned last and
 * allocating only when the list is empty.
 */
#include "engine/core/upload_pool.h"

#include <mutex>
#include <vector>

#include "engine/core/state.h"

namespace engine {
namespace {

std::mutex g_pool_mu;
std::vector<ChunkBufferRef>* g_free = new std::vector<ChunkBufferRef>;  // GUARDED_BY(g_pool_mu)

}  // namespace

ChunkBufferRef GetUploadBuffer() {
  const size_t size = static_cast<size_t>(Flags().chunksize) * 1024;
  ChunkBufferRef buf;
  {
    std::lock_guard lk(g_pool_mu);
    if (!g_free->empty()) {
      buf = std::move(g_free->back());
      g_free->pop_back();
    }
  }
  if (!buf) buf = std::make_shared<std::vector<char>>();
  // Sizes new and reused buffers alike: a chunksize of 4096 gives 4194304 bytes. Reused buffers
  // may still hold old data.
  buf->resize(size);
  return buf;
}

void PutUploadBuffer(ChunkBufferRef buf) {
  if (!buf) return;
  std::lock_guard lk(g_pool_mu);
  g_free->push_back(std::move(buf));
}

}  // namespace engine
