// The special paths of a Trelm volume: the file system's own folders and
// files, the tiering system's attributes as they appear in paths, and the
// names that clients of other systems leave behind. Every walk over a volume
// (the scanner's directory walker and epoch replay, the agent's Mirl
// reconciliation walks, the utility's scans) neither reports nor walks into
// them, through this one test.
#pragma once

#include <string_view>

namespace shared {

// True when `path` contains, anywhere and with case, ".DS_Store",
// "/._YOLVAR", "/._DUPLICATE_FILES", "/.scaninfo", "/.cbvsig" or
// "~FYRNINFO.8-P", or when its last element begins with "system.posix_".
// A plain text test: everything below a special folder is special too.
bool IsSplFile(std::string_view path);

}  // namespace shared
