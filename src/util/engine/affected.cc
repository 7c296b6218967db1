/*
 * Keeps one process-wide counter, created on the first call and shared by reference.
 */
#include "util/engine/affected.h"

namespace quarnutil {

std::atomic<uint64_t>& affectedCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace quarnutil
