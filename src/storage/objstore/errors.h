// The object-store error record, its code table, identities and the EABlob.
//
// ErrorT is the one error vocabulary of the object-store tasks, the agent's
// recall step and the recall daemon (whose device replies carry the code as
// their 32-bit status). Code 0 is success; 0x10000000 says the Quarn server
// is unavailable, 0x10000001 that it refused the request or that a download
// failed its check, 1 that the failure happened on this side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/gofmt.h"

namespace objstore {

// The codes of the table.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kErrLocal = 1;                          // request not prepared, reply/data unreadable
inline constexpr int32_t kErrContactingVorn = 0x10000000;        // server unreachable or no useful answer
inline constexpr int32_t kErrRefused = 0x10000001;               // 400/429, or a download failed its check
inline constexpr int32_t kErrContactingDevice = 0x10000002;      // the kernel module's device (or work file)
inline constexpr int32_t kErrInvalidEA = 0x10000003;             // named only
inline constexpr int32_t kErrInvalidFileID = 0x10000004;         // no file entry for the request's file
inline constexpr int32_t kErrInvalidChunkID = 0x10000005;        // chunk identity in the list is no UUID
inline constexpr int32_t kErrChunkListDecode = 0x10000006;       // chunk-list reply is not a list of entries
inline constexpr int32_t kErrChunkNumber = 0x10000007;           // chunk number below 1 in the list
inline constexpr int32_t kErrChunkRead = 0x10000008;             // reading a downloaded chunk's data failed
inline constexpr int32_t kErrShort = 0x10000009;                 // request or chunk shorter than declared
inline constexpr int32_t kErrChunkWrite = 0x1000000a;            // writing a chunk failed / no space
inline constexpr int32_t kErrRecordCodec = 0x1000000b;           // binary record not encoded/decoded
inline constexpr int32_t kErrVarLength = 0x1000000c;             // variable part of a recall request: length
inline constexpr int32_t kErrVarField = 0x1000000d;              // variable part: a field not decodable
inline constexpr int32_t kErrZeroFileSize = 0x1000000f;          // stub signature: file size 0
inline constexpr int32_t kErrZeroChunkSize = 0x10000010;         // stub signature: chunk size 0
inline constexpr int32_t kErrDuplicateRequest = 0x10000011;      // a file entry exists already
inline constexpr int32_t kErrOffline = 0x10000012;               // recalls refused in offline mode
inline constexpr int32_t kErrRateLimited = 0x10000013;           // the recall rate limit refused
inline constexpr int32_t kErrRateReportEncode = 0x10000014;      // rate-limit report not encodable
inline constexpr int32_t kErrEABlobVersion = 0x10000015;         // EABlob not of version 1

// The package's error record: a code and an optional text. Its operations
// are Error, ErrorCode and Success; it is also an errs::ErrorRecord, so it
// travels inside an errs::error where callers pass errors on.
class ErrorT final : public errs::ErrorRecord {
 public:
  int32_t ErrCode = 0;
  std::string ErrStr;

  ErrorT() = default;
  ErrorT(int32_t code, std::string text) : ErrCode(code), ErrStr(std::move(text)) {}

  // The text: the record's own, else the code's fixed text, else "Error: <code>".
  std::string Error() const override;
  int32_t ErrorCode() const { return ErrCode; }
  // True for code 0; the text is not looked at.
  bool Success() const { return ErrCode == kSuccess; }

  // As an errs::error (empty for success), for callers that pass errors on.
  errs::error AsError() const;
  bool operator==(const ErrorT&) const = default;
};

// The fixed text of a code; empty when the code has none.
std::string_view FixedText(int32_t code);

// A file, chunk or request identity. Zero means "none".
struct UUID {
  std::array<uint8_t, 16> b{};

  bool IsZero() const;
  // The 36-character lower-case hyphenated text.
  std::string String() const;
  bool operator==(const UUID&) const = default;
};
// Parses the hyphenated text (either case); errors "invalid UUID length: %d"
// and "invalid UUID format".
std::pair<UUID, errs::error> ParseUUID(std::string_view text);
// A random (version 4, RFC 4122 variant) identity from the kernel's strong
// random source; an error when that source fails.
std::pair<UUID, errs::error> NewRandomUUID();
inline gofmt::Value GoValue(const UUID& u) { return gofmt::Value::String(u.String(), "uuid.UUID"); }

// The 36-byte little-endian record describing a tiered file's data.
struct EABlob {
  static constexpr size_t kSize = 36;
  static constexpr int32_t kVersion = 1;

  uint64_t ChunkSize = 0;  // bytes per chunk
  uint64_t FileSize = 0;   // bytes
  UUID FileID;
  int32_t Version = kVersion;

  void Encode(std::span<uint8_t, kSize> out) const;
  // Reads the first 36 bytes; an error when fewer are given. The version is
  // not judged here (the caller answers a wrong one with kErrEABlobVersion).
  static std::pair<EABlob, errs::error> Decode(std::span<const uint8_t> in);
  bool operator==(const EABlob&) const = default;
};

// Chunk arithmetic of a file of `fileSize` bytes in chunks of `chunkSize`
// bytes, free of overflow for any values.
// Number of chunks: fileSize / chunkSize rounded up; 0 when chunkSize is 0.
uint64_t ChunkCount(uint64_t fileSize, uint64_t chunkSize);
// Byte length of chunk `index`: the chunk size, the rest of the file for the
// last chunk, 0 for an index past the last chunk (or a chunk size of 0).
uint64_t ExpectedChunkLength(uint64_t index, uint64_t chunkSize, uint64_t fileSize);
// Chunk counts above this are refused by the recalls (each keeps a record
// per chunk).
inline constexpr uint64_t kMaxChunkCount = uint64_t{1} << 24;

}  // namespace objstore
