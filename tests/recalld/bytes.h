// Bytes as lower-case hex, as the kernel module stand-in records them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace recalldtest
