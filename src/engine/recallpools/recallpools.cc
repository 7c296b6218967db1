#include "engine/recallpools/recallpools.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qlog.h"

namespace engine {
namespace {

constexpr int kDefaultChunkListWorkers = 10;
constexpr int kDefaultDownloadWorkers = 20;
constexpr int kDefaultWriteWorkers = 20;

struct RecallPools {
  std::shared_ptr<pool::WorkerPool> chunkList, download, write;
  int downloadWorkers = kDefaultDownloadWorkers;
  int writeWorkers = kDefaultWriteWorkers;
  bool running = false;
};

// Guards g_pools and g_retired (the pools themselves are thread-safe).
std::mutex g_mu;
// Serialises Init and Stop; taken before g_mu.
std::mutex g_lifecycle;
RecallPools g_pools;  // GUARDED_BY(g_mu)
// Pools of earlier rounds (tests start and stop more than once): kept, so a
// pointer handed out earlier never dangles.
std::vector<std::shared_ptr<pool::WorkerPool>> g_retired;  // GUARDED_BY(g_mu)

// A decimal number of workers from `env`, or `def`. A value that is not a
// whole decimal number, or below 1, is logged and refused.
int WorkersFromEnv(const char* env, int def) {
  const char* v = std::getenv(env);
  if (v == nullptr || *v == '\0') return def;
  // Only an optional "-" and digits, as Go's Atoi takes them (no blanks, no "+").
  const char* digits = v[0] == '-' ? v + 1 : v;
  bool decimal = *digits != '\0';
  for (const char* c = digits; *c; ++c) decimal = decimal && *c >= '0' && *c <= '9';
  char* end = nullptr;
  errno = 0;
  const long n = decimal ? std::strtol(v, &end, 10) : 0;
  if (!decimal || errno == ERANGE || n > 1000000 || n < -1000000) {
    qlog::Debugf("Failed to read number of routines information from input");
    return def;
  }
  if (n < 1) {
    qlog::Errorf("%s=%s is not a usable number of workers; keeping %d", env, v, def);
    return def;
  }
  return static_cast<int>(n);
}

}  // namespace

void InitRecallDispatcher() {
  std::lock_guard life(g_lifecycle);
  {
    std::lock_guard lock(g_mu);
    if (g_pools.running) return;
  }
  RecallPools next;
  const int chunkList = WorkersFromEnv("ENV_CHUNKLIST_ROUTINES", kDefaultChunkListWorkers);
  next.downloadWorkers = WorkersFromEnv("ENV_RECALL_DL_CHUNK_ROUTINES", kDefaultDownloadWorkers);
  next.writeWorkers = WorkersFromEnv("ENV_RECALL_WRITE_ROUTINES", kDefaultWriteWorkers);
  next.chunkList = pool::NewWorkerPool(chunkList);
  next.download = pool::NewWorkerPool(next.downloadWorkers);
  next.write = pool::NewWorkerPool(next.writeWorkers);
  next.chunkList->Do("RecallGetChunkList");
  next.download->Do("RecallChunkDownload");
  next.write->Do("RecallChunkWrite");
  next.running = true;
  std::lock_guard lock(g_mu);
  for (auto* p : {&g_pools.chunkList, &g_pools.download, &g_pools.write})
    if (*p) g_retired.push_back(std::move(*p));
  g_pools = std::move(next);
}

void StopRecallDispatcher() {
  std::lock_guard life(g_lifecycle);
  RecallPools stopping;
  {
    std::lock_guard lock(g_mu);
    if (!g_pools.running) return;
    g_pools.running = false;
    stopping = g_pools;
  }
  // Outside g_mu: a task that asks for a pool while the stop runs gets the
  // stopping pool (which refuses new tasks) instead of waiting for the stop.
  stopping.chunkList->Stop();
  stopping.download->Stop();
  stopping.write->Stop();
}

pool::WorkerPool* RecallGetChunkListPool() {
  std::lock_guard lock(g_mu);
  return g_pools.chunkList.get();
}
pool::WorkerPool* RecallChunkDownloadPool() {
  std::lock_guard lock(g_mu);
  return g_pools.download.get();
}
pool::WorkerPool* RecallChunkWritePool() {
  std::lock_guard lock(g_mu);
  return g_pools.write.get();
}
int RecallDownloadWorkers() {
  std::lock_guard lock(g_mu);
  return g_pools.downloadWorkers;
}
int RecallWriteWorkers() {
  std::lock_guard lock(g_mu);
  return g_pools.writeWorkers;
}

}  // namespace engine
