// Exact byte images in tests: hex in and out (tests/gob/hex.h), fixed-size
// name fields.
#pragma once

#include <string>
#include <string_view>

#include "../gob/hex.h"

namespace socktest {

inline std::string Hex(std::string_view b) { return testhex::ToHex(b); }
inline std::string Unhex(std::string_view h) { return testhex::FromHex(h); }

// `s` in a field of `n` bytes, zero-filled.
inline std::string Field(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, '\0');
  return out;
}

}  // namespace socktest
