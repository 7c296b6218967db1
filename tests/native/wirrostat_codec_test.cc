/*
 * Pins the byte layout of the attribute record: a sample is encoded and its fields are read back
 * at fixed offsets, then decoded as both versions, and values of borderline length are tried. The
 * version 1 record is the leading part of version 2, so one encoded value serves both decoders.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/wirrostat.h"

namespace {

// Puts the lowest byte first whatever the host's order: ff fe reads as 0xFEFF. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended over the higher ones.
uint64_t LeAt(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b[off + i])} << (8 * i);
  return v;
}

// Neighbouring fields mostly hold different values, so that two swapped ones show up in the offset
// table.
wirrostat::zyv_wirrostat_v2 Sample() {
  wirrostat::zyv_wirrostat_v2 r;
  r.Yvs_byteorder = 0xFEFF;
  r.Yvs_version = 2;
  r.Yvs_reserved_1 = 0xA1A2A3A4;
  r.Yvs_info_mask = 0x3;
  r.Yvs_file_attributes = 0x400002;
  r.Yvs_file_attr_mask = 0x10;
  r.Yvs_zid = 11;
  r.Yvs_zid_primary = 12;
  r.Yvs_zid_parent = 13;
  r.Yvs_volume_id = {0x01020304, 0x0506, 0x0708, 0x09, 0x0a, {0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
  r.Yvs_size_logical = 5000;
  r.Yvs_size_physical = 4096;
  r.Yvs_created = 0x1122334455667788;
  r.Yvs_modified = 21;
  r.Yvs_accessed = 22;
  r.Yvs_time_metadata_modified = 23;
  r.Yvs_id_owner = {1, {{0xdeadbeef, 1, 2, 3, 4, {5, 6, 7, 8, 9, 10}}}};
  r.Yvs_id_modifier = {0, {{7, 0, 0, 0, 0, {}}}};
  r.Yvs_id_metadata_modifier = {1, {{9, 9, 9, 9, 9, {9, 9, 9, 9, 9, 9}}}};
  return r;
}

TEST(WirrostatCodec, FieldsSitWhereTheFileSystemPutsThem) {
  std::string b = wirrostat::EncodeV2(Sample());
  ASSERT_EQ(b.size(), wirrostat::kV2Size);
  struct {
    size_t off;
    int size;
    uint64_t want;
  } fields[] = {
      {0, 2, 0xFEFF},  {2, 2, 2},    {4, 4, 0xA1A2A3A4}, {8, 8, 3},     {16, 8, 0x400002},
      {24, 8, 0x10},   {32, 8, 11},  {40, 8, 12},        {48, 8, 13},   {56, 4, 0x01020304},
      {60, 2, 0x0506}, {62, 2, 0x0708}, {64, 1, 0x09},   {65, 1, 0x0a}, {66, 1, 0x0b},
      {71, 1, 0x10},   {72, 8, 5000}, {80, 8, 4096},     {88, 8, 0x1122334455667788},
      {96, 8, 21},     {104, 8, 22}, {112, 8, 23},       {120, 4, 1},   {124, 4, 0xdeadbeef},
      {140, 4, 0},     {144, 4, 7},  {160, 4, 1},        {179, 1, 9},
  };
  // The three identities from offset 120 take 20 bytes each, a 4-byte number and 16 bytes after
  // it. They start at 120, 140 and 160, and 179 is the last byte.
  for (const auto& f : fields) EXPECT_EQ(LeAt(b, f.off, f.size), f.want) << "offset " << f.off;
  EXPECT_EQ(b.substr(0, 2), std::string("\xff\xfe", 2)) << "byte-order mark bytes";
}

TEST(WirrostatCodec, RoundTripAndLongerValues) {
  auto r = Sample();
  std::string b = wirrostat::EncodeV2(r);
  b.resize(wirrostat::kNativeSize, '\x5a');  // a longer value decodes from its leading bytes
  wirrostat::zyv_wirrostat_v2 back;
  ASSERT_FALSE(wirrostat::DecodeV2(b, back));
  EXPECT_EQ(back, r);
  wirrostat::zyv_wirrostat_v1 v1;
  ASSERT_FALSE(wirrostat::DecodeV1(b, v1));
  // The cast picks the version 1 part out of the sample, as the version 2 type derives from it.
  EXPECT_EQ(v1, static_cast<const wirrostat::zyv_wirrostat_v1&>(r));
  EXPECT_EQ(wirrostat::EncodeV1(v1), b.substr(0, wirrostat::kV1Size));
}

// Nothing at all is "EOF", a record cut short "unexpected EOF". The full lengths, 112 and 180,
// decode even when filled with zeros, so neither decoder insists on the byte-order mark or the
// version.
TEST(WirrostatCodec, ShortValuesFail) {
  struct {
    size_t len;
    bool v2;
    const char* want;
  } cases[] = {
      {0, false, "EOF"},    {111, false, "unexpected EOF"}, {112, false, nullptr},
      {0, true, "EOF"},     {179, true, "unexpected EOF"},  {180, true, nullptr},
  };
  for (const auto& c : cases) {
    std::string b(c.len, '\0');
    errs::error err;
    if (c.v2) {
      wirrostat::zyv_wirrostat_v2 r;
      err = wirrostat::DecodeV2(b, r);
    } else {
      wirrostat::zyv_wirrostat_v1 r;
      err = wirrostat::DecodeV1(b, r);
    }
    if (c.want) EXPECT_EQ(err.Error(), c.want) << c.len;
    else EXPECT_FALSE(err) << c.len;
  }
}

}  // namespace
