// The descriptor set of the device reader's select: 16 64-bit words, 1,024
// bits; descriptor d is bit d mod 64 of word d / 64.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "foundation/error.h"

namespace recalld {

inline constexpr int kFdSetSize = 1024;
using FdSetT = std::array<uint64_t, kFdSetSize / 64>;

// Sets descriptor `fd`'s bit; "Invalid fd for FdSet: %d" for one outside the set.
errs::error FdSet(int fd, FdSetT& set);
// Whether `fd`'s bit is set; the same error for one outside the set.
std::pair<bool, errs::error> FdIsSet(int fd, const FdSetT& set);

}  // namespace recalld
