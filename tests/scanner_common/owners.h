// Owner identifiers for the scanner's tests, and the names the stand-in of
// the Xilo library (testbed/xilo) gives them. Header only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace scantest {

// A 72-byte identifier: the kind, then the record's bytes.
inline std::string Ident(int32_t kind, const std::vector<uint8_t>& record) {
  std::string b(72, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((static_cast<uint32_t>(kind) >> (8 * i)) & 0xff);
  for (size_t i = 0; i < record.size() && 4 + i < b.size(); ++i) b[4 + i] = static_cast<char>(record[i]);
  return b;
}

inline std::string RootOwner() { return Ident(0, {3}); }
inline std::string GuidOwner() {
  return Ident(0, {0x0a, 0x0b, 0x0c, 0x0d, 1, 2, 3, 4, 5, 6, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xff});
}
inline constexpr const char* kGuidText = "0a0b0c0d-0102-0304-05-06-f0f1f2f3f4ff";
inline constexpr const char* kGuidName = "cn=alice,o=org";
// S-1-5-21-1000-2000-513: revision 1, 4 sub-authorities, authority 5.
inline std::string SidOwner() {
  std::vector<uint8_t> r = {1, 4, 0, 0, 0, 0, 0, 5};
  for (uint32_t sub : {21u, 1000u, 2000u, 513u}) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(sub >> (8 * i)));
  }
  return Ident(1, r);
}
inline constexpr const char* kSidText = "S-1-5-21-1000-2000-513";
inline constexpr const char* kSidName = "CORP\\bob";
// A GUID the stand-in does not know (-9001).
inline std::string UnknownOwner() { return Ident(0, {9, 9, 9}); }

// The stand-in's table: the GUID and SID above with their names.
inline void SetXiloNames() {
  ::setenv("XILO_SIM_NAMES", (std::string(kGuidText) + "=" + kGuidName + ";" + kSidText + "=" + kSidName).c_str(), 1);
}

// A "yolvar.metadata2" value of `size` bytes with `owner` at bytes 80 to 151.
inline std::string Metadata(const std::string& owner, size_t size = 320) {
  std::string m(size, '\0');
  for (size_t i = 0; i < owner.size() && 80 + i < m.size(); ++i) m[80 + i] = owner[i];
  return m;
}

}  // namespace scantest
