// Bytes as lower-case hex, as the kernel module stand-in records them, and
// identities made up for tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "storage/objstore/errors.h"

namespace recalldtest {

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}
inline std::string Hex(std::string_view s) {
  return Hex(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// An identity of 16 bytes counting up from `first`.
inline objstore::UUID Counting(uint8_t first) {
  objstore::UUID u;
  for (int i = 0; i < 16; ++i) u.b[i] = static_cast<uint8_t>(first + i);
  return u;
}

}  // namespace recalldtest
