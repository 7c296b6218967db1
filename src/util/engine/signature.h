// What the engine judges a stub by: its signature (the ".cbvsig" value) and
// its attributes held against the database row of its file.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "storage/objstore/errors.h"
#include "util/engine/stubfs.h"

namespace quarnutil {

// The file-status record. The file system keeps it for every file and
// changes it as the file's state changes; the migration itself sets the
// stub's migrated bit and leaves it no data blocks, so a stub's record never
// equals the one the agent uploaded with the file, and the comparison leaves
// it out on both sides.
inline constexpr const char* kStatusRecordAttr = "yolvar.wirrostat";

// "yolvar.metadata2": the bytes that differ between a file and its stub by
// nature and take no part in the comparison, and the length a value needs
// to hold all of them.
inline constexpr size_t kIgnoredMetadata2Bytes[] = {18, 19, 20, 31, 32, 33, 64, 65, 66, 67};
inline constexpr size_t kMetadata2CompareMin = 68;

// Whether the stub's attributes equal the row's: the same names (the
// file-status record aside) with values of the same length and the same
// bytes, "yolvar.metadata2" but for its ignored bytes. A value of
// "yolvar.metadata2" shorter than 68 bytes is never equal. A differing value
// logs "Metadata Mismacth on " with the name. Neither map is changed.
bool metadataIsEqual(const AttrMap& stub, const RowAttrs& row);

// Reads a stub signature: the file id (16 bytes), modification time and
// modifier id, the EABlob, then whole 16-byte chunk ids. Fails on a value
// too short for its parts, a chunk list that is not whole ids, a file size
// of 0 or a chunk size of 0 (in that order of tests).
std::pair<objstore::EABlob, errs::error> processCbvSig(std::string_view sig);

}  // namespace quarnutil
