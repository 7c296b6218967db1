// The stub signature codec, the identity readers and the signature writer.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "engine/stub/xattr_io.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"

namespace engine {
namespace {

// Writes the lowest byte first whatever the host's byte order, so 0x0102 is stored as 02 01 and
// six zeros. Nothing is bounds-checked: b must already hold off + 8 bytes.
void Put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
uint64_t Get64(std::string_view b, size_t off) {
  uint64_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one. The cast to
  // uint8_t keeps a negative char from being sign-extended over the bytes already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
void PutBytes(std::string& b, size_t off, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) b[off + i] = static_cast<char>(bytes[i]);
}
// The length comes from the destination array, so a field's size is stated once, in its type.
// Callers must check the length of b first.
template <size_t N>
void GetBytes(std::string_view b, size_t off, std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(b[off + i]);
}

// The JSON signature of a directory.
struct DirSignature {
  std::string FileId;
  static constexpr auto GoJsonFields() {
    return gojson::Record<DirSignature>("shared.MetadataUploadResponse",
                                        gojson::Field("fileid", &DirSignature::FileId));
  }
};

}  // namespace

std::pair<std::string, errs::error> EncodeStubSignature(const StubSignature& sig) {
  if (sig.ChunkIDs.size() > kSigMaxChunkIds) {
    return {"", errs::New(gofmt::Sprintf("stub signature: %d chunk identities given, at most %d fit",
                                         sig.ChunkIDs.size(), kSigMaxChunkIds))};
  }
  // Sized in full and zero-filled up front, because the Put helpers overwrite bytes and never
  // append. Two chunk identities give 132 + 32 = 164 bytes.
  std::string out(kSigHeaderSize + 16 * sig.ChunkIDs.size(), '\0');
  PutBytes(out, kSigFileIdOffset, sig.FileID.b);
  Put64(out, kSigModTimeOffset, sig.ModTime);
  PutBytes(out, kSigModifierOffset, sig.Modifier);
  std::array<uint8_t, objstore::EABlob::kSize> blob{};
  sig.Blob.Encode(blob);
  PutBytes(out, kSigBlobOffset, blob);
  size_t off = kSigHeaderSize;
  for (const auto& id : sig.ChunkIDs) {
    PutBytes(out, off, id.b);
    off += 16;
  }
  return {std::move(out), {}};
}

std::pair<StubSignature, errs::error> DecodeStubSignature(std::string_view value) {
  StubSignature sig;
  // The length checks come before any read: every fixed field lies within the 132 header bytes, so
  // past this point the unchecked Get helpers stay in range.
  if (value.size() < kSigHeaderSize) {
    return {sig, errs::New(gofmt::Sprintf("stub signature too short: %d bytes, the header alone is %d",
                                          value.size(), kSigHeaderSize))};
  }
  if (value.size() > kSigMaxSize) {
    return {sig, errs::New(gofmt::Sprintf("stub signature too long: %d bytes, at most %d", value.size(),
                                          kSigMaxSize))};
  }
  // A value of 164 bytes leaves a tail of 32, two identities; one of 140 leaves 8 and is refused.
  const size_t tail = value.size() - kSigHeaderSize;
  if (tail % 16 != 0) {
    return {sig, errs::New(gofmt::Sprintf("stub signature of %d bytes ends inside a chunk identity",
                                          value.size()))};
  }
  GetBytes(value, kSigFileIdOffset, sig.FileID.b);
  sig.ModTime = Get64(value, kSigModTimeOffset);
  GetBytes(value, kSigModifierOffset, sig.Modifier);
  auto blob_bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()) + kSigBlobOffset,
                                             objstore::EABlob::kSize);
  auto [blob, err] = objstore::EABlob::Decode(blob_bytes);
  // The signature returned here already has its identity, time and modifier filled in, so callers
  // must test the error before using it.
  if (err) return {sig, err};
  sig.Blob = blob;
  sig.ChunkIDs.resize(tail / 16);
  for (size_t i = 0; i < sig.ChunkIDs.size(); ++i) GetBytes(value, kSigHeaderSize + 16 * i, sig.ChunkIDs[i].b);
  return {std::move(sig), {}};
}

