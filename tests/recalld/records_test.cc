// The device protocol's records byte for byte, the descriptor set, the chunk
// length rule and the file-path lookup records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "recalld/device/fdset.h"
#include "recalld/device/records.h"
#include "storage/metasvc/filepath.h"
#include "storage/objstore/errors.h"

namespace {

using objstore::UUID;
using recalldtest::Hex;

UUID Id(uint8_t first) { return recalldtest::Counting(first); }

// `v` as `n` little-endian bytes, in hex.
std::string Le(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  return Hex(out);
}

const std::string kFile = "101112131415161718191a1b1c1d1e1f";
const std::string kReq = "202122232425262728292a2b2c2d2e2f";
const std::string kZero16 = std::string(32, '0');

TEST(DeviceRecords, RepliesAreTheirExactBytes) {
  recalld::ModId mod{};
  for (size_t i = 0; i < mod.size(); ++i) mod[i] = static_cast<uint8_t>(0x80 + i);
  std::string modHex;
  for (uint8_t c : mod) modHex += Le(c, 1);

  // Chunk 2 of a 10,000,000-byte file in 4 MiB chunks: 1,611,392 bytes at 8,388,608.
  const uint64_t len2 = objstore::ExpectedChunkLength(2, 4194304, 10000000);
  EXPECT_EQ(len2, 1611392u);
  EXPECT_EQ(Hex(recalld::EncodeChunkRecord(1, Id(0x10), 2 * 4194304, len2)),
            Le(1, 8) + kFile + kZero16 + Le(8388608, 8) + Le(1611392, 8) + Le(0, 4) + Le(1611392, 8));
  // Chunk 1 of an 8,388,608-byte file carries a whole chunk.
  EXPECT_EQ(objstore::ExpectedChunkLength(1, 4194304, 8388608), 4194304u);
  // The already-downloaded record has the chunk write's layout with FunID 4.
  EXPECT_EQ(Hex(recalld::EncodeChunkRecord(4, Id(0x10), 4194304, 4194304)),
            Le(4, 8) + kFile + kZero16 + Le(4194304, 8) + Le(4194304, 8) + Le(0, 4) + Le(4194304, 8));
  // Read response: 68 bytes, the status (signed) at byte 56.
  EXPECT_EQ(Hex(recalld::EncodeReadResponse(Id(0x10), Id(0x20), 0x10000009)),
            Le(2, 8) + kFile + kReq + Le(0, 8) + Le(0, 8) + Le(0x10000009, 4) + Le(0, 8));
  EXPECT_EQ(Hex(recalld::EncodeReadResponse(Id(0x10), Id(0x20), -1)).substr(112, 8), "ffffffff");
  // File download response: 148 bytes, MiscDataLen 80, then time and modifier.
  const auto fdr = recalld::EncodeFileDownloadResponse(Id(0x10), 1, 1700000000, mod);
  EXPECT_EQ(fdr.size(), 148u);
  EXPECT_EQ(Hex(fdr),
            Le(3, 8) + kFile + kZero16 + Le(0, 8) + Le(0, 8) + Le(1, 4) + Le(80, 8) + Le(1700000000, 8) + modHex);
}

TEST(DeviceRecords, RequestDecodesFieldByField) {
  std::vector<uint8_t> req(68);
  auto put = [&](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) req[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 1, 8);
  for (int i = 0; i < 16; ++i)
    req[8 + i] = static_cast<uint8_t>(0x10 + i), req[24 + i] = static_cast<uint8_t>(0x20 + i);
  put(40, 0x0102030405060708, 8);
  put(48, 4096, 8);
  put(56, 0xdeadbeef, 4);
  put(60, 140, 8);
  auto [h, herr] = recalld::DecodeCommonHeader(req);
  ASSERT_FALSE(herr);
  EXPECT_EQ(h.FunID, 1u);
  auto [r, rerr] = recalld::DecodeFileDownloadRequest(std::span(req).subspan(8));
  ASSERT_FALSE(rerr);
  EXPECT_EQ(r.FileGUID, Id(0x10));
  EXPECT_EQ(r.ReqGUID, Id(0x20));
  EXPECT_EQ(r.StartOffset, 0x0102030405060708u);
  EXPECT_EQ(r.LenToRead, 4096u);
  EXPECT_EQ(r.MiscDataLen, 140u);
  EXPECT_EQ(gofmt::Sprintf("%v", r),
            "{10111213-1415-1617-1819-1a1b1c1d1e1f 20212223-2425-2627-2829-2a2b2c2d2e2f "
            "72623859790382856 4096 -559038737 140}");
  // Too few bytes: Go's binary.Read errors.
  EXPECT_EQ(recalld::DecodeCommonHeader(std::span(req).first(0)).second.Error(), "EOF");
  EXPECT_EQ(recalld::DecodeFileDownloadRequest(std::span(req).subspan(8, 59)).second.Error(), "unexpected EOF");
}

TEST(DeviceRecords, DescriptorSet) {
  recalld::FdSetT set{};
  for (int fd : {0, 63, 64, 1023}) ASSERT_FALSE(recalld::FdSet(fd, set)) << fd;
  EXPECT_EQ(set[0], 0x8000000000000001u);
  EXPECT_EQ(set[1], 1u);
  EXPECT_EQ(set[15], 0x8000000000000000u);
  EXPECT_TRUE(recalld::FdIsSet(1023, set).first);
  EXPECT_FALSE(recalld::FdIsSet(1022, set).first);
  for (int fd : {1024, -1}) {
    EXPECT_EQ(recalld::FdSet(fd, set).Error(), "Invalid fd for FdSet: " + std::to_string(fd));
    EXPECT_EQ(recalld::FdIsSet(fd, set).second.Error(), "Invalid fd for FdSet: " + std::to_string(fd));
  }
}

TEST(ChunkArithmetic, CountAndLengthNeverOverflow) {
  const struct {
    uint64_t file, chunk, count;
    uint64_t index, length;
  } cases[] = {
      {1, 4194304, 1, 0, 1},
      {4194304, 4194304, 1, 0, 4194304},
      {4194305, 4194304, 2, 1, 1},
      {10000000, 4194304, 3, 2, 1611392},
      {10000000, 4194304, 3, 3, 0},                                 // past the last chunk
      {UINT64_MAX, 4194304, UINT64_MAX / 4194304 + 1, 0, 4194304},  // no wrap in the rounding up
      {UINT64_MAX, 1, UINT64_MAX, UINT64_MAX - 1, 1},
      {5, 0, 0, 0, 0},  // no chunk size: no chunks
      {0, 4, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " / " << c.chunk << " #" << c.index);
    EXPECT_EQ(objstore::ChunkCount(c.file, c.chunk), c.count);
    EXPECT_EQ(objstore::ExpectedChunkLength(c.index, c.chunk, c.file), c.length);
  }
}

TEST(FilePathRecords, RequestKeysInOrderAndReplyMembers) {
  EXPECT_EQ(metasvc::EncodeFilePathReq({"0a1b2c3d-0000-4000-8000-00000000abcd", true}),
            R"({"fileid":"0a1b2c3d-0000-4000-8000-00000000abcd","onlyVol":true})");
  metasvc::FilePathResp r;
  ASSERT_FALSE(metasvc::DecodeFilePathResp(R"({"fileid":"x","filepath":["a","b c","d"],"extra":1})", r));
  EXPECT_EQ(r.FilePath, (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(r.Volume, "");  // no "volume": empty
  ASSERT_FALSE(metasvc::DecodeFilePathResp(R"({"FILEID":"y","Volume":"VOL1"})", r));
  EXPECT_EQ(r.FileID, "y");  // keys without regard to case, as Go decodes
  EXPECT_EQ(r.Volume, "VOL1");
  EXPECT_TRUE(r.FilePath.empty());  // members of an earlier decode do not linger
  EXPECT_TRUE(metasvc::DecodeFilePathResp("[1,2]", r));
  EXPECT_TRUE(metasvc::DecodeFilePathResp("not json", r));
}

}  // namespace
