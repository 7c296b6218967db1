// The per-file record and the scanner's identity attribute.
//
// The scanner reports every file and directory of a primary volume as one
// FileJSON record (model.h), built here from the entry's status and
// attributes. Every scanned entry carries the attribute ".scaninfo", the
// JSON object {"fileid":...,"parentid":...}: its own identity (a random
// UUID, kept for as long as the entry stays in its directory) and its parent
// directory's ("root" on the volume root). It is the only place where the
// scanner stores identities.
//
// No call here follows a symbolic link: the attribute reads and writes and
// the time stamps act on the link itself, never on what it points at.
// Identity writes keep the entry's access and modification times.
//
// Any number of threads may build records at once (for different entries);
// the category table is read-only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "foundation/error.h"
#include "scanner/model/model.h"

namespace scanner::record {

// An entry as the walker listed it: its name and its status (the link's own).
struct FileInfo {
  std::string Name;
  struct stat St {};
};
// The status of `path` (lstat); its name is the path's last element.
std::pair<FileInfo, errs::error> Lstat(const std::string& path);

// The names of the attributes used here (with the sandbox-only prefix of
// platform::XattrPrefix in front).
const std::string& ScanInfoAttr();  // ".scaninfo"
const std::string& MetadataAttr();  // "yolvar.metadata2"

// The owner identifier lies in bytes 80 to 151 of "yolvar.metadata2".
inline constexpr size_t kOwnerOffset = 80;
inline constexpr size_t kOwnerEnd = 152;

// The record of the entry `info` inside `dir`. `status` gives the agent
// name and the volume and run identities; short form (a version-1 collector)
// fills only the name, times, size, inode, kind and category; keepIdentity
// is passed to GenFileID. Its Err is set, and the record ends there, when
// the identity or the "yolvar.metadata2" attribute cannot be had. An owner
// that cannot be read from that attribute (it is too short) or translated
// is logged and leaves "uid" and "user_name" empty; the record still goes.
FileErr MakeFileJSON(const FileInfo& info, std::string_view dir, const ScannerStatus& status, VolType type,
                     bool shortForm, bool keepIdentity);
// MakeFileJSON with the directory of `path`, never the short form.
FileErr MakeFileJSONFromPath(const FileInfo& info, std::string_view path, const ScannerStatus& status, VolType type,
                             bool keepIdentity);

// The identity of the directory whose entries are being built, asked once:
// the walker builds all records of a directory with one (each record's
// parent identity is that directory's file identity).
class ParentID {
 public:
  explicit ParentID(std::string dir) : dir_(std::move(dir)) {}
  const std::pair<std::string, errs::error>& Get();

 private:
  std::string dir_;
  bool read_ = false;
  std::pair<std::string, errs::error> id_;
};
// MakeFileJSON for an entry of the directory that `parent` stands for.
FileErr MakeFileJSONIn(const FileInfo& info, std::string_view dir, ParentID& parent, const ScannerStatus& status,
                       VolType type, bool shortForm, bool keepIdentity);

// The category of a name: "document", "image", "audio", "video" or
// "others". Each pattern (".pdf") is searched anywhere in the lower-cased
// name, its "." standing for any one character.
std::string GetFileType(std::string_view name);

// The entry's identity and its parent's, assigning or updating ".scaninfo"
// as needed. keepIdentity off (full walk): an entry without one gets a new
// identity, an entry moved to another directory a new identity and its new
// parent. keepIdentity on (epoch replay): a missing or empty attribute is
// the ENODATA error; a moved entry keeps its identity and gets its new parent.
std::tuple<std::string, std::string, errs::error> GenFileID(const std::string& p, bool keepIdentity);
// Makes sure the volume root has an identity (parent "root") and returns it.
std::pair<std::string, errs::error> SetVolFileID(const std::string& root);
// The "fileid" of the path's ".scaninfo": the read error (ENODATA when
// missing) or the decoding error.
std::pair<std::string, errs::error> GetFileID(const std::string& path);
// A whole attribute value of `path` (the link's own).
std::pair<std::string, errs::error> GetEA(const std::string& path, const std::string& name);

// The status's kind and mode bits in the collector's file-mode layout.
uint32_t FileMode(const struct stat& st);

// Joins a directory and an entry name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory part of a path ("/a/b" -> "/a", "/a" -> "/").
std::string_view DirOf(std::string_view path);
// The last element of a path.
std::string_view BaseOf(std::string_view path);

}  // namespace scanner::record