namespace {

std::tuple<errs::error, uint64_t, ModifierId> ModifierIdAndTime(const std::string& path, bool follow) {
  std::string value;
  if (auto err = stubio::GetXattr(path, kMetadata2Attr, value, follow); err) return {err, 0, {}};
  // The minimum is the end of the modifier identity, 224 + 72 = 296, which also covers the time at
  // 48, so one check serves both reads.
  if (value.size() < kMetadata2MinSize) {
    return {errs::New(gofmt::Sprintf("%s of %s is %d bytes, shorter than the %d bytes of the record",
                                     kMetadata2Attr, path, value.size(), kMetadata2MinSize)),
            0, {}};
  }
  const uint64_t time = Get64(value, kMetadata2TimeOffset);
  ModifierId id{};
  GetBytes(value, kMetadata2ModifierOffset, id);
  // The level is tested first so that the byte vector is not built for a message nobody will see.
  // The kind is the first four identity bytes, lowest first (1, 2, 0, 0 gives 513); it is only
  // logged.
  if (qlog::CurrentLevel() >= qlog::DebugLevel) {
    const uint32_t kind = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                          static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
    qlog::Debugf("Modifier id and time of %s: time %d, kind %d, id %v", path, time, kind,
                 std::vector<uint8_t>(id.begin(), id.end()));
  }
  return {errs::error{}, time, id};
}

}  // namespace

std::tuple<errs::error, uint64_t, ModifierId> GetModifierIdAndTime(const std::string& path) {
  // Follows a final link, unlike SetFileAttributes, which reads the same record without following.
  return ModifierIdAndTime(path, true);
}

std::pair<std::string, errs::error> GetFileID(const std::string& path) {
  // With a null buffer and size 0, getxattr returns only the value's length. An absent attribute
  // is a failure here and comes back as an error, whereas a value that is too short gives an empty
  // text without one, so callers have to test both results.
  ssize_t size = ::getxattr(path.c_str(), kCbvsigAttr, nullptr, 0);
  if (size < 0) return {"", platform::Errno(errno)};
  if (static_cast<size_t>(size) <= kCbvsigMinSize) {
    qlog::Errorf("CBVSIG MIN SIZE ERROR  %s from file %s, error = %d", kCbvsigAttr, path, errs::error{});
    return {"", {}};
  }
  std::string value;
  if (auto err = stubio::GetXattr(path, kCbvsigAttr, value, true); err) {
    qlog::Errorf("Could not get attribute %s from file %s, error = %d", kCbvsigAttr, path, err);
    return {"", err};
  }
  // The value may have shrunk since its size was asked.
  if (value.size() <= kCbvsigMinSize) {
    qlog::Errorf("CBVSIG MIN SIZE ERROR  %s from file %s, error = %d", kCbvsigAttr, path, errs::error{});
    return {"", {}};
  }
  objstore::UUID id;
  // Only the leading 16 bytes are used; the rest is not decoded or checked as DecodeStubSignature
  // would do. Directories hold JSON under the same attribute name and need GetFileIdFromCbvsig
  // instead.
  GetBytes(value, kSigFileIdOffset, id.b);
  return {id.String(), {}};
}

std::pair<std::string, errs::error> GetFileIdFromCbvsig(const std::string& dir) {
  std::string value;
  ssize_t size = ::getxattr(dir.c_str(), kCbvsigAttr, nullptr, 0);
  errs::error err;
  if (size < 0) {
    // errno is saved before the printf, which may change it.
    err = platform::Errno(errno);
    std::printf("Erro while getting size of ext attrib  %s\n", dir.c_str());
    std::fflush(stdout);
  } else {
    err = stubio::GetXattr(dir, kCbvsigAttr, value, true);
  }
  // A failed size query and a failed read meet here, so both are logged and returned the same way.
  if (err) {
    qlog::Errorf("Failed to get .cbvsig attribute for %s, err = %s", dir, err);
    return {"", err};
  }
  DirSignature sig;
  if (auto derr = gojson::Unmarshal(value, sig); derr) {
    qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, err = %s", dir, derr);
    return {"", derr};
  }
  qlog::Debugf("The file id for directory %s from cbvsig is %s ", dir, sig.FileId);
  return {sig.FileId, {}};
}

