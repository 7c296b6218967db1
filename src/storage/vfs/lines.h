// Line reading shared by the lookups (package-internal).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/gostrings.h"

namespace vfs::detail {

// The longest line read; a longer line ends the reading as if the file ended.
inline constexpr size_t kMaxLine = 65535;

// Opens `path` read-only; on failure the error reads as Go's open error
// ("open <path>: no such file or directory").
std::pair<std::FILE*, errs::error> OpenRead(const std::string& path);
// Calls `fn` for each line (line end and a "\r" before it removed) until it
// returns false, the file ends, or a line exceeds kMaxLine. A read error
// other than the end is returned.
errs::error ForEachLine(std::FILE* f, const std::function<bool(std::string_view)>& fn);

// Go's strings.Fields and strings.TrimSpace (ASCII white space), and
// strings.Split(s, " ").
using gostrings::Fields;
using gostrings::TrimSpace;
std::vector<std::string_view> SplitBlank(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vfs::detail
