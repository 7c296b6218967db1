// XML character helpers shared by the reader and the writer. UTF-8 itself is
// decoded by the formatter's Go-compatible helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/gofmt.h"

namespace goxml::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

// Go's utf8.DecodeRune: an invalid or short sequence gives (U+FFFD, 1).
struct Rune {
  char32_t r;
  size_t size;
};
inline Rune DecodeRune(std::string_view s) {
  const gofmt::DecodedRune d = gofmt::DecodeRune(s);
  return {d.rune, static_cast<size_t>(d.size)};
}
using gofmt::AppendRune;

// The Char production of XML 1.0.
inline bool IsInCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// A name as XML 1.0 allows it (first character a letter, "_" or ":").
bool IsName(std::string_view s);

}  // namespace goxml::detail
