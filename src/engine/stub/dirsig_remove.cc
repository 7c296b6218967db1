// Removal of every directory signature of a volume when its tier goes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/stub/stub.h"
#include "engine/stub/xattr_io.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

// Removes the signature of one directory, clearing its read-only bits when
// the removal is refused. False ends the walk.
bool RemoveDirSignature(const std::string& dir) {
  errs::error err = stubio::RemoveXattr(dir, kCbvsigAttr, false);
  if (!err) return true;
  qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s with error %v", dir, err);
  const uint32_t word = wirrostat::GetExtendedAttributeValue(dir.c_str());
  if (int rc = wirrostat::RemoveReadOnlyProperty(dir.c_str(), word); rc != 0) {
    qlog::Errorf("Failed to prepare file %s in order to delete .cbvsig attribute, err: %v", dir, rc);
    return false;
  }
  if (err = stubio::RemoveXattr(dir, kCbvsigAttr, false); err) {
    qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s even after removing readonly property  with error %v",
                 dir, err);
  } else {
    qlog::Errorf("Delete Tier: Remove of cbvsig successfull on file %s after removing readonly property", dir);
  }
  if (wirrostat::setStatXattr(dir.c_str(), word) != 0) {
    qlog::Errorf("Error setting file attributes for file %s ", dir);
    return false;
  }
  return true;
}

// The names of a directory in byte order; false when it cannot be listed.
bool SortedNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return ok;
}

// Visits `path` (lstat'ed) and, for a directory, its entries in byte order,
// each directory before its contents; links are not followed. False when an
// entry could not be read or the walk was ended.
bool Walk(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    qlog::Debugf("Delete Tier: walk ends at %s: %v", path, platform::Errno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return true;
  if (!RemoveDirSignature(path)) return false;
  std::vector<std::string> names;
  if (!SortedNames(path, names)) {
    qlog::Debugf("Delete Tier: walk ends at %s: %v", path, platform::Errno(errno));
    return false;
  }
  for (const auto& n : names) {
    if (!Walk(path == "/" ? "/" + n : path + "/" + n)) return false;
  }
  return true;
}

}  // namespace

void RemoveCBVAttributesForDelete(const std::string& volume) {
  auto [mount, err] = vfs::GetMountPathFromVolumeName(volume);
  if (mount.empty()) return;
  Walk(mount);
}

}  // namespace engine
