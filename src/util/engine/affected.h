// The count of the files or folders that the running action reported or
// repaired: raised by the engine's and the scans' workers, printed by the
// run flow once the driver has returned.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnutil {

std::atomic<uint64_t>& affectedCount();

}  // namespace quarnutil
