/*
 * Turns the device protocol's records into structs and back with shifts and byte copies, so
 * neither the host's byte order nor struct padding reaches the device. The decoders check the
 * length once and then read at fixed offsets. The Get and Put helpers check nothing, so their
 * callers must pass spans that are long enough. The encoders start from zeroed arrays, so bytes
 * they do not write go out as 0.
 */
#include "recalld/device/records.h"

#include <algorithm>

namespace recalld {
namespace {

void Put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(std::span<const uint8_t> b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}
void PutId(std::span<uint8_t> b, size_t off, const objstore::UUID& id) {
  std::copy(id.b.begin(), id.b.end(), b.begin() + static_cast<long>(off));
}
objstore::UUID GetId(std::span<const uint8_t> b, size_t off) {
  objstore::UUID id;
  std::copy(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + 16), id.b.begin());
  return id;
}

// Go's binary.Read on too few bytes: "EOF" for none, else "unexpected EOF".
errs::error ShortRead(size_t have) { return errs::New(have == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

uint64_t Get64(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  // Goes from the last byte down, so the first byte ends up lowest: 01 02 and six zeros give
  // 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}

void Put64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

gofmt::Value GoValue(const VornMsgFileDownloadRequestT& r) {
  using V = gofmt::Value;
  return V::Record("recall.VornMsgFileDownloadRequestT", {{"FileGUID", objstore::GoValue(r.FileGUID)},
                                                          {"ReqGUID", objstore::GoValue(r.ReqGUID)},
                                                          {"StartOffset", V::Uint(r.StartOffset, "uint64")},
                                                          {"LenToRead", V::Uint(r.LenToRead, "uint64")},
                                                          {"Reserved", V::Int(r.Reserved, "int32")},
                                                          {"MiscDataLen", V::Uint(r.MiscDataLen, "uint64")}});
}

std::pair<VornMsgCommonHeaderT, errs::error> DecodeCommonHeader(std::span<const uint8_t> in) {
  if (in.size() < kCommonHeaderSize) return {{}, ShortRead(in.size())};
  return {VornMsgCommonHeaderT{Get64(in, 0)}, nullptr};
}

std::pair<VornMsgFileDownloadRequestT, errs::error> DecodeFileDownloadRequest(std::span<const uint8_t> in) {
  // 68 - 8 = 60 bytes, which is where the last field, 8 bytes at offset 52, ends.
  constexpr size_t kSize = kRecordSize - kCommonHeaderSize;
  if (in.size() < kSize) return {{}, ShortRead(in.size())};
  VornMsgFileDownloadRequestT r;
  r.FileGUID = GetId(in, 0);
  r.ReqGUID = GetId(in, 16);
  r.StartOffset = Get64(in, 32);
  r.LenToRead = Get64(in, 40);
  r.Reserved = static_cast<int32_t>(Get32(in, 48));
  // Offset 52 follows the 4-byte Reserved directly; a struct with natural alignment would have it
  // at 56.
  r.MiscDataLen = Get64(in, 52);
  return {r, nullptr};
}

std::array<uint8_t, kRecordSize> EncodeChunkRecord(uint64_t funID, const objstore::UUID& fileID, uint64_t startOffset,
                                                   uint64_t length) {
  // Bytes 24 to 39, the place of the request identity, and 56 to 59 stay 0.
  std::array<uint8_t, kRecordSize> b{};
  Put64(b, 0, funID);
  PutId(b, 8, fileID);
  Put64(b, 40, startOffset);
  Put64(b, 48, length);
  Put64(b, 60, length);
  return b;
}

std::array<uint8_t, kRecordSize> EncodeReadResponse(const objstore::UUID& fileID, const objstore::UUID& reqID,
                                                    int32_t status) {
  std::array<uint8_t, kRecordSize> b{};
  Put64(b, 0, kFunReadResponse);
  PutId(b, 8, fileID);
  PutId(b, 24, reqID);
  // The cast keeps the bit pattern of a negative status: -1 goes out as four FF bytes.
  Put32(b, 56, static_cast<uint32_t>(status));
  return b;
}

std::array<uint8_t, kFileDownloadRespSize> EncodeFileDownloadResponse(const objstore::UUID& fileID, int32_t status,
                                                                      uint64_t modTime, const ModId& modId) {
  std::array<uint8_t, kFileDownloadRespSize> b{};
  Put64(b, 0, kFunFileDownloadResponse);
  PutId(b, 8, fileID);
  Put32(b, 56, static_cast<uint32_t>(status));
  // The 80 bytes after the 68-byte header part: 8 of modification time from byte 68 and 72 of
  // modId from byte 76, which ends the record at 148.
  Put64(b, 60, kMiscDataResp);
  Put64(b, 68, modTime);
  std::copy(modId.begin(), modId.end(), b.begin() + 76);
  return b;
}

}  // namespace recalld
