// UTF-8 and XML character helpers shared by the reader and the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace goxml::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s` as Go's utf8.DecodeRune does: an
// invalid or short sequence gives (kRuneError, 1); an empty input (kRuneError, 0).
struct Rune {
  char32_t r;
  size_t size;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// The Char production of XML 1.0.
inline bool IsInCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// A name as XML 1.0 allows it (first character a letter, "_" or ":").
bool IsName(std::string_view s);

}  // namespace goxml::detail
