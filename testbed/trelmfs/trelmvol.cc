// trelmvol: one Trelm volume, served over FUSE as a pass-through of an
// ordinary folder that stores attributes of any name.
//
//   trelmvol BACKING MOUNTPOINT [--events FILE] [--debug]
//
// The Trelm file system carries attribute names that have no Linux name
// space (".cbvsig", "yolvar.wirrostat", "yolvar.metadata2"); ext4 and tmpfs
// refuse them. Here an attribute N of a file is kept on the backing file as
// "user.tv.N". Two names are modelled (see volume_records.h):
//   "yolvar.wirrostat"  every file has one (336 bytes, version 2 on read);
//                       writes are merged by their masks; a create-only write
//                       on a file that has one fails with EEXIST, a
//                       replace-only write on a file without one with
//                       ENODATA; removing it leaves the file without one
//                       (until a write creates it again)
//   "yolvar.metadata2"  synthesized from the file unless written
// Attributes of symbolic links (where the backing folder refuses "user."
// names) are kept as "trusted.tv.N" on the backing link.
// With --events FILE each file operation is recorded in FILE for the
// management-file emulator's event lists (see event_journal.h).
// Test hook: a folder whose backing folder carries the attribute
// "user.tvx.unlistable" cannot be listed (EIO).
// Test hook: writing "trelmvol.present.yolvar.wirrostat" makes reads of
// "yolvar.wirrostat" answer exactly that value (any length) until the next
// write or removal of the record; reading
// "trelmvol.lastwrite.yolvar.wirrostat" gives the exact bytes of the last
// accepted write of the record. Neither is listed.
//
// The kernel caches no names or attributes of the volume by default: the
// kernel-module stand-in and the tests change backing files behind the
// mount. TRELMVOL_CACHE_SECONDS=S in the environment lets it cache both for
// S seconds, as a kernel file system's own caches would serve path lookups;
// the benchmarks use it to show what the volume's lookups cost.
//
// Runs in the foreground until unmounted or stopped by SIGINT/SIGTERM/SIGHUP.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_recorder.h"
#include "kmod_hook.h"
#include "volume_records.h"

namespace {

std::string g_backing;
std::string g_mount;
double g_cache_seconds = 0;  // see TRELMVOL_CACHE_SECONDS above

constexpr const char* kPrefix = "user.tv.";
constexpr const char* kLinkPrefix = "trusted.tv.";
constexpr const char* kNoRecord = "user.tvx.norecord";
constexpr const char* kPresent = "user.tvx.present";
constexpr const char* kLastWrite = "user.tvx.lastwrite";
constexpr const char* kUnlistable = "user.tvx.unlistable";
constexpr std::string_view kWirro = "yolvar.wirrostat";
constexpr std::string_view kMeta = "yolvar.metadata2";
constexpr std::string_view kPresentHook = "trelmvol.present.yolvar.wirrostat";
constexpr std::string_view kLastWriteHook = "trelmvol.lastwrite.yolvar.wirrostat";

std::string B(const char* path) { return g_backing + path; }
int Err(int rc) { return rc < 0 ? -errno : rc; }

// The backing name of attribute `n` of backing path `p`.
bool IsLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
std::string Key(const std::string& p, std::string_view n) {
  return (IsLink(p) ? kLinkPrefix : kPrefix) + std::string(n);
}
bool IsDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
uint64_t InoOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}
// Records a successful operation (rc 0) and passes its result on.
int Recorded(int rc, int64_t action, const char* path, const char* newPath, const std::string& backing, bool dir,
             uint64_t ino = 0) {
  if (rc == 0) trelmvol::RecordEvent(action, path, newPath, backing, dir, ino);
  return rc;
}

bool ReadX(const std::string& p, const char* name, std::string* out) {
  ssize_t n = ::lgetxattr(p.c_str(), name, nullptr, 0);
  if (n < 0) return false;
  out->assign(static_cast<size_t>(n), '\0');
  n = ::lgetxattr(p.c_str(), name, out->data(), out->size());
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}
bool HasX(const std::string& p, const char* name) { return ::lgetxattr(p.c_str(), name, nullptr, 0) >= 0; }

