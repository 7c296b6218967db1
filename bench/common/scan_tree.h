// What the scanner's benchmarks share: their size settings from the
// environment and the owner attribute every file of their trees carries.
#pragma once

#include <cstdlib>
#include <string>

namespace benchscan {

// The environment variable `name` as a number, `dflt` when unset or empty.
inline long EnvLong(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

// A "yolvar.metadata2" whose owner (a directory GUID, kind 0, at bytes 80 to
// 151) the stand-in owner library translates.
inline std::string OwnerMetadata() {
  std::string m(320, '\0');
  const unsigned char guid[16] = {0x0a, 0x0b, 0x0c, 0x0d, 1, 2, 3, 4, 5, 6, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xff};
  for (int i = 0; i < 16; ++i) m[84 + i] = static_cast<char>(guid[i]);
  return m;
}

}  // namespace benchscan
