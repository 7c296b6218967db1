/*
 * Turns names from the database into open descriptors and reads or writes attributes through them.
 * OpenFolder goes down from the mount one checked element at a time; Examine and OpenExamined then
 * work on a name inside the open folder, the second tying its descriptor to the file the first
 * saw. The attribute functions take such a descriptor, not a path, so a rename in between does not
 * direct them to another file.
 */
#include "util/engine/stubfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/metadata/xattrs.h"
#include "engine/stub/stub.h"
#include "engine/stub/xattr_io.h"
#include "foundation/gofmt.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace quarnutil {

using engine::stubpath::FdPath;

// "/a/b/" comes back as "a/b"; "/" and "" come back empty, which stands for the mount itself. Each
// element must pass IsPathComponent, and the first that does not refuses the whole path.
std::pair<std::string, errs::error> CheckedRelative(std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::string_view rest = rel;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (!platform::IsPathComponent(elem)) {
      return {"", errs::New(gofmt::Sprintf("the path %q holds the element %q, which cannot name a folder or file",
                                           std::string(rel), std::string(elem)))};
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {std::string(rel), nullptr};
}

OpenedFolder OpenFolder(const std::string& mount, std::string_view rel) {
  OpenedFolder out;
  auto [clean, cerr] = CheckedRelative(rel);
  if (cerr) {
    out.err = cerr;
    return out;
  }
  // The mount path itself may be a link; only the elements below it are opened with O_NOFOLLOW.
  int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.presence = errno == ENOENT ? Presence::kAbsent : Presence::kError;
    out.err = platform::PathError("open", mount, errno);
    return out;
  }
  Fd cur(fd);
  std::string path = mount;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    path += "/" + name;
    // Opened relative to the parent's descriptor, so a parent renamed or swapped during the walk
    // down does not change where it leads. `path` serves the messages only.
    fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) {
        out.presence = Presence::kAbsent;
        out.err = platform::PathError("open", path, e);
      } else if (e == ELOOP || e == ENOTDIR) {
        out.err = errs::New(gofmt::Sprintf("%s is not a folder of the volume (a link or a file)", path));
      } else {
        out.err = platform::PathError("open", path, e);
      }
      return out;
    }
    cur = Fd(fd);
  }
  out.presence = Presence::kPresent;
  out.fd = std::move(cur);
  return out;
}

EntryState Examine(int dirfd, const std::string& name) {
  EntryState s;
  if (::fstatat(dirfd, name.c_str(), &s.st, AT_SYMLINK_NOFOLLOW) == 0) {
    s.presence = Presence::kPresent;
  } else {
    s.presence = errno == ENOENT ? Presence::kAbsent : Presence::kError;
    s.err = platform::PathError("lstat", name, errno);
  }
  return s;
}

std::pair<Fd, errs::error> OpenExamined(int dirfd, const std::string& name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {Fd(), errs::New(gofmt::Sprintf("%s is not a regular file", name))};
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since it was examined.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return {Fd(), platform::PathError("open", name, errno)};
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return {Fd(), platform::PathError("fstat", name, errno)};
  // Device and inode together identify a file, so a different file under the same name is refused.
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return {Fd(), errs::New(gofmt::Sprintf("%s was replaced while it was examined", name))};
  }
  return {std::move(fd), nullptr};
}

std::string AttrName(std::string_view name) { return platform::XattrPrefix() + std::string(name); }

std::pair<AttrMap, errs::error> getFileAttributes(int fd) {
  AttrMap out;
  const std::string self = FdPath(fd);
  std::vector<std::string> names;
  if (errs::error err = engine::xattr::List(self, 128, names)) return {AttrMap(), err};
  const std::string prefix = platform::XattrPrefix();
  std::vector<std::string> wanted;
  for (const std::string& n : names) {
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) wanted.push_back(n.substr(prefix.size()));
  }
  // Asked for even when the listing lacks it; when it was listed too, the count test in the loop
  // keeps it from being read twice.
  wanted.emplace_back(engine::kMetadata2Attr);
  for (const std::string& n : wanted) {
    if (out.count(n)) continue;
    std::string value;
    // A failed read drops the whole map, so a partial set is not compared as if it were complete.
    if (errs::error err = engine::stubio::GetXattr(self, AttrName(n).c_str(), value, true)) return {AttrMap(), err};
    out.emplace(n, std::move(value));
  }
  return {std::move(out), nullptr};
}

std::pair<std::string, errs::error> getCbvsigAttribute(int fd) {
  std::string value;
  // The error is passed on as it is, so a caller such as primaryDirSet can tell ENODATA from other
  // failures.
  errs::error err = engine::stubio::GetXattr(FdPath(fd), AttrName(engine::kCbvsigAttr).c_str(), value, true);
  return {std::move(value), err};
}

errs::error SetAttr(int fd, std::string_view name, std::string_view value) {
  return engine::stubio::SetXattr(FdPath(fd), AttrName(name).c_str(), std::string(value), true);
}

}  // namespace quarnutil
