/*
 * Recognises Trelm file systems, lists the volumes of all cluster pools through the haldo SDK, and
 * caps malloc's arenas. The SDK library is loaded at run time, and its records are handled as raw
 * bytes at fixed offsets. Listing runs in a strict order: count the pools, fetch their records,
 * then give each record a buffer for its volumes and have the library fill it.
 */
#include "platform/native.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/paths.h"

namespace platform {
namespace {

using NumPoolsFn = int (*)(void* handle, int32_t* count);
using WherePoolsFn = int (*)(void* handle, int32_t* count, void* pools);
using WhatVolumesFn = int (*)(void* handle, void* pool);

// Set on every call of GetAllClusterVols, to the same values each time.
NumPoolsFn haldoNumPools = nullptr;
WherePoolsFn haldoWherePools = nullptr;
// Gets no separate buffer argument: the array to fill is named by a pointer inside the pool
// record.
WhatVolumesFn haldoWhatVolumes = nullptr;

// A name field of an SDK record, read no further than kSdkNameMax bytes or
// the end of its record, whichever comes first.
std::string NameAt(const unsigned char* rec, size_t offset, size_t record_size) {
  // `offset` must not exceed `record_size`, or the unsigned subtraction wraps. Offset 10 in a
  // 50-byte record leaves at most 40 bytes.
  size_t limit = std::min(kSdkNameMax, record_size - offset);
  const char* p = reinterpret_cast<const char*>(rec + offset);
  return std::string(p, strnlen(p, limit));
}

// Copies the bytes because `rec + offset` need not be aligned for a uint32_t; the value is in the
// machine's own byte order.
uint32_t U32At(const unsigned char* rec, size_t offset) {
  uint32_t v;
  std::memcpy(&v, rec + offset, sizeof v);
  return v;
}

}  // namespace

// Returns 0 for a Trelm path and -1 otherwise, also for a null path or a failed statfs.
int CheckIfTrelmFileSystemPath(const char* path) {
  struct statfs st;
  if (path == nullptr || statfs(path, &st) != 0) return -1;
  if (static_cast<long>(st.f_type) == kTrelmFsType) return 0;
  // The testbed serves Trelm volumes through FUSE; they count only inside
  // the sandbox root, never on a real server.
  if (InSandbox() && static_cast<long>(st.f_type) == kFuseFsType) {
    const std::string& root = SandboxRoot();
    std::string p(path);
    // The character after the prefix must be a slash or the end: with root "/tmp/sb", "/tmp/sb/v1"
    // counts and "/tmp/sb2" does not.
    if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/')) {
      return 0;
    }
  }
  return -1;
}

// Gives each volume name followed by a blank, as in "v1 v2 ". No value means a failure, while an
// empty string means there are no pools, so callers must tell the two apart.
std::optional<std::string> GetAllClusterVols() {
  void* lib = dlopen("libhaldosdk.so", RTLD_LAZY);
  if (lib == nullptr) {
    std::printf("Failed to dlopen haldo sdk library, error: %s\n", dlerror());
    return std::nullopt;
  }
  haldoNumPools = reinterpret_cast<NumPoolsFn>(dlsym(lib, "HALDO_NumPools"));
  if (haldoNumPools == nullptr) {
    std::printf("Failed to load HALDO_NumPools symbol, error: %s\n", dlerror());
    return std::nullopt;
  }
  haldoWherePools = reinterpret_cast<WherePoolsFn>(dlsym(lib, "HALDO_WherePools"));
  if (haldoWherePools == nullptr) {
    std::printf("Failed to load HALDO_WherePools symbol, error: %s\n", dlerror());
    return std::nullopt;
  }
  haldoWhatVolumes = reinterpret_cast<WhatVolumesFn>(dlsym(lib, "HALDO_WhatVolumes"));
  if (haldoWhatVolumes == nullptr) {
    std::printf("Failed to load HALDO_WhatVolumes symbol, error: %s\n", dlerror());
    return std::nullopt;
  }

  int32_t count = -1;
  int rc = haldoNumPools(lib, &count);
  if (rc != 0) {
    std::printf("Getting number of pools failed error: 0x%x", rc);
    return std::nullopt;
  }
  std::printf("number of pools = %d\n", count);
  if (count <= 0) return std::string();

  // Kept apart because the next call receives `count` by pointer and may change it.
  const int32_t allocated = count;
  std::vector<unsigned char> pools(static_cast<size_t>(allocated) * kPoolRecordSize, 0);
  rc = haldoWherePools(lib, &count, pools.data());
  if (rc != 0) {
    std::printf("Getting list of pools failed error: 0x%x\n", rc);
    return std::nullopt;
  }
  // The library may not report more pools than the array it was given holds.
  if (count < 0) count = 0;
  if (count > allocated) count = allocated;

  // Owns the volume arrays that the pool records point into, keeping them alive until the function
  // returns.
  std::vector<std::vector<unsigned char>> volumes(static_cast<size_t>(count));
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    unsigned char* pool = pools.data() + static_cast<size_t>(i) * kPoolRecordSize;
    const uint32_t nvol = U32At(pool, kPoolVolumeCountOffset);
    std::printf("pool name = %s\n", NameAt(pool, kPoolNameOffset, kPoolRecordSize).c_str());
    std::printf("num volumes = %d\n", static_cast<int>(nvol));
    try {
      volumes[i].assign(static_cast<size_t>(nvol) * kVolumeRecordSize, 0);
    } catch (const std::bad_alloc&) {
      std::printf("Memory allocation failure");
      return std::nullopt;
    }
    unsigned char* arr = volumes[i].data();
    // Must come before haldoWhatVolumes, which learns of the array only through this pointer in
    // the record.
    std::memcpy(pool + kPoolVolumesOffset, &arr, sizeof arr);
    haldoWhatVolumes(lib, pool);
    for (uint32_t v = 0; v < nvol; ++v) {
      out += NameAt(arr + static_cast<size_t>(v) * kVolumeRecordSize, kVolumeNameOffset, kVolumeRecordSize);
      out += ' ';
    }
  }
  return out;
}

// mallopt reports success as 1; this turns it into 0, and anything else into -1.
int malloc_set_malloc_arena_max(int count) { return mallopt(M_ARENA_MAX, count) == 1 ? 0 : -1; }

}  // namespace platform
