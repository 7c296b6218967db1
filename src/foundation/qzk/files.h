// Reading the client's small local files (TLS files, the credential) with
// checks on who may have written or read them. Each file is opened first and
// then checked and read through the same descriptor, so a file swapped
// between the check and the read is never used.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/error.h"

namespace qzk {

enum class FileRule {
  kAny,             // no rule on owner or mode
  kNotShared,       // owned by root (or the user the program runs as), not writable by group or others
  kPrivate,         // owned by root (or the user the program runs as), no access for group or others
};

enum class FileStatus {
  kOk,
  kMissing,    // the path does not exist
  kRefused,    // it exists but breaks the rule, or is not a regular file
  kFailed,     // it could not be opened or read, or is too large
};

struct FileRead {
  FileStatus status = FileStatus::kFailed;
  std::string content;
  errs::error err;  // set unless kOk; names the path
};

// Reads `path` (a regular file of at most `max` bytes) under `rule`.
FileRead ReadLocalFile(const std::string& path, size_t max, FileRule rule);

}  // namespace qzk
