// The records of the share-mode database: the key of a file and the list of
// its openers, in an explicit little-endian layout. Other processes write
// this database, so a record is read as outside input: every length and
// count is checked against what remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sharemode::record {

struct Key {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t extid = 0;
};

// One opener of a file, as the record stores it.
struct Entry {
  uint32_t pid = 0;
  uint32_t vnn = 0xFFFFFFFFu;             // server node
  uint64_t unique = ~uint64_t{0};
  uint32_t share_access = 0;
  uint32_t access_mask = 0;
  uint64_t open_sec = 0;
  uint32_t open_usec = 0;
  uint32_t file_id = 0;
  std::string name;
};

std::string EncodeKey(const Key& k);
std::string EncodeEntries(const std::vector<Entry>& entries);
// Decodes a record; nullopt when it is not one of ours or is damaged.
std::optional<std::vector<Entry>> DecodeEntries(const unsigned char* p, size_t n);

}  // namespace sharemode::record
