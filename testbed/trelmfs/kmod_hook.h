// The volume's side of the kernel module stand-in: before a read of a file
// is served, a stub (its status record has the migrated bit) is handed to the
// module (doredor), which has the recall daemon bring the data in; the read
// waits for the module's answer.
//
// The module counts as loaded while its socket exists: "<sandbox root>/
// .doredor.sock", the root taken from QUARN_SANDBOX_ROOT at start. Without a
// sandbox root or without the socket, reads are served as they are.
#pragma once

#include <cstdint>
#include <string>

namespace kmodhook {

inline constexpr const char* kSocketName = "/.doredor.sock";

// 0: serve the read from the backing file; a negative errno: fail the read.
// `backing` is the file's backing path, `volume_path` its path on the volume.
int BeforeRead(const std::string& backing, const std::string& volume_path, uint64_t offset, uint64_t size);

}  // namespace kmodhook
