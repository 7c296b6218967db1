// Host routines of the agent: the file-system type test, the cluster volume
// list from the cluster service's SDK library, and the allocator's arena limit.
// They report through their results only; GetAllClusterVols prints its lines
// to standard output.
#pragma once

#include <optional>
#include <string>

namespace platform {

inline constexpr long kTrelmFsType = 0x74726D00;
inline constexpr long kFuseFsType = 0x65735546;

// 0 when `path` lies on a Trelm volume, else -1. Inside a sandbox root the
// testbed's emulated volumes (FUSE mounts below the root) count as Trelm.
int CheckIfTrelmFileSystemPath(const char* path);

// Every volume of every cluster pool, in pool and volume order, each
// followed by one blank ("" with no pools); nullopt when the SDK library or
// one of its entry points cannot be loaded or a call fails.
std::optional<std::string> GetAllClusterVols();

// Record layout of the SDK library (sizes and the places of the fields read).
inline constexpr size_t kPoolRecordSize = 1832;
inline constexpr size_t kPoolNameOffset = 1676;
inline constexpr size_t kPoolVolumeCountOffset = 1804;
inline constexpr size_t kPoolVolumesOffset = 1824;
inline constexpr size_t kVolumeRecordSize = 644;
inline constexpr size_t kVolumeNameOffset = 516;
// Longest name read from a record, terminator excluded.
inline constexpr size_t kSdkNameMax = 128;

// 0 when the allocator's arena limit was set to `count`, else -1.
int malloc_set_malloc_arena_max(int count);

}  // namespace platform
