// Extended-attribute reads shared by the metadata uploads and the walk:
// whole-value reads (platform/xattr_read.h) that follow symbolic links, as
// the file system's own tools do.
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"

namespace engine::xattr {

// Which call of an attribute read failed.
enum class Step { kNone, kListSize, kList, kValueSize, kValue };

// The value of `name` of `path`: one read when it fits
// platform::kFirstReadSize, else a size query and an exact-size read; a size
// that changes between those two fails the read (ERANGE). On failure
// `*failed` tells which call (a failed first read counts as the size query).
errs::error Get(const std::string& path, const char* name, std::string& value, Step* failed = nullptr);

// The attribute names of `path`: the list read in one call when it fits
// platform::kFirstReadSize plus `extraRoom` (a failed first read counts as the
// size query), else into a buffer of the reported size plus `extraRoom`;
// split at every zero byte, empty names skipped.
errs::error List(const std::string& path, size_t extraRoom, std::vector<std::string>& names,
                 Step* failed = nullptr);

}  // namespace engine::xattr
