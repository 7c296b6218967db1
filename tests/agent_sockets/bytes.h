// Exact byte images in tests: hex in and out, fixed-size name fields.
#pragma once

#include <string>
#include <string_view>

namespace socktest {

// Lower-case hex of bytes, and bytes of hex.
inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// `s` in a field of `n` bytes, zero-filled.
inline std::string Field(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, '\0');
  return out;
}

}  // namespace socktest
