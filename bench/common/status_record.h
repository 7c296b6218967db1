// The volume's status record ("yolvar.wirrostat") as the baselines change it:
// one write of a record read before, with its attribute word changed, in
// place of the plain copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wirrostat.h"

namespace benchrecord {

inline constexpr const char* kName = "yolvar.wirrostat";

// The record's low attribute word, or 0xFFFFFFFF when `value` is not a
// version 2 record of 336 bytes (as the agent reads it).
inline uint32_t Word(std::string_view value) {
  wirrostat::zyv_wirrostat_v2 rec;
  if (value.size() != 336 || wirrostat::DecodeV2(value, rec) || rec.Yvs_version != 2) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(rec.Yvs_file_attributes & 0xFFFFFFFFu);
}

// `value` rewritten so that writing it clears `clear` and sets `set` in the
// attribute word and keeps the record's creation time; nothing when it
// cannot be read.
inline std::optional<std::string> WithBits(std::string_view value, uint64_t clear, uint64_t set) {
  wirrostat::zyv_wirrostat_v2 rec;
  if (wirrostat::DecodeV2(value, rec)) return std::nullopt;
  rec.Yvs_info_mask |= wirrostat::kInfoAttributes | wirrostat::kInfoTimes;
  rec.Yvs_file_attr_mask = 0xFFFFFFFFu;
  rec.Yvs_file_attributes = (rec.Yvs_file_attributes & ~clear) | set;
  rec.Yvs_byteorder = wirrostat::kByteOrderMark;
  rec.Yvs_version = 1;
  return wirrostat::EncodeV2(rec);
}

}  // namespace benchrecord
