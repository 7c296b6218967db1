/*
 * Reads and writes little-endian fields in fixed-size byte records held in strings. FactsOf
 * reduces a stat result to FileFacts; DefaultStored builds the record that Merge then edits from
 * client writes, and Present lays the current facts over a copy of it for a read. Metadata builds
 * its record from the facts alone. No state lives here: the caller keeps the stored record between
 * calls.
 */
#include "volume_records.h"

namespace trelmvol {
namespace {
constexpr size_t kByteOrder = 0, kVersion = 2, kInfoMask = 8, kAttrs = 16, kAttrMask = 24, kSizeLogical = 72,
                 kSizePhysical = 80, kCreated = 88, kModified = 96, kAccessed = 104, kMetaModified = 112,
                 kOwner = 120, kModifier = 140;
}  // namespace

// Does no bounds check, so off + 8 must lie within b. Going from the highest byte down leaves
// b[off] lowest: bytes 01 02 and six zeros give 0x0201.
uint64_t Get64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
uint16_t Get16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | (static_cast<unsigned char>(b[off + 1]) << 8));
}
void Put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
}

FileFacts FactsOf(const struct stat& st, uint64_t birth) {
  FileFacts f;
  f.size = static_cast<uint64_t>(st.st_size);
  f.blocks = static_cast<uint64_t>(st.st_blocks);
  f.modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
  f.accessed = static_cast<uint64_t>(st.st_atim.tv_sec);
  f.changed = static_cast<uint64_t>(st.st_ctim.tv_sec);
  // A birth time of 0 counts as unknown, and the change time stands in for it.
  f.created = birth != 0 ? birth : f.changed;
  f.uid = st.st_uid;
  return f;
}

std::string DefaultStored(const FileFacts& facts) {
  std::string r(kWirroSize, '\0');
  Put16(r, kByteOrder, 0xFEFF);
  Put16(r, kVersion, 2);
  Put64(r, kCreated, facts.created);
  return r;
}

std::string Present(const std::string& stored, const FileFacts& facts) {
  std::string r = stored;
  r.resize(kWirroSize, '\0');
  Put16(r, kByteOrder, 0xFEFF);
  Put16(r, kVersion, 2);
  Put64(r, kInfoMask, 0);
  Put64(r, kAttrMask, 0);
  Put64(r, kSizeLogical, facts.size);
  // st_blocks counts 512-byte units: 8 blocks give 4096 bytes.
  Put64(r, kSizePhysical, facts.blocks * 512);
  Put64(r, kModified, facts.modified);
  Put64(r, kAccessed, facts.accessed);
  Put64(r, kMetaModified, facts.changed);
  Put32(r, kOwner + 4, facts.uid);
  Put32(r, kModifier + 4, facts.uid);
  return r;
}

// The size test must come first, because the getters don't check bounds. A refused write leaves
// stored untouched.
bool Merge(std::string& stored, std::string_view write) {
  if (write.size() < kWirroMinWrite || Get16(write, kByteOrder) != 0xFEFF || Get16(write, kVersion) == 0) return false;
  const uint64_t info = Get64(write, kInfoMask);
  if (info & 0x1) {
    const uint64_t mask = Get64(write, kAttrMask);
    // With stored 0x21, mask 0x03 and written bits 0x02, 0x20 survives and the result is 0x22.
    Put64(stored, kAttrs, (Get64(stored, kAttrs) & ~mask) | (Get64(write, kAttrs) & mask));
  }
  if (info & 0x2) Put64(stored, kCreated, Get64(write, kCreated));
  return true;
}

std::string Metadata(const FileFacts& facts) {
  std::string r(kMetadataSize, '\0');
  Put64(r, 48, facts.modified);
  Put32(r, 84, facts.uid);   // owner: kind 0, then the user number
  Put32(r, 228, facts.uid);  // modifier
  return r;
}

}  // namespace trelmvol