int Facts(const std::string& p, trelmvol::FileFacts* f) {
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -errno;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -errno;
  *f = trelmvol::FactsOf(st, (sx.stx_mask & STATX_BTIME) ? static_cast<uint64_t>(sx.stx_btime.tv_sec) : 0);
  return 0;
}

// Answers like getxattr(2): size query when size is 0.
int Answer(const std::string& v, char* buf, size_t size) {
  if (size == 0) return static_cast<int>(v.size());
  if (size < v.size()) return -ERANGE;
  std::memcpy(buf, v.data(), v.size());
  return static_cast<int>(v.size());
}

int OpGetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi != nullptr) return Err(::fstat(static_cast<int>(fi->fh), st));
  return Err(::lstat(B(path).c_str(), st));
}

int OpReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (HasX(B(path), kUnlistable)) return -EIO;
  DIR* d = ::opendir(B(path).c_str());
  if (d == nullptr) return -errno;
  while (struct dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(d);
  return 0;
}

int OpMkdir(const char* path, mode_t mode) { return Recorded(Err(::mkdir(B(path).c_str(), mode)), 1, path, nullptr, B(path), true); }
int OpUnlink(const char* path) {
  const uint64_t ino = InoOf(B(path));
  return Recorded(Err(::unlink(B(path).c_str())), 2, path, nullptr, B(path), false, ino);
}
int OpRmdir(const char* path) {
  const uint64_t ino = InoOf(B(path));
  return Recorded(Err(::rmdir(B(path).c_str())), 2, path, nullptr, B(path), true, ino);
}
int OpSymlink(const char* target, const char* path) {
  return Recorded(Err(::symlink(target, B(path).c_str())), 1, path, nullptr, B(path), false);
}
int OpLink(const char* from, const char* to) {
  return Recorded(Err(::link(B(from).c_str(), B(to).c_str())), 1, to, nullptr, B(to), false);
}
int OpRename(const char* from, const char* to, unsigned int flags) {
  const bool dir = IsDir(B(from));
  return Recorded(Err(::renameat2(AT_FDCWD, B(from).c_str(), AT_FDCWD, B(to).c_str(), flags)), 5, from, to, B(to), dir);
}
int OpReadlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(B(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}
int OpChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != nullptr) return Recorded(Err(::fchmod(static_cast<int>(fi->fh), mode)), 4, path, nullptr, B(path), IsDir(B(path)));
  return Recorded(Err(::chmod(B(path).c_str(), mode)), 4, path, nullptr, B(path), IsDir(B(path)));
}
int OpChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != nullptr) return Recorded(Err(::fchown(static_cast<int>(fi->fh), uid, gid)), 4, path, nullptr, B(path), IsDir(B(path)));
  return Recorded(Err(::lchown(B(path).c_str(), uid, gid)), 4, path, nullptr, B(path), IsDir(B(path)));
}
int OpTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != nullptr) return Recorded(Err(::ftruncate(static_cast<int>(fi->fh), size)), 3, path, nullptr, B(path), false);
  return Recorded(Err(::truncate(B(path).c_str(), size)), 3, path, nullptr, B(path), false);
}
int OpUtimens(const char* path, const struct timespec ts[2], struct fuse_file_info* fi) {
  if (fi != nullptr) return Err(::futimens(static_cast<int>(fi->fh), ts));
  return Err(::utimensat(AT_FDCWD, B(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}
int OpOpen(const char* path, struct fuse_file_info* fi) {
  const int fd = ::open(B(path).c_str(), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  if (fi->flags & O_TRUNC) trelmvol::RecordEvent(3, path, nullptr, B(path), false);
  return 0;
}
int OpCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = ::open(B(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  trelmvol::RecordEvent(1, path, nullptr, B(path), false);
  return 0;
}
int OpRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  // A stub's data comes in through the kernel module stand-in first.
  if (path != nullptr) {
    if (int rc = kmodhook::BeforeRead(B(path), g_mount + path, static_cast<uint64_t>(off), size)) return rc;
  }
  return static_cast<int>(Err(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, off))));
}
int OpWrite(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  const int rc = static_cast<int>(Err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off))));
  if (rc > 0) trelmvol::RecordWrite(fi->fh, path, B(path));
  return rc;
}
int OpRelease(const char*, struct fuse_file_info* fi) {
  trelmvol::ForgetHandle(fi->fh);
  ::close(static_cast<int>(fi->fh));
  return 0;
}
int OpFsync(const char*, int datasync, struct fuse_file_info* fi) {
  return Err(datasync ? ::fdatasync(static_cast<int>(fi->fh)) : ::fsync(static_cast<int>(fi->fh)));
}
int OpFlush(const char*, struct fuse_file_info*) { return 0; }
int OpStatfs(const char*, struct statvfs* st) { return Err(::statvfs(g_backing.c_str(), st)); }

