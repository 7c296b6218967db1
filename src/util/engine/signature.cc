/*
 * Compares a stub with its database row and reads its signature, working only on values the caller
 * has already read. metadataIsEqual weighs attributes by name, length and bytes, and processCbvSig
 * cuts the signature into its parts from the front. Neither keeps state or calls the other, so
 * they may be used in either order.
 */
#include "util/engine/signature.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/stub/stub.h"
#include "foundation/gofmt.h"
#include "foundation/stdlog.h"

namespace quarnutil {
namespace {

// Go's binary.Read of a value longer than what is left.
errs::error ShortRead(size_t have) { return errs::New(have == 0 ? "EOF" : "unexpected EOF"); }

size_t CountCompared(const auto& attrs) {
  return attrs.size() - attrs.count(kStatusRecordAttr);
}

}  // namespace

bool metadataIsEqual(const AttrMap& stub, const RowAttrs& row) {
  // With equal counts, finding each stub name in the row proves that both hold the same names, so
  // one loop over the stub is enough.
  if (CountCompared(stub) != CountCompared(row)) return false;
  for (const auto& [name, value] : stub) {
    if (name == kStatusRecordAttr) continue;
    auto it = row.find(name);
    // The lengths are settled first, so the byte comparisons below stay inside both values.
    if (it == row.end() || it->second.size() != value.size()) return false;
    const auto* theirs = reinterpret_cast<const char*>(it->second.data());
    bool equal = true;
    if (name == engine::kMetadata2Attr) {
      if (value.size() < kMetadata2CompareMin) {
        stdlog::Printf("%s of %d bytes is shorter than the %d bytes it is compared by", name, value.size(),
                       kMetadata2CompareMin);
        return false;
      }
      // A difference at byte 18 is passed over, one at byte 17 makes the values unequal.
      for (size_t i = 0; i < value.size() && equal; ++i) {
        const bool ignored =
            std::find(std::begin(kIgnoredMetadata2Bytes), std::end(kIgnoredMetadata2Bytes), i) !=
            std::end(kIgnoredMetadata2Bytes);
        equal = ignored || value[i] == theirs[i];
      }
    } else {
      equal = value.empty() || std::memcmp(value.data(), theirs, value.size()) == 0;
    }
    if (!equal) {
      stdlog::Println("Metadata Mismacth on ", name);
      return false;
    }
  }
  return true;
}

std::pair<objstore::EABlob, errs::error> processCbvSig(std::string_view sig) {
  // The file id, then the modification time with the modifier id.
  if (sig.size() < engine::kSigModTimeOffset) {
    return {{}, errs::New(gofmt::Sprintf(".cbvsig of %d bytes is shorter than its %d-byte file id", sig.size(),
                                         engine::kSigModTimeOffset))};
  }
  // A value that ends right after the file id gives "EOF"; one that ends inside the time or
  // modifier id gives "unexpected EOF".
  if (sig.size() < engine::kSigBlobOffset) return {{}, ShortRead(sig.size() - engine::kSigModTimeOffset)};
  if (sig.size() < engine::kSigHeaderSize) return {{}, ShortRead(sig.size() - engine::kSigBlobOffset)};
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()) + engine::kSigBlobOffset,
                                        objstore::EABlob::kSize);
  auto [blob, err] = objstore::EABlob::Decode(bytes);
  if (err) return {{}, err};
  const size_t rest = sig.size() - engine::kSigHeaderSize;
  // 32 bytes are two chunk ids and pass, 40 leave 8 over and fail; an empty list passes.
  if (rest % 16 != 0) {
    return {{}, errs::New(gofmt::Sprintf(
                    "Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d", rest, 16))};
  }
  if (blob.FileSize == 0) return {{}, errs::New("File size should not be zero")};
  if (blob.ChunkSize == 0) return {{}, errs::New("Chunk size should not be zero")};
  return {blob, nullptr};
}

}  // namespace quarnutil
