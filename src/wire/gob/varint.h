// The number forms of the encoding.
//
// Unsigned: below 128 one byte; otherwise one byte holding the negated count
// of the bytes that follow, then the value big-endian in as few bytes as it
// needs (0 -> 00, 7 -> 07, 256 -> fe 01 00). Signed: n >= 0 travels as the
// unsigned 2n, n < 0 as 2(-n-1)+1. Floats: the IEEE 754 bits byte-reversed,
// sent as an unsigned number.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace gob {

// Longest form of an unsigned number: the count byte and eight value bytes.
inline constexpr size_t kMaxVarint = 9;

// Writes `v` at `dst` (room for kMaxVarint bytes) and returns the bytes used.
inline size_t PutUint(uint8_t* dst, uint64_t v) {
  if (v < 128) {
    dst[0] = static_cast<uint8_t>(v);
    return 1;
  }
  const int n = 8 - std::countl_zero(v) / 8;  // value bytes, 1..8
  dst[0] = static_cast<uint8_t>(-n);
  uint64_t be = __builtin_bswap64(v);
  std::memcpy(dst + 1, reinterpret_cast<const uint8_t*>(&be) + (8 - n), n);
  return static_cast<size_t>(n) + 1;
}

// Bytes that PutUint writes for `v`.
inline size_t UintSize(uint64_t v) {
  return v < 128 ? 1 : static_cast<size_t>(8 - std::countl_zero(v) / 8) + 1;
}

inline uint64_t ZigZag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}

inline int64_t UnZigZag(uint64_t u) {
  const int64_t i = static_cast<int64_t>(u >> 1);
  return (u & 1) ? ~i : i;
}

inline uint64_t FloatBits(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }
inline double BitsFloat(uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// Outcome of reading a number from a byte range.
enum class VarintStatus { kOk, kShort, kBad };

// Reads an unsigned number from [*p, end); advances *p on success. kShort: the
// range ends inside the number; kBad: a count byte that promises more than 8
// value bytes.
inline VarintStatus GetUint(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  const uint8_t* q = *p;
  if (q >= end) return VarintStatus::kShort;
  const uint8_t b = *q;
  if (b < 128) {
    *v = b;
    *p = q + 1;
    return VarintStatus::kOk;
  }
  const int n = -static_cast<int8_t>(b);
  if (n > 8) return VarintStatus::kBad;
  if (end - q - 1 < n) return VarintStatus::kShort;
  uint64_t x = 0;
  for (int i = 1; i <= n; ++i) x = (x << 8) | q[i];
  *v = x;
  *p = q + 1 + n;
  return VarintStatus::kOk;
}

// Appends numbers to a byte string.
inline void AppendUint(std::string* out, uint64_t v) {
  uint8_t tmp[kMaxVarint];
  out->append(reinterpret_cast<const char*>(tmp), PutUint(tmp, v));
}
inline void AppendInt(std::string* out, int64_t v) { AppendUint(out, ZigZag(v)); }

}  // namespace gob