int OpGetXattr(const char* path, const char* name, char* buf, size_t size) {
  const std::string p = B(path);
  const std::string_view n(name);
  if (n == kWirro) {
    if (HasX(p, kNoRecord)) return -ENODATA;
    std::string v;
    if (ReadX(p, kPresent, &v)) return Answer(v, buf, size);
    trelmvol::FileFacts f;
    if (int rc = Facts(p, &f)) return rc;
    std::string stored;
    if (!ReadX(p, (kPrefix + std::string(kWirro)).c_str(), &stored)) stored = trelmvol::DefaultStored(f);
    return Answer(trelmvol::Present(stored, f), buf, size);
  }
  if (n == kPresentHook || n == kLastWriteHook) {
    std::string v;
    if (!ReadX(p, n == kPresentHook ? kPresent : kLastWrite, &v)) return -ENODATA;
    return Answer(v, buf, size);
  }
  std::string v;
  if (ReadX(p, Key(p, n).c_str(), &v)) return Answer(v, buf, size);
  if (errno != ENODATA) return -errno;
  if (n == kMeta) {
    trelmvol::FileFacts f;
    if (int rc = Facts(p, &f)) return rc;
    return Answer(trelmvol::Metadata(f), buf, size);
  }
  return -ENODATA;
}

int OpSetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  const std::string p = B(path);
  const std::string_view n(name);
  if (n == kWirro) {
    const bool has = !HasX(p, kNoRecord);
    if (has && (flags & XATTR_CREATE)) return -EEXIST;
    if (!has && (flags & XATTR_REPLACE)) return -ENODATA;
    trelmvol::FileFacts f;
    if (int rc = Facts(p, &f)) return rc;
    const std::string key = kPrefix + std::string(kWirro);
    std::string stored;
    if (!has || !ReadX(p, key.c_str(), &stored)) stored = trelmvol::DefaultStored(f);
    if (!trelmvol::Merge(stored, std::string_view(value, size))) return -EINVAL;
    if (::lsetxattr(p.c_str(), key.c_str(), stored.data(), stored.size(), 0) != 0) return -errno;
    ::lremovexattr(p.c_str(), kNoRecord);
    ::lremovexattr(p.c_str(), kPresent);
    return Err(::lsetxattr(p.c_str(), kLastWrite, value, size, 0));
  }
  if (n == kPresentHook) return Err(::lsetxattr(p.c_str(), kPresent, value, size, 0));
  return Err(::lsetxattr(p.c_str(), Key(p, n).c_str(), value, size, flags));
}

int OpRemoveXattr(const char* path, const char* name) {
  const std::string p = B(path);
  const std::string_view n(name);
  if (n == kWirro) {
    if (HasX(p, kNoRecord)) return -ENODATA;
    ::lremovexattr(p.c_str(), (kPrefix + std::string(kWirro)).c_str());
    ::lremovexattr(p.c_str(), kPresent);
    const char one = '1';
    return Err(::lsetxattr(p.c_str(), kNoRecord, &one, 1, 0));
  }
  if (n == kPresentHook) return Err(::lremovexattr(p.c_str(), kPresent));
  return Err(::lremovexattr(p.c_str(), Key(p, n).c_str()));
}

