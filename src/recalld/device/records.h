// The records of the device protocol between the kernel module and the
// recall daemon: little-endian, packed, integers at their stated widths,
// identities as 16 bytes in the order of their text form. Every record is
// written and read field by field; nothing is cast.
//
// Kernel module to daemon: the request (FunID 1), 68 bytes and then
// MiscDataLen bytes of misc-data (only in a file's first request): an 8-byte
// extent count (0), then the stub signature from its byte 16 on.
//
// Daemon to kernel module, one record per open of the device:
//   FunID 1  chunk write              68 + LenToWrite bytes
//   FunID 2  read response            68 bytes, the status at byte 56
//   FunID 3  file download response   148 bytes: 68, then the modification
//                                     time (8) and the modifier identity (72)
//   FunID 4  chunk already downloaded 68 bytes
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "recalld/core/runtime.h"
#include "storage/objstore/errors.h"

namespace recalld {

inline constexpr size_t kCommonHeaderSize = 8;
inline constexpr size_t kRecordSize = 68;  // the header part of every record
inline constexpr size_t kFileDownloadRespSize = 148;
inline constexpr uint64_t kMiscDataResp = 80;  // MiscDataLen of a file download response
inline constexpr size_t kMaxMiscData = kRequestBufSize - kRecordSize;

inline constexpr uint64_t kFunFileDownload = 1;  // request (kernel module to daemon)
inline constexpr uint64_t kFunChunkWrite = 1;
inline constexpr uint64_t kFunReadResponse = 2;
inline constexpr uint64_t kFunFileDownloadResponse = 3;
inline constexpr uint64_t kFunChunkAlreadyDownloaded = 4;

// VornMsgCommonHeaderT.
struct VornMsgCommonHeaderT {
  uint64_t FunID = 0;
};

// Bytes 8 to 67 of a request.
struct VornMsgFileDownloadRequestT {
  objstore::UUID FileGUID;
  objstore::UUID ReqGUID;
  uint64_t StartOffset = 0;
  uint64_t LenToRead = 0;
  int32_t Reserved = 0;
  uint64_t MiscDataLen = 0;
};
gofmt::Value GoValue(const VornMsgFileDownloadRequestT& r);

// Decoders: an error when the bytes are too few.
std::pair<VornMsgCommonHeaderT, errs::error> DecodeCommonHeader(std::span<const uint8_t> in);
// `in` starts at byte 8 of the request.
std::pair<VornMsgFileDownloadRequestT, errs::error> DecodeFileDownloadRequest(std::span<const uint8_t> in);

// VornMsgChunkWriteRequestT (FunID 1) and VornMsgChunkAlreadyDownloadedResponseT
// (FunID 4): StartOffset = index × chunk size; LenToWrite and miscDatalen =
// the chunk's length. The request identity is not sent.
std::array<uint8_t, kRecordSize> EncodeChunkRecord(uint64_t funID, const objstore::UUID& fileID, uint64_t startOffset,
                                                   uint64_t length);
// VornMsgFileReadResponseT (FunID 2).
std::array<uint8_t, kRecordSize> EncodeReadResponse(const objstore::UUID& fileID, const objstore::UUID& reqID,
                                                    int32_t status);
// VornMsgFileDownloadResponseT (FunID 3) and its 80 bytes.
std::array<uint8_t, kFileDownloadRespSize> EncodeFileDownloadResponse(const objstore::UUID& fileID, int32_t status,
                                                                      uint64_t modTime, const ModId& modId);

// Little-endian helpers shared by the daemon's decoders.
uint64_t Get64(std::span<const uint8_t> b, size_t off);
void Put64(std::span<uint8_t> b, size_t off, uint64_t v);

}  // namespace recalld
