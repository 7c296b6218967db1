#include "engine/dispatch/dispatch.h"

#include <string_view>

namespace engine {

conc::Channel<WorkRequest>& JobQueue() {
  static auto* q = new conc::Channel<WorkRequest>(10000);
  return *q;
}
conc::Channel<MirlFileRequest>& MirlFileQueue() {
  static auto* q = new conc::Channel<MirlFileRequest>(500);
  return *q;
}
conc::Channel<TTLRequest>& TTLWorkerQ() {
  static auto* q = new conc::Channel<TTLRequest>(500);
  return *q;
}

FileQueueRef FileQueue() { return nullptr; }
void StartDispatcher(ShutdownChan&, conc::WaitGroup&) {}
IdleQueueRef ChunkIdleWorkers() { return nullptr; }
void CloseIdleQueues() {}
void ResetDispatcherForTest() {}
std::jthread Worker::Start() { return {}; }

bool IsSkippedPath(const std::string& path) {
  for (std::string_view s : {"._YOLVAR", "FYRNINFO", "~FYRNJUNCTIONINFO"}) {
    if (path.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace engine
