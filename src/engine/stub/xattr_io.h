// Extended-attribute calls of the stub code, with errors as values.
// `follow` chooses the path form that follows a final symbolic link
// (getxattr) or the one that does not (lgetxattr).
#pragma once

#include <string>

#include "foundation/error.h"

namespace engine::stubio {

// Largest value read: the kernel's own limit for one attribute.
inline constexpr size_t kMaxValue = 64 * 1024;

// The whole value: one read when it fits platform::kFirstReadSize, else a
// size query, then a read into a buffer of that size. A value above
// kMaxValue, or one that grows between those two calls, is an error.
errs::error GetXattr(const std::string& path, const char* name, std::string& value, bool follow);
// Sets (creating or replacing) the value.
errs::error SetXattr(const std::string& path, const char* name, const std::string& value, bool follow);
errs::error RemoveXattr(const std::string& path, const char* name, bool follow);

}  // namespace engine::stubio
