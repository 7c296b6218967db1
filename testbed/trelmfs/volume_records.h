// The two records a Trelm volume presents as extended attributes, as the
// volume emulator (trelmvol) models them. Plain functions so that they can
// be checked without a mount.
//
// "yolvar.wirrostat": every file has a 336-byte record; reads present it as
// version 2 with the sizes and times of the backing file. A write (any
// version, at least 112 bytes, byte-order mark 0xFEFF) is merged by its
// masks: info mask 0x1 takes the attribute bits selected by the attribute
// mask, 0x2 takes the creation time; nothing else is kept from it. Stored
// between calls is the 336-byte record with the bits and the creation time.
//
// "yolvar.metadata2": a 320-byte record; bytes 48..55 the modification time
// (seconds), bytes 80..151 the owner and 224..295 the modifier (each a 32-bit
// kind, then the user number as 32-bit, the rest zero). A written value is
// kept verbatim and presented as written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace trelmvol {

inline constexpr size_t kWirroSize = 336;
inline constexpr size_t kWirroMinWrite = 112;
inline constexpr size_t kMetadataSize = 320;

// Times in the records: seconds since 1970.
struct FileFacts {
  uint64_t size = 0, blocks = 0, created = 0, modified = 0, accessed = 0, changed = 0;
  uint32_t uid = 0;
};
FileFacts FactsOf(const struct stat& st, uint64_t birth);

// A fresh stored record (no attribute bits, created = facts.created).
std::string DefaultStored(const FileFacts& facts);
// What a read presents, from the stored record and the file.
std::string Present(const std::string& stored, const FileFacts& facts);
// Merges `write` into `stored`; false (EINVAL) when it is not a record.
bool Merge(std::string& stored, std::string_view write);
// The synthesized "yolvar.metadata2" of a file that has none written.
std::string Metadata(const FileFacts& facts);

uint64_t Get64(std::string_view b, size_t off);
uint16_t Get16(std::string_view b, size_t off);
void Put64(std::string& b, size_t off, uint64_t v);
void Put32(std::string& b, size_t off, uint32_t v);
void Put16(std::string& b, size_t off, uint16_t v);

}  // namespace trelmvol