namespace {

// SetFileAttributes on the file that `at` leads to (`follow`: through a final
// link, as for a /proc/self/fd path); `path` names the file in the log.
errs::error WriteSignature(const std::string& fileId, objstore::EABlob blob, const std::string& path,
                           const std::string& at, bool follow, const std::vector<objstore::UUID>& chunkIds,
                           uint32_t attrWord) {
  // All checks on the identity, the chunk list and the modifier record come before the first
  // SetXattr, so input refused by them leaves the file's attributes as they were.
  auto [id, perr] = objstore::ParseUUID(fileId);
  if (perr) {
    qlog::Errorf("Failed to convert the File ID %s provided by Quarn for file %s into uuid, err = %s", fileId,
                 path, perr);
    return perr;
  }
  if (id.IsZero()) {
    qlog::Errorf("UUId is nil for file %s, err = %s", path, perr);
    return errs::New("Zero UUID");
  }
  if (chunkIds.empty()) {
    qlog::Errorf("No chunks received for file %s, err = %s", path, perr);
    return errs::New("Zero Chunks received");
  }

  StubSignature sig;
  sig.FileID = id;
  // The primary file is a regular file: a link put in its place is not followed.
  auto [merr, time, modifier] = ModifierIdAndTime(at, follow);
  if (merr) {
    qlog::Errorf("Failed to get modifier id and modified time for file %s, err = %s", path, merr);
    return merr;
  }
  sig.ModTime = time;
  sig.Modifier = modifier;
  sig.Blob = blob;
  // Overwrites whatever identity the caller left in the blob, so the two copies in the signature
  // agree.
  sig.Blob.FileID = id;
  // Identities past the limit are dropped without an error and not examined: of 70 given, 50 are
  // written, and a zero one at index 60 goes unnoticed while one at index 3 fails the call. The
  // cap also keeps the count within what EncodeStubSignature accepts.
  const size_t k = std::min(chunkIds.size(), kSigMaxChunkIds);
  for (size_t i = 0; i < k; ++i) {
    if (chunkIds[i].IsZero()) {
      qlog::Errorf("UUId of chunk is nil for file %s, err = %s", path, errs::error{});
      return errs::New("Zero UUID for chunks");
    }
    qlog::Debugf("Chunkd id %s received for file %s", chunkIds[i].String(), path);
    sig.ChunkIDs.push_back(chunkIds[i]);
  }
  auto [value, eerr] = EncodeStubSignature(sig);
  if (eerr) return eerr;

  errs::error serr = stubio::SetXattr(at, kCbvsigAttr, value, follow);
  if (!serr) return {};
  // Any failure of the first write leads here, not just a permission error; the read-only bits are
  // cleared and the write is tried once more.
  if (int rc = wirrostat::RemoveReadOnlyProperty(at.c_str(), attrWord); rc != 0) {
    qlog::Errorf("Failed to prepare file %s for migration, error = %d", path, rc);
    return errs::New("Cannot remove RO bit");
  }
  serr = stubio::SetXattr(at, kCbvsigAttr, value, follow);
  if (!serr) return {};
  qlog::Errorf("Could not set attribute %s on file %s even after removing its read-only bits, error = %s",
               kCbvsigAttr, path, serr);
  // Setting an attribute replaces its value, so after a failed write an earlier signature could
  // still be there; removing it keeps readers from taking it for the current one. A failed removal
  // is only logged, and the caller gets the write's error.
  if (auto rerr = stubio::RemoveXattr(at, kCbvsigAttr, follow); rerr) {
    qlog::Errorf("Could not remove attribute %s from file %s, error = %s", kCbvsigAttr, path, rerr);
  }
  return serr;
}

}  // namespace

errs::error SetFileAttributes(const std::string& fileId, objstore::EABlob blob, const std::string& path,
                              const std::vector<objstore::UUID>& chunkIds, uint32_t attrWord) {
  return WriteSignature(fileId, blob, path, path, false, chunkIds, attrWord);
}

errs::error SetFileAttributesFd(const std::string& fileId, objstore::EABlob blob, const std::string& path, int fd,
                                const std::vector<objstore::UUID>& chunkIds, uint32_t attrWord) {
  // The /proc/self/fd entry is itself a link, so it has to be followed to reach the open file. The
  // descriptor must stay open until the call returns; path serves only for the log.
  return WriteSignature(fileId, blob, path, stubpath::FdPath(fd), true, chunkIds, attrWord);
}

}  // namespace engine
