/*
 * Implements the object store's shared value types: error records, 16-byte identities, the fixed
 * 36-byte EABlob and the chunk arithmetic. Failures come back as values, with parsing and decoding
 * returning a pair of result and error. The helpers for hex digits and little-endian numbers are
 * private to these conversions.
 */
#include "storage/objstore/errors.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/syserr.h"

namespace objstore {

std::string_view FixedText(int32_t code) {
  switch (code) {
    case kErrContactingVorn: return "Error Contacting Vorn";
    case kErrContactingDevice: return "Error Contacting DOREDOR";
    case kErrInvalidEA: return "Invalid EA contents";
    case kErrInvalidFileID: return "Invalid fileid";
    case kErrInvalidChunkID: return "Invalid ChunkID";
    case kErrDuplicateRequest: return "Duplicate Request";
    default: return {};
  }
}

std::string ErrorT::Error() const {
  if (!ErrStr.empty()) return ErrStr;
  if (std::string_view t = FixedText(ErrCode); !t.empty()) return std::string(t);
  return "Error: " + std::to_string(ErrCode);
}

errs::error ErrorT::AsError() const {
  if (Success()) return nullptr;
  // Wraps a copy of the record, so the returned error does not depend on this object's lifetime.
  return errs::error(std::make_shared<const ErrorT>(*this));
}

bool UUID::IsZero() const {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Checks the length first, which makes the fixed positions below valid to read, then the four
// hyphens, then the digits. On an error the returned identity is zero.
std::pair<UUID, errs::error> ParseUUID(std::string_view s) {
  if (s.size() != 36) return {UUID{}, errs::New("invalid UUID length: " + std::to_string(s.size()))};
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return {UUID{}, errs::New("invalid UUID format")};
  }
  UUID u;
  size_t j = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    // A digit pair cannot straddle a hyphen or run past the end: the groups start at 0, 9, 14, 19
    // and 24, and each has an even length.
    const int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
    if (hi < 0 || lo < 0) return {UUID{}, errs::New("invalid UUID format")};
    u.b[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return {u, nullptr};
}

std::pair<UUID, errs::error> NewRandomUUID() {
  UUID u;
  size_t got = 0;
  while (got < u.b.size()) {
    // The call may deliver fewer bytes than asked for, so the loop continues at `got` until all 16
    // are there. An interrupted call is simply repeated.
    const ssize_t n = ::getrandom(u.b.data() + got, u.b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {UUID{}, platform::Errno(errno)};
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b.
  u.b[6] = static_cast<uint8_t>((u.b[6] & 0x0f) | 0x40);  // version 4
  // Sets the top two bits to 10 and keeps the other six: 0xff becomes 0xbf.
  u.b[8] = static_cast<uint8_t>((u.b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return {u, nullptr};
}

namespace {
// Writes the lowest byte first whatever the machine's own byte order: 0x1234 with n = 2 gives 34
// 12. GetLE is its inverse.
void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

// Layout: chunk size at 0, file size at 8, identity at 16, version at 32. Decode reads the same
// offsets, so the two must change together.
void EABlob::Encode(std::span<uint8_t, kSize> out) const {
  PutLE(out.data(), ChunkSize, 8);
  PutLE(out.data() + 8, FileSize, 8);
  std::copy(FileID.b.begin(), FileID.b.end(), out.data() + 16);
  PutLE(out.data() + 32, static_cast<uint32_t>(Version), 4);
}

std::pair<EABlob, errs::error> EABlob::Decode(std::span<const uint8_t> in) {
  if (in.size() < kSize) {
    return {EABlob{}, errs::New("EABlob needs " + std::to_string(kSize) + " bytes, got " +
                                std::to_string(in.size()))};
  }
  EABlob e;
  e.ChunkSize = GetLE(in.data(), 8);
  e.FileSize = GetLE(in.data() + 8, 8);
  std::copy(in.data() + 16, in.data() + 32, e.FileID.b.begin());
  e.Version = static_cast<int32_t>(static_cast<uint32_t>(GetLE(in.data() + 32, 4)));
  return {e, nullptr};
}

uint64_t ChunkCount(uint64_t fileSize, uint64_t chunkSize) {
  if (chunkSize == 0) return 0;
  // Adding one for a remainder avoids the overflow that adding chunkSize - 1 first could cause. 10
  // bytes in chunks of 4 give 2 + 1 = 3.
  return fileSize / chunkSize + (fileSize % chunkSize != 0 ? 1 : 0);
}

uint64_t ExpectedChunkLength(uint64_t index, uint64_t chunkSize, uint64_t fileSize) {
  if (index >= ChunkCount(fileSize, chunkSize)) return 0;
  const uint64_t start = index * chunkSize;  // below fileSize, so no overflow
  // For 10 bytes in chunks of 4, index 2 starts at 8 and gets min(4, 2) = 2 bytes.
  return std::min(chunkSize, fileSize - start);
}

}  // namespace objstore
