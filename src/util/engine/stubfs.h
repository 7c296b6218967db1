// How the engine and the scans reach the folders and stubs of a volume:
// always by descriptor, from the volume's mount path down, one checked name
// at a time, never through a symbolic link. A name or path that comes from
// the database or a report file becomes a path only here, and only when
// each of its elements can stand as one (not empty, ".", "..", no "/" or
// NUL), so nothing it says can lead outside the volume.
//
// Attribute names carry platform::XattrPrefix() (empty in production), so
// that benchmarks can run on a plain folder.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/stub/paths.h"
#include "foundation/error.h"

namespace quarnutil {

using engine::stubpath::Fd;

// A stub's attributes as read from the volume: name -> value.
using AttrMap = std::map<std::string, std::string>;
// A database row's attributes (MetadataInfo::Metadata).
using RowAttrs = std::map<std::string, std::vector<uint8_t>>;

enum class Presence { kPresent, kAbsent, kError };

// The folder `rel` ("" for the mount itself, else names joined by "/") below
// `mount`, open for descriptor-based calls. kAbsent when an element does not
// exist; kError (with the error) for a bad element, a link or file in place
// of a folder, or any other failure.
struct OpenedFolder {
  Presence presence = Presence::kError;
  Fd fd;
  errs::error err;
};
OpenedFolder OpenFolder(const std::string& mount, std::string_view rel);

// `rel` cleaned of surrounding slashes when every element of it can stand as
// a name; an error naming the bad element otherwise. "" stays "".
std::pair<std::string, errs::error> CheckedRelative(std::string_view rel);

// The entry `name` of the open folder `dirfd`, not following a link.
struct EntryState {
  Presence presence = Presence::kError;
  struct stat st {};
  errs::error err;
};
EntryState Examine(int dirfd, const std::string& name);

// Opens the regular file `name` of `dirfd` read-only without following a
// link (and without blocking on a special file) and checks that it is still
// the file `st` describes.
std::pair<Fd, errs::error> OpenExamined(int dirfd, const std::string& name, const struct stat& st);

// The attribute name as the volume holds it.
std::string AttrName(std::string_view name);

// Every attribute the file system lists for the open file, plus
// "yolvar.metadata2" (read even when not listed); the first failure ends the
// reading and is returned.
std::pair<AttrMap, errs::error> getFileAttributes(int fd);
// The whole ".cbvsig" value of the open file.
std::pair<std::string, errs::error> getCbvsigAttribute(int fd);
// Sets (creates or replaces) an attribute of the open file.
errs::error SetAttr(int fd, std::string_view name, std::string_view value);

}  // namespace quarnutil