int OpListXattr(const char* path, char* buf, size_t size) {
  const std::string p = B(path);
  ssize_t n = ::llistxattr(p.c_str(), nullptr, 0);
  if (n < 0) return -errno;
  std::string raw(static_cast<size_t>(n), '\0');
  n = ::llistxattr(p.c_str(), raw.data(), raw.size());
  if (n < 0) return -errno;
  raw.resize(static_cast<size_t>(n));
  std::string out;
  bool wirro = !HasX(p, kNoRecord), meta = true;
  if (wirro) out.append(kWirro).push_back('\0');
  const std::string prefix = IsLink(p) ? kLinkPrefix : kPrefix;
  const size_t plen = prefix.size();
  for (size_t i = 0; i < raw.size();) {
    const std::string_view e(raw.data() + i);
    i += e.size() + 1;
    if (e.substr(0, plen) != prefix) continue;
    const std::string_view name = e.substr(plen);
    if (name == kWirro) continue;
    if (name == kMeta) meta = false;
    out.append(name).push_back('\0');
  }
  if (meta) out.append(kMeta).push_back('\0');
  return Answer(out, buf, size);
}

void* OpInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->attr_timeout = g_cache_seconds;
  cfg->entry_timeout = g_cache_seconds;
  cfg->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mountpoint, events;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--debug") {
      debug = true;
    } else if (a == "--events" && i + 1 < argc) {
      events = argv[++i];
    } else if (!a.empty() && a[0] != '-' && g_backing.empty()) {
      g_backing = a;
    } else if (!a.empty() && a[0] != '-' && mountpoint.empty()) {
      mountpoint = a;
    } else {
      g_backing.clear();
      break;
    }
  }
  if (g_backing.empty() || mountpoint.empty()) {
    std::fprintf(stderr, "usage: trelmvol BACKING MOUNTPOINT [--events FILE] [--debug]\n");
    return 2;
  }
  if (const char* c = std::getenv("TRELMVOL_CACHE_SECONDS"); c != nullptr && *c != '\0') {
    char* end = nullptr;
    g_cache_seconds = std::strtod(c, &end);
    if (*end != '\0' || !(g_cache_seconds >= 0 && g_cache_seconds <= 3600)) {
      std::fprintf(stderr, "trelmvol: TRELMVOL_CACHE_SECONDS must be seconds from 0 to 3600, not \"%s\"\n", c);
      return 2;
    }
  }
  if (!events.empty() && !trelmvol::OpenEventJournal(events)) {
    std::fprintf(stderr, "trelmvol: cannot open event journal %s\n", events.c_str());
    return 2;
  }
  while (g_backing.size() > 1 && g_backing.back() == '/') g_backing.pop_back();
  g_mount = mountpoint;

  struct fuse_operations ops {};
  ops.init = OpInit;
  ops.getattr = OpGetAttr;
  ops.readdir = OpReadDir;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.link = OpLink;
  ops.rename = OpRename;
  ops.readlink = OpReadlink;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.truncate = OpTruncate;
  ops.utimens = OpUtimens;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.flush = OpFlush;
  ops.statfs = OpStatfs;
  ops.getxattr = OpGetXattr;
  ops.setxattr = OpSetXattr;
  ops.removexattr = OpRemoveXattr;
  ops.listxattr = OpListXattr;

  std::vector<std::string> args = {"trelmvol", "-f", "-o", "fsname=trelmvol,subtype=trelmvol,allow_other,default_permissions,max_threads=64",
                                   mountpoint};
  if (debug) args.push_back("-d");
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  return fuse_main(static_cast<int>(cargv.size()), cargv.data(), &ops, nullptr);
}
