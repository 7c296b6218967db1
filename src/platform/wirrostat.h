// The file system's per-file status record, extended attribute
// "yolvar.wirrostat", and the routines that read and change it.
//
// The value is a little-endian record. Three views of it are used:
//   - v1: the first 112 bytes (what the bit setters write back, version 1);
//   - v2: the first 180 bytes (creation time, owners);
//   - the 336-byte value of the native routines (first 112 bytes as v1, the
//     rest zero on writing).
// Every record is encoded and decoded field by field; nothing is cast.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace wirrostat {

inline constexpr const char* kAttrName = "yolvar.wirrostat";
inline constexpr size_t kV1Size = 112;
inline constexpr size_t kV2Size = 180;
inline constexpr size_t kNativeSize = 336;

// Attribute bits.
inline constexpr uint64_t kReadOnly = 0x1;
inline constexpr uint64_t kHidden = 0x2;
inline constexpr uint64_t kImmediatePurge = 0x10000;
inline constexpr uint64_t kReadOnlyExtra1 = 0x20000;
inline constexpr uint64_t kReadOnlyExtra2 = 0x40000;
inline constexpr uint64_t kMigrated = 0x400000;
// Info-mask bits.
inline constexpr uint64_t kInfoAttributes = 0x1;
inline constexpr uint64_t kInfoTimes = 0x2;
inline constexpr uint16_t kByteOrderMark = 0xFEFF;

struct guidT {
  uint32_t TimeLow = 0;
  uint16_t TimeMid = 0;
  uint16_t TimeHighAndVersion = 0;
  uint8_t ClockSeqHighAndReserved = 0;
  uint8_t ClockSeqLow = 0;
  std::array<uint8_t, 6> Nodes{};
  bool operator==(const guidT&) const = default;
};
struct idT {
  guidT Id;
  bool operator==(const idT&) const = default;
};
struct userT {
  uint32_t Is_aduser = 0;
  idT Id;
  bool operator==(const userT&) const = default;
};

// The first 112 bytes.
struct zyv_wirrostat_v1 {
  uint16_t Yvs_byteorder = 0;
  uint16_t Yvs_version = 0;
  uint32_t Yvs_reserved_1 = 0;
  uint64_t Yvs_info_mask = 0;
  uint64_t Yvs_file_attributes = 0;
  uint64_t Yvs_file_attr_mask = 0;
  uint64_t Yvs_zid = 0;
  uint64_t Yvs_zid_primary = 0;
  uint64_t Yvs_zid_parent = 0;
  guidT Yvs_volume_id;
  uint64_t Yvs_size_logical = 0;
  uint64_t Yvs_size_physical = 0;
  uint64_t Yvs_created = 0;
  uint64_t Yvs_modified = 0;
  uint64_t Yvs_accessed = 0;
  bool operator==(const zyv_wirrostat_v1&) const = default;
};

// The first 180 bytes.
struct zyv_wirrostat_v2 : zyv_wirrostat_v1 {
  uint64_t Yvs_time_metadata_modified = 0;
  userT Yvs_id_owner;
  userT Yvs_id_modifier;
  userT Yvs_id_metadata_modifier;
  bool operator==(const zyv_wirrostat_v2&) const = default;
};

// Codecs. Decoding needs at least the view's size (longer values are fine);
// a shorter value gives an error.
std::string EncodeV1(const zyv_wirrostat_v1& r);
std::string EncodeV2(const zyv_wirrostat_v2& r);
errs::error DecodeV1(std::string_view value, zyv_wirrostat_v1& out);
errs::error DecodeV2(std::string_view value, zyv_wirrostat_v2& out);

// Main-code routines; each logs its failure with the path and returns it.
errs::error SetMigrateBit(const std::string& path, bool set);
errs::error SetHiddenBit(const std::string& path, bool set);
errs::error ReSetImmediatePurgeProperty(const std::string& path);
errs::error IsHiddenBitSet(const std::string& path, bool& hidden);
errs::error GetCreateTime(const std::string& path, uint64_t& created);
errs::error SetCreateTime(const std::string& path, uint64_t created);

// Several changes in one read-change-write (the 180-byte view, version 1):
// the attribute bits selected by `mask` take their values from `bits`, and a
// given `created` becomes the creation time. The record written carries both
// parts with their info-mask bits, so the file ends as after the separate
// setters and SetCreateTime in turn; with `created` the write replaces only.
// A failure changes nothing; it is logged with the path and returned.
struct StatusChange {
  uint64_t mask = 0;
  uint64_t bits = 0;
  std::optional<uint64_t> created;
};
errs::error ChangeStatus(const std::string& path, const StatusChange& change);

// What IsHiddenBitSet, GetExtendedAttributeValue and GetCreateTime answer,
// from one read of the record: the hidden bit (false with hiddenErr when the
// value is unreadable or shorter than 112 bytes), the low attribute word
// (0xFFFFFFFF unless a 336-byte record of version 2) and the creation time
// (0 with createdErr when unreadable or shorter than 180 bytes).
struct StatusRead {
  bool hidden = false;
  errs::error hiddenErr;
  uint32_t word = 0xFFFFFFFFu;
  uint64_t created = 0;
  errs::error createdErr;
};
void ReadStatus(const std::string& path, StatusRead& out);

// Native routines: report through their results only, log nothing.
// Low 32 bits of the attribute word, or 0xFFFFFFFF when the value is not a
// 336-byte record of version 2.
uint32_t GetExtendedAttributeValue(const char* path);
// Writes a 336-byte record taking all 32 low attribute bits from `word`
// (a word of 0xFFFFFFFF changes nothing). 0 success, -1 failure.
int setStatXattr(const char* path, uint32_t word);
int RemoveReadOnlyProperty(const char* path, uint32_t word);
int SetImmediatePurgeProperty(const char* path, uint32_t word);

}  // namespace wirrostat
