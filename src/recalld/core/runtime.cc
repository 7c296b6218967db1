/*
 * Fills a Runtime with the process defaults, among them an exit hook that leads to ExitProcess.
 */
#include "recalld/core/runtime.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/acfg/acfg.h"
#include "platform/paths.h"
#include "storage/vfs/vfs.h"

namespace recalld {

std::shared_ptr<Runtime> NewRuntime() {
  auto rt = std::make_shared<Runtime>();
  rt->device = platform::Path(platform::kDevice);
  rt->chunkBuffers = objstore::ChunkPool::New(objstore::kChunkBufSize);
  rt->requestBuffers = objstore::ChunkPool::New(kRequestBufSize);
  rt->offline = acfg::OfflineMode;
  rt->mountPath = vfs::GetMountPathFromVolumeName;
  rt->objEnv = objstore::DefaultEnv();
  rt->timers = std::make_shared<conc::TimerQueue>();
  rt->exit = [](int status) { ExitProcess(status); };
  return rt;
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Runs no atexit handlers or static destructors, so running worker threads cannot hold up the
  // end; buffered output would be lost without the flushes.
  std::_Exit(status);
}

}  // namespace recalld
