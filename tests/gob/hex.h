// Hex text of byte strings, for fixed test vectors.
#pragma once

#include <string>
#include <string_view>

namespace testhex {

// Writes two lower-case digits per byte, high half first. The unsigned loop variable keeps bytes
// from 0x80 up from becoming negative indexes.
inline std::string ToHex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string FromHex(std::string_view h) {
  // Setting bit 0x20 folds upper case to lower, so F and f both give 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(nib(h[i]) << 4 | nib(h[i + 1]));
  return out;
}

}  // namespace testhex
