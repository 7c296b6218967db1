// Whole-file reads and replacements of the tier's small files (inside this
// library only).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/error.h"

namespace agent::tierfiles {

// The longest marker or state file read; a longer one is refused.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// Reads `path` (not following a last symbolic link). *exists is false, with
// no error, when there is no such file.
errs::error Read(const std::string& path, std::string* content, bool* exists);

// Replaces `path` by a file holding `content`: written to a new file beside
// it, synced, and renamed over it, so a crash leaves the old or the new file.
// The new file keeps the mode and owner of the file it replaces, or gets
// `mode` when there was none. *opened is false when the new file could not
// be made (the folder is missing, for instance), true when a later step
// failed.
errs::error Replace(const std::string& path, const std::string& content, mode_t mode, bool* opened);

// Whether `path` exists (lstat); errors other than "no such file" count as
// existing, with the error in *err.
bool Exists(const std::string& path, errs::error* err = nullptr);

}  // namespace agent::tierfiles
