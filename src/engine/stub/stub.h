// Stubs and the stub signature.
//
// A migrated file lives on as a stub on the secondary (cloud-backed) volume:
// a sparse file of the primary file's size that carries its extended
// attributes, times, metadata record and attribute word, with the migrated
// bit set. Its ".cbvsig" attribute, the stub signature, names the file on the
// server and lists its first chunk identities. A directory that was uploaded
// carries a ".cbvsig" too: the JSON text {"fileid": "<identity>"}.
//
// Data safety, as the callers may rely on it:
//   - the stub is made with O_EXCL, so a file that appeared at the target is
//     never truncated or removed; a target that lstat cannot rule out counts
//     as existing;
//   - targets outside the secondary root and primary files outside the
//     primary volume are refused; directories below the secondary root are
//     walked without following symbolic links;
//   - attribute copies and writes go through open descriptors, so a path
//     swapped for a link in between cannot redirect them;
//   - when ManageStubFileCreation (or its creating half) returns 0, the stub
//     and every folder it needed are synced to disk; the primary file is
//     deleted only after that, and only while it is still the file that was
//     examined (device, inode, size, modification time).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/items.h"
#include "foundation/error.h"
#include "storage/objstore/errors.h"

namespace engine {

// ---- Attribute names and record sizes ----

inline constexpr const char* kCbvsigAttr = ".cbvsig";
inline constexpr const char* kMetadata2Attr = "yolvar.metadata2";

// "yolvar.metadata2": modification time at 48..55, modifier identity at 224..295.
inline constexpr size_t kMetadata2TimeOffset = 48;
inline constexpr size_t kMetadata2ModifierOffset = 224;
inline constexpr size_t kModifierIdSize = 72;
inline constexpr size_t kMetadata2MinSize = kMetadata2ModifierOffset + kModifierIdSize;  // 296

using ModifierId = std::array<uint8_t, kModifierIdSize>;

// ---- The stub signature ----

// Layout (little-endian, packed): 0 file identity (16), 16 modification time
// (u64), 24 modifier identity (72), 96 EABlob (36), 132 chunk identities
// (16 each, at most 50, offset order).
inline constexpr size_t kSigFileIdOffset = 0;
inline constexpr size_t kSigModTimeOffset = 16;
inline constexpr size_t kSigModifierOffset = 24;
inline constexpr size_t kSigBlobOffset = 96;
inline constexpr size_t kSigHeaderSize = 132;
inline constexpr size_t kSigMaxChunkIds = 50;
inline constexpr size_t kSigMaxSize = kSigHeaderSize + 16 * kSigMaxChunkIds;  // 932
// A value this long or shorter carries no file identity a reader trusts.
inline constexpr size_t kCbvsigMinSize = 23;

struct StubSignature {
  objstore::UUID FileID;                 // also Blob.FileID when written by SetFileAttributes
  uint64_t ModTime = 0;                  // as read from "yolvar.metadata2"
  ModifierId Modifier{};                 // as read from "yolvar.metadata2"
  objstore::EABlob Blob;                 // chunk size, file size, identity, version
  std::vector<objstore::UUID> ChunkIDs;  // the first chunks in offset order, at most 50
  bool operator==(const StubSignature&) const = default;
};

// The value's bytes; an error when more than 50 chunk identities are given.
std::pair<std::string, errs::error> EncodeStubSignature(const StubSignature& sig);
// Reads a value of 132 + 16k bytes, k <= 50. Shorter values, longer ones and
// a tail that is not whole identities are errors. The EABlob version is
// returned as stored, not judged.
std::pair<StubSignature, errs::error> DecodeStubSignature(std::string_view value);

// ---- Readers ----

// The modification time and modifier identity of the path's
// "yolvar.metadata2". A read failure is returned as it is; a value shorter
// than 296 bytes is an error.
std::tuple<errs::error, uint64_t, ModifierId> GetModifierIdAndTime(const std::string& path);

// The file identity of a migrated file: the text of the first 16 bytes of its
// ".cbvsig". A value of 23 bytes or fewer gives "" and no error; a read
// failure gives "" and the error.
std::pair<std::string, errs::error> GetFileID(const std::string& path);

// The identity of an uploaded directory from its JSON ".cbvsig"; "" and no
// error when the key is absent; an error for a read failure or bad JSON.
std::pair<std::string, errs::error> GetFileIdFromCbvsig(const std::string& dir);

// ---- Writers ----

// Writes the stub signature onto the primary file `path` (not following a
// final symbolic link): `fileId` (a non-zero UUID text), `blob` with
// ChunkSize, FileSize and Version filled (FileID is set here), `chunkIds` the
// first chunk identities in offset order (at least one, none zero; only the
// first 50 are written). No signature is left on failure; when the first
// write is refused the file's read-only bits are cleared (with `attrWord`)
// for a second try and stay cleared.
errs::error SetFileAttributes(const std::string& fileId, objstore::EABlob blob, const std::string& path,
                              const std::vector<objstore::UUID>& chunkIds, uint32_t attrWord);
// The same on the open file `fd` (the file `path` named when it was opened):
// the modifier record is read from it and the signature written onto it,
// whatever the path leads to by now.
errs::error SetFileAttributesFd(const std::string& fileId, objstore::EABlob blob, const std::string& path, int fd,
                                const std::vector<objstore::UUID>& chunkIds, uint32_t attrWord);

// Makes the directories of `target` below `secondaryRoot` (each new one with
// its primary counterpart's mode and owner) and, unless `skip`, copies
// "yolvar.metadata2" from the primary counterpart (below `primaryMount`, which
// ends in "/") onto every level from the target's folder up to, not
// including, the secondary root. A target outside the root is refused.
errs::error CreateDirAndCopyRights(const std::string& primaryMount, const std::string& secondaryRoot,
                                   const std::string& target, bool skip);

// Creates the stub `target` for the primary file `path` (`primaryRoot` is the
// primary volume's name or mount path, `st` the file's lstat record) and
// syncs it and its folders. Unless `skip`, every extended attribute of the
// file (the signature too) and its metadata record are copied. 0 or -1; on
// -1 no stub is left, and an existing target is left untouched.
int createStubFile(const std::string& path, const std::string& primaryRoot, const std::string& secondaryRoot,
                   const std::string& target, const struct stat& st, uint32_t attrWord, bool skip);

// Stub creation, migrated bit, then (unless info.ShadowVolume names a Mirl
// job) the primary file's immediate-purge bit and its deletion. 0 on success:
// the stub is then durable and, for a plain job, the primary file is gone.
// -1: the stub this call made is removed; the primary file stays.
//
// Before the delete the primary must still be the file of `st` (device,
// inode, size, modification time); when `lastSeen` is given (the caller's
// fstat after its own last change to the file) its size, modification time
// and change time must also still match. A changed file is kept.
//
// The stub's attribute word, its migrated bit and (when `created` is given)
// its creation time are written in one change of its status record before
// it is synced; should that write fail, they are written one by one as
// separate calls would (a failed creation time then only logged).
//
// A caller that holds the primary file open passes its descriptor as
// `primaryFd` (it must be the file of `st`, as the caller checked when it
// opened it): the attributes are copied and the checks before the delete made
// through it instead of a second open, and with `lastSeen` the stub takes the
// times of `lastSeen`.
int ManageStubFileCreation(const std::string& path, const std::string& primaryRoot,
                           const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                           const AdditionalInfo& info, uint32_t attrWord, const struct stat* lastSeen = nullptr,
                           const uint64_t* created = nullptr, int primaryFd = -1);
// The creating half: stub and migrated bit; never deletes the primary file.
int ManageStubFileCreationOnly(const std::string& path, const std::string& primaryRoot,
                               const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                               const AdditionalInfo& info, uint32_t attrWord);
// The deleting half, for a plain job only (a Mirl job deletes nothing): the
// same checks and delete as above; when the primary file cannot be deleted
// (or changed) the stub at `target` is removed, unless `keepStub`, and -1
// returned. `keepStub` is for a caller that has told the server the file is
// a stub now: then a primary that stays keeps its stub beside it.
int ManageStubFileDeletionOnly(const std::string& path, const std::string& primaryRoot,
                               const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                               const AdditionalInfo& info, uint32_t attrWord, const struct stat* lastSeen = nullptr,
                               bool keepStub = false);
// Removes the stub at `target` below `secondaryRoot` without following links,
// only while it is a regular file of the primary's size (`st`); an absent
// stub is no error.
errs::error RemoveStubFile(const std::string& secondaryRoot, const std::string& target, const struct stat& st);

// Removes ".cbvsig" from every directory below the volume's mount path
// (`volume` is a name or a mount path); clears read-only bits where the
// removal is refused. Runs in the caller's task; failures are logged only.
void RemoveCBVAttributesForDelete(const std::string& volume);

}  // namespace engine
