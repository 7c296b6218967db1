// Metadata upload: records each walked directory and each migrated file, with
// all of its extended attributes, on the server's metadata service. The
// server gives each directory its identity, which the directory keeps in its
// ".cbvsig" attribute as JSON ({"fileid":"<uuid>"}) and which later runs send
// back instead of asking for a new one.
//
// Both uploads give (error, server failure). The second result, when true,
// tells the caller that the metadata service failed to respond (the run is
// then paused); an error with it false fails only the item.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "engine/metadata/xattrs.h"
#include "foundation/error.h"

namespace engine {

// The endpoint, after "https://" and the object-server address.
inline constexpr const char* kPutMetadataPath = "/api/v1/objects/put_metadata";

// The reply of "put_metadata" and the content of a directory's ".cbvsig".
struct MetadataUploadResponse {
  std::string FileId;  // "fileid"; missing reads as empty
};

// Uploads the metadata of `dir` (a directory of the volume mounted at
// `walkRoot`). A directory without an identity gets the server's one written
// into its ".cbvsig". With `skipExisting`, a directory that already has an
// identity attribute is not sent.
std::pair<errs::error, bool> UploadDirMetadata(uint64_t runId, uint32_t tierId, const std::string& dir,
                                               const std::string& walkRoot, bool skipExisting);

// Uploads the metadata of the migrated file at `path` under identity
// `fileId`; its parent is the identity in its directory's ".cbvsig". Only a
// 2xx answer counts as accepted.
std::pair<errs::error, bool> UploadFileMetadata(uint64_t runId, uint32_t tierId, const std::string& fileId,
                                                const std::string& path);
// The same, with the file's attributes read through `attrPath` (the open
// file's own /proc/self/fd path, so that they come from the file that was
// migrated) while `path` gives its name and folder.
std::pair<errs::error, bool> UploadFileMetadata(uint64_t runId, uint32_t tierId, const std::string& fileId,
                                                const std::string& path, const std::string& attrPath);

// ---- pieces exposed for tests ----

// Every extended attribute that the file system lists for `path`, plus
// "yolvar.metadata2" (which must be readable). `extraListRoom` is added to the
// reported list size (128 for files, 0 for directories). On failure `failed`
// tells which call failed and `failedName` the attribute.
errs::error CollectAttributes(const std::string& path, size_t extraListRoom, std::map<std::string, std::string>& out,
                              xattr::Step& failed, std::string& failedName);

// JSON body of a put_metadata request, keys in the server's order and the
// attribute map's keys in byte order with Base64 values. Names that are not
// valid UTF-8 are written with U+FFFD for each invalid byte, as the server's
// own encoder reads and writes them; `replaced` tells whether that happened.
std::string EncodeMetadataArg(uint64_t runId, uint32_t tierId, const std::string& fileId,
                              const std::string& parentId, const std::string& name, bool isFile,
                              const std::map<std::string, std::string>& attrs, bool* replaced);

// Decodes {"fileid": text} (other keys ignored; missing is empty).
errs::error DecodeMetadataResponse(std::string_view json, MetadataUploadResponse& out);
// The compact JSON text of a directory ".cbvsig".
std::string EncodeDirCbvsig(const MetadataUploadResponse& r);

// The pause between 503/504 retries (1 s); tests replace it.
void SetMetadataRetryPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace engine
