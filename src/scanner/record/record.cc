// Building the per-file record.
#include <sys/stat.h>

#include <cerrno>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "scanner/record/record.h"
#include "scanner/record/record_internal.h"

namespace scanner::record {
namespace {

// Go's file-mode layout: the kind and special bits at the top of the word.
constexpr uint32_t kModeDir = 1u << 31, kModeSymlink = 1u << 27, kModeDevice = 1u << 26, kModeNamedPipe = 1u << 25,
                   kModeSocket = 1u << 24, kModeSetuid = 1u << 23, kModeSetgid = 1u << 22,
                   kModeCharDevice = 1u << 21, kModeSticky = 1u << 20;

// Fills the owner of `f` from the entry's "yolvar.metadata2" value; an owner
// that cannot be had is logged and left empty.
void FillOwner(FileJSON& f, const std::string& p, const std::string& meta, const ScannerStatus& status) {
  // The owner takes 72 bytes, 80 to 151. A value of 151 bytes would still pass substr but give
  // only 71 of them, so a value shorter than 152 stops here.
  if (meta.size() < kOwnerEnd) {
    qlog::Errorf("yolvar.metadata2 of %s holds %d bytes, too few for its owner: sending the record without owner",
                 p, meta.size());
    return;
  }
  xilo::ZYVID uid(meta.substr(kOwnerOffset, kOwnerEnd - kOwnerOffset));
  auto [name, err] = uid.Name();
  // Pin runs only when the name was found, and the fields are set only after both succeed. A
  // record therefore has both the identifier and the user name from here, or neither.
  if (!err) err = uid.Pin();
  if (err) {
    qlog::Errorf("Cannot translate the owner of %s: %v: sending the record without owner", p, err);
    return;
  }
  f.UID = std::move(uid);
  // Root is reported per agent: on agent "srv1" it becomes "srv1:root", which keeps the root users
  // of different agents apart.
  f.UserName = name == xilo::kRootName ? status.AgentName + ":root" : std::move(name);
}

// The public makers all end here and differ in the directory and in how the parent's identity is
// found. Fields are filled in stages, so an early return hands back what was filled up to then.
FileErr Build(const FileInfo& info, std::string_view dir, const ParentLookup& parent, const ScannerStatus& status,
              VolType type, bool shortForm, bool keepIdentity) {
  FileErr r;
  FileJSON& f = r.File;
  const struct stat& st = info.St;
  const std::string p = JoinPath(dir, info.Name);
  f.Name = info.Name;
  f.AccessTime = st.st_atim.tv_sec;
  f.ModifiedTime = st.st_mtim.tv_sec;
  f.Size = st.st_size;
  f.Inode = st.st_ino;
  f.IsDir = S_ISDIR(st.st_mode);
  // The mode decides before the name does: a directory called "a.pdf" is "directory", not
  // "document".
  f.Type = f.IsDir ? "directory" : GetFileType(info.Name);
  // The short form leaves before any attribute is touched, so it neither assigns an identity nor
  // fails on a missing attribute.
  if (shortForm) return r;

  // A nullptr passed as `parent` becomes an empty function, which selects GenFileID.
  auto [fileID, parentID, err] = parent ? GenFileIDWith(p, keepIdentity, parent) : GenFileID(p, keepIdentity);
  f.FileID = std::move(fileID);
  f.ParentID = std::move(parentID);
  if (err) {
    r.Err = std::move(err);
    return r;
  }
  std::string meta;
  if (errs::error merr = ReadAttr(p, MetadataAttr(), &meta)) {
    r.Err = merr;
    return r;
  }
  FillOwner(f, p, meta, status);
  f.OldName = info.Name;
  f.Mode = FileMode(st);
  f.DeviceID = st.st_dev;
  f.NumLink = st.st_nlink;
  f.GID = st.st_gid;
  f.RDeviceID = st.st_rdev;
  f.BlockSize = st.st_blksize;
  f.Blocks = st.st_blocks;
  f.CTime = st.st_ctim.tv_sec;
  f.VolumeID = status.VolumeID;
  f.RunID = status.RunID;
  f.ScannerRunID = status.ScannerRunID;
  f.VolType = type;
  return r;
}

}  // namespace

std::pair<FileInfo, errs::error> Lstat(const std::string& path) {
  FileInfo info;
  info.Name = std::string(BaseOf(path));
  if (::lstat(path.c_str(), &info.St) != 0) return {info, platform::Errno(errno)};
  return {info, nullptr};
}

FileErr MakeFileJSON(const FileInfo& info, std::string_view dir, const ScannerStatus& status, VolType type,
                     bool shortForm, bool keepIdentity) {
  return Build(info, dir, nullptr, status, type, shortForm, keepIdentity);
}

// Build joins the directory of `path` with info.Name, so `info` must describe that same path.
FileErr MakeFileJSONFromPath(const FileInfo& info, std::string_view path, const ScannerStatus& status, VolType type,
                             bool keepIdentity) {
  return Build(info, DirOf(path), nullptr, status, type, false, keepIdentity);
}

// A failed lookup is kept as well: later entries of the directory get the same error without a new
// read. The first call writes the members without a lock, so one object must not be used by
// several threads at once.
const std::pair<std::string, errs::error>& ParentID::Get() {
  if (!read_) {
    id_ = GetFileID(dir_);
    read_ = true;
  }
  return id_;
}

FileErr MakeFileJSONIn(const FileInfo& info, std::string_view dir, ParentID& parent, const ScannerStatus& status,
                       VolType type, bool shortForm, bool keepIdentity) {
  // The lookup holds a reference to `parent`, so the directory's attribute is read only if an
  // identity is being worked out.
  return Build(info, dir, [&parent] { return parent.Get(); }, status, type, shortForm, keepIdentity);
}

// The kind and special bits are moved to other positions while the nine permission bits stay. A
// directory with mode 01755 gives 0x801001ED: bit 31, bit 20 and 0755.
uint32_t FileMode(const struct stat& st) {
  uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFBLK: m |= kModeDevice; break;
    // A character device carries two bits, the device bit and its own; a block device has only the
    // first.
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    default: break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string(name);
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  // After the trimming only the root itself can still end in "/", so "/" and "b" give "/b", and
  // "/a//" and "b" give "/a/b".
  if (p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The result is a view into `path` or a literal, so it must not outlive the caller's string.
// "/a/b/" gives "/a", and a bare "b" gives ".".
std::string_view DirOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // Without the size test "/" would give an empty name; it gives "/" instead.
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

}  // namespace scanner::record
