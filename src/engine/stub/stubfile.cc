// Stub creation, its folders, and the deletion of the primary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "engine/core/state.h"
#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "engine/stub/stub_internal.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/fileattribs.h"
#include "storage/vfs/vfs.h"

namespace engine {

using stubpath::Below;
using stubpath::Clean;
using stubpath::Fd;
using stubpath::FdPath;

namespace {

std::mutex g_unlink_mu;  // guards g_unlink
// Empty unless SetPrimaryUnlinkForTest filled it, in which case UnlinkPrimary calls it in place of
// the system call.
std::function<int(const char*)> g_unlink;

// Whichever call runs reports failure by a nonzero result with the reason in errno, which
// DeletePrimary reads straight afterwards; a replacement has to set errno as unlink does.
int UnlinkPrimary(const char* path) {
  {
    // The lock is held while the replacement runs, so a replacement must not call
    // SetPrimaryUnlinkForTest: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_unlink_mu);
    if (g_unlink) return g_unlink(path);
  }
  return ::unlink(path);
}

errs::error SysErr(int err) { return platform::Errno(err); }

// Inode numbers repeat across file systems, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// The nanoseconds count too, so two changes within one second can still be told apart.
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Opens the primary file for its attributes without following a link in its
// place and checks that it is still the file of `st`.
std::pair<Fd, errs::error> OpenPrimary(const std::string& path, const struct stat& st) {
  // O_NONBLOCK keeps the open from hanging when a FIFO has taken the name; the S_ISREG check below
  // then refuses it.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_NOATIME keeps the reads of the migration from changing the access time that the stub is to
  // take over. Linux allows it only to the owner or a privileged process and answers EPERM
  // otherwise, hence the second open without it.
  int fd = ::open(path.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags);
  if (fd < 0) return {Fd(), SysErr(errno)};
  Fd f(fd);
  struct stat now;
  // The check uses the descriptor, not the path, so what was checked is what later steps read,
  // even if the name is given to another file meanwhile.
  if (::fstat(f.get(), &now) != 0) return {Fd(), SysErr(errno)};
  if (!S_ISREG(now.st_mode) || !SameFile(now, st)) {
    return {Fd(), errs::New(gofmt::Sprintf("%s is no longer the file that was examined", path))};
  }
  return {std::move(f), errs::error{}};
}

// Walks from the secondary root to the folder `relDir` below it without
// following links, making missing folders when `create` is set. Each new
// folder gets the mode and owner of its counterpart below `primaryMount`
// (0777 less the umask when that cannot be read). On success `chain` holds
// the root and every level in order; `dirty` the folders whose entries
// changed (the parents of new folders).
errs::error WalkDirs(const std::string& primaryMount, const std::string& root, const std::string& relDir,
                     bool create, std::vector<Fd>& chain, std::vector<int>& dirty) {
  // A link at the root itself is followed here; only the levels below it are opened with
  // O_NOFOLLOW.
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return SysErr(errno);
  chain.emplace_back(rfd);
  std::string sofar;
  size_t i = 0;
  while (i < relDir.size()) {
    // Takes one name per turn. For "a/b" the first turn gives name "a" and sofar "a" with i = 2,
    // the second gives name "b" and sofar "a/b" with i = 4, past the end. An empty relDir runs no
    // turn and leaves just the root in chain.
    size_t j = relDir.find('/', i);
    if (j == std::string::npos) j = relDir.size();
    const std::string name = relDir.substr(i, j - i);
    i = j + 1;
    sofar += sofar.empty() ? name : "/" + name;
    const int parent = chain.back().get();
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      struct stat pst;
      // The paths are joined without a separator, so primaryMount has to end in a slash. lstat
      // makes a link in the counterpart's place count as unknown, so its target's mode and owner
      // are not taken.
      const bool known = ::lstat((primaryMount + sofar).c_str(), &pst) == 0 && S_ISDIR(pst.st_mode);
      const mode_t mode = known ? (pst.st_mode & 07777) : 0777;
      if (::mkdirat(parent, name.c_str(), mode) == 0) {
        // A new folder belongs to the calling process, so the owner is set separately. A failure
        // is logged and the walk goes on.
        if (known && ::fchownat(parent, name.c_str(), pst.st_uid, pst.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
          qlog::Debugf("Could not give folder %s the owner of its primary counterpart, error = %v",
                       root + "/" + sofar, SysErr(errno));
        }
        // Only the number is stored; the descriptor belongs to chain and has to stay open until
        // the folder has been synced.
        dirty.push_back(parent);
      } else if (errno != EEXIST) {
        return SysErr(errno);
      }
      // Reached after EEXIST too, when someone else made the name between the two calls. Opening
      // it under the same flags decides whether it is a real folder, whoever made it.
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // Kept in a variable because building the message could change errno.
      const int err = errno;
      // A link can show up as either error when O_DIRECTORY and O_NOFOLLOW are combined.
      if (err == ELOOP || err == ENOTDIR) {
        return errs::New(gofmt::Sprintf("%s is not a folder of the volume (a link or a file)", root + "/" + sofar));
      }
      return SysErr(err);
    }
    chain.emplace_back(fd);
  }
  return {};
}

// Copies "yolvar.metadata2" of each primary folder onto its counterpart,
// from the deepest level up to (not including) the root.
errs::error CopyDirRecords(const std::string& primaryMount, const std::string& root, const std::string& relDir,
                           const std::vector<Fd>& chain) {
  std::string rel = relDir;
  // chain[0] is the root, so level n matches a path of n names. With relDir "a/b", level 2 handles
  // "a/b" and level 1 handles "a"; the loop ends before the unsigned counter could pass below
  // zero. A walk that opened only the root copies nothing.
  for (size_t level = chain.size() - 1; level >= 1; --level) {
    const std::string dest = root + "/" + rel;
    const std::string source = primaryMount + rel;
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    errs::error err = src.ok() ? shared::CopyXattrFd(src.get(), chain[level].get(), kMetadata2Attr)
                               : SysErr(errno);
    if (err) {
      qlog::Errorf("Could not copy %s of folder %s onto %s, error = %v", kMetadata2Attr, source, dest, err);
      return err;
    }
    rel = stubpath::SplitLast(rel).first;
  }
  return {};
}

// Stops at the first failure, leaving the later folders unsynced. The numbers are borrowed, so
// their owners must still be open.
errs::error SyncAll(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (::fsync(fd) != 0) return SysErr(errno);
  }
  return {};
}

// The folders of `target` below `root`: made, and unless `skip` given the
// metadata records of their primary counterparts. `relOut` is the target
// relative to the root.
errs::error MakeStubDirs(const std::string& primaryMount, const std::string& secondaryRoot,
                         const std::string& target, bool skip, std::vector<Fd>& chain, std::vector<int>& dirty,
                         std::string& relOut) {
  std::string root = secondaryRoot;
  // One trailing slash is dropped before the comparison. With root "/vol2/" and target
  // "/vol2/a/f", relOut becomes "a/f" and the folder to walk is "a".
  if (!root.empty() && root.back() == '/') root.pop_back();
  auto rel = Below(root, target);
  if (!rel) {
    errs::error err = errs::New(gofmt::Sprintf("%s is not below %s", target, root));
    qlog::Errorf("Could not find relative path of %s, aborting move stub file with error %v", target, err);
    return err;
  }
  relOut = *rel;
  root = Clean(root);
  const std::string relDir = stubpath::SplitLast(*rel).first;
  // The walk comes first because CopyDirRecords writes through the descriptors it leaves in chain.
  // If copying then fails, the folders already made stay.
  if (auto err = WalkDirs(primaryMount, root, relDir, true, chain, dirty); err) return err;
  if (skip) return {};
  return CopyDirRecords(primaryMount, root, relDir, chain);
}

}  // namespace

namespace stubinternal {

// Destruction does not remove the stub: a caller that gives up has to call RemoveStub while the
// handle still exists.
StubHandle::~StubHandle() = default;

// Compares the open stub with whatever its name leads to now and unlinks only on a match, so a
// file that someone else put under that name survives. Calling it with no stub or no folder open
// succeeds without doing anything.
bool StubHandle::RemoveStub() {
  if (!file.ok() || !parent.ok()) return true;
  struct stat mine, there;
  if (::fstat(file.get(), &mine) != 0) return false;
  // AT_SYMLINK_NOFOLLOW examines a link itself; a link that points at the stub is therefore not
  // mistaken for it.
  if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // Someone else already removed the name, which is the state wanted here.
    if (errno == ENOENT) return true;
    removeErr = SysErr(errno);
    return false;
  }
  if (!SameFile(mine, there)) {
    removeErr = errs::New("the name no longer leads to the stub this call made");
    return false;
  }
  // Working relative to the open folder keeps the removal in the folder where the stub was made,
  // even if folders above it are renamed meanwhile.
  if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
    removeErr = SysErr(errno);
    return false;
  }
  return true;
}

errs::error StubHandle::Sync() {
  // The stub goes to disk before the folder entries that lead to it. A caller that deletes the
  // primary does so only after this has succeeded, so that a crash does not lose both.
  if (::fsync(file.get()) != 0) return SysErr(errno);
  std::vector<int> fds;
  for (int fd : dirty) {
    if (std::find(fds.begin(), fds.end(), fd) == fds.end()) fds.push_back(fd);
  }
  // The stub's own folder is synced even when dirty does not list it.
  if (std::find(fds.begin(), fds.end(), parent.get()) == fds.end()) fds.push_back(parent.get());
  return SyncAll(fds);
}

// Fills `h` step by step. On failure after the exclusive create the stub is removed again, but
// folders made on the way stay. Success leaves everything unsynced, so the caller has to follow
// with Sync or FinishStub before it relies on the stub.
int CreateStub(const std::string& path, const std::string& primaryRoot, const std::string& secondaryRoot,
               const std::string& target, const struct stat& st, uint32_t attrWord, bool skip, StubHandle& h) {
  qlog::Debugf("Creating stub file for %s in %s to %s filename %s", path, primaryRoot, secondaryRoot, target);

  // 1. The primary file, by descriptor, and its times (as the caller that
  // holds it open last saw them).
  errs::error perr;
  // A descriptor supplied by the caller is used as it is; OpenPrimary's identity check runs only
  // when the file is opened here.
  if (!h.primary.ok()) std::tie(h.primary, perr) = OpenPrimary(path, st);
  shared::FileTimeStampsT ts;
  if (!perr && h.primarySeen) {
    // Taken from the caller's earlier status because reading the contents since then may have
    // moved the access time.
    ts.SetAccTime(h.primarySeen->st_atim);
    ts.SetModTime(h.primarySeen->st_mtim);
  } else if (!perr) {
    perr = shared::GetFileTimeStampsFd(h.primary.get(), &ts);
  }
  if (perr) {
    qlog::Errorf("Failed to get timestamps for file %s, error = %s. Aborting move stub file", path, perr);
    return -1;
  }

  // 2. Its volume, and the stub's folders.
  auto [mount, merr] = vfs::GetMountPathFromVolumeName(primaryRoot);
  // The folder counterparts are looked up below this mount, so a primary file outside it would
  // give the stub's folders the wrong modes and owners.
  if (!merr && !Below(mount, path)) {
    merr = errs::New(gofmt::Sprintf("%s is not below the primary volume's mount path %s", path, mount));
  }
  std::vector<Fd> chain;
  // h.name briefly holds the whole path relative to the secondary root; it is cut to the last name
  // just below.
  if (!merr) merr = MakeStubDirs(Clean(mount) + "/", secondaryRoot, target, skip, chain, h.dirty, h.name);
  if (merr) {
    qlog::Errorf("Could not create target directory for writing stub file %s, aborting move stub file. Error = %s",
                 path, merr);
    return -1;
  }
  h.name = stubpath::SplitLast(h.name).second;
  // The last level of the walk is the stub's folder. For a target directly below the root that is
  // the root itself, and keep ends up empty.
  h.parent = std::move(chain.back());
  chain.pop_back();
  h.keep = std::move(chain);  // the dirty folders stay open until synced

  // 3. The target must not exist: the exclusive create refuses any entry of
  // that name (a link, dangling or not, included) and touches nothing then.
  const int tfd = ::openat(h.parent.get(), h.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tfd < 0) {
    const int err = errno;
    if (err == EEXIST) {
      qlog::Errorf(
          "Can not create stub file %s in secondary volume, file with same name exists. Aborting move file.", target);
      h.targetExisted = true;
    } else {
      qlog::Errorf("Error creating stub-file %s, aborting move file.Error = %s", target, SysErr(err));
    }
    return -1;
  }
  h.file = Fd(tfd);
  // The new entry changed this folder, so Sync has to cover it as well as the parents of new
  // folders.
  h.dirty.push_back(h.parent.get());

  // Clears h.file whether or not the removal worked, so a later RemoveStub on this handle does
  // nothing. The log line comes first because it needs removeErr.
  auto fail = [&]() {
    if (!h.RemoveStub()) {
      qlog::Errorf("Could not remove secondary file %s with error %v. ", target, h.removeErr);
    }
    h.file = Fd();
    return -1;
  };

  // 4. Its length (sparse), then the primary file's owner and mode.
  if (::ftruncate(tfd, st.st_size) != 0) {
    qlog::Errorf("Error making sparse file %s with size: %d, aborting move stub file. Error = %s", target,
                 static_cast<int64_t>(st.st_size), SysErr(errno));
    return fail();
  }
  // The owner has to come before the mode, because changing the owner can clear the set-user-ID
  // and set-group-ID bits that fchmod restores.
  if (::fchown(tfd, st.st_uid, st.st_gid) != 0 || ::fchmod(tfd, st.st_mode & 07777) != 0) {
    qlog::Errorf("Could not give stub file %s the owner and mode of %s, aborting move stub file. Error = %s", target,
                 path, SysErr(errno));
    return fail();
  }

  // 5. Attributes (the signature among them) and the metadata record.
  if (!skip) {
    std::vector<std::string> copied;
    // `copied` receives the names that were copied, which the next step uses to avoid a second
    // copy of the metadata record.
    if (auto err = shared::CopyAllAttributesFd(h.primary.get(), tfd, path, copied); err) {
      qlog::Errorf("Could not copy attributes for file %s, error = %s, aborting move stub file", path, err);
      return fail();
    }
    // The metadata record is copied on its own only when the list did not
    // name it (the copy of all has just copied it otherwise).
    const bool metadataCopied = std::find(copied.begin(), copied.end(), kMetadata2Attr) != copied.end();
    // A failure of this separate copy is logged and creation goes on, unlike a failure of the copy
    // of all attributes.
    if (auto err = metadataCopied ? errs::error{} : shared::CopyXattrFd(h.primary.get(), tfd, kMetadata2Attr); err) {
      qlog::LogFields{qlog::kUplAgent, qlog::kOpJobRun, err}.Errorf(
          "Could not copy yolvar.metadata2 attribute for file %s, error = %s\n", path, err);
    }
  }

  // 6. Times, then the attribute word.
  if (auto err = shared::SetFileTimeStampsFd(tfd, &ts); err) {
    qlog::Errorf("Could not set accesstime & modify time for file %s, error = %s, aborting move stub file", path, err);
    return fail();
  }
  if (h.foldWord) return 0;  // FinishStub writes the word with the migrated bit
  if (int rc = wirrostat::setStatXattr(FdPath(tfd).c_str(), attrWord); rc != 0) {
    qlog::Errorf("Could not restore file attributes for file %s to stub file %s, aborting move stub file. Error = %s",
                 path, target, rc);
    return fail();
  }
  return 0;
}

namespace {

// The stub's record as the separate steps leave it: the attribute word
// (setStatXattr), the migrated bit (SetMigrateBit), then the creation time
// (SetCreateTime, whose failure is only logged). Used when the one write
// fails; that write changed nothing, so each step starts from where it would
// have.
errs::error StatusInSteps(const std::string& path, const std::string& target, uint32_t attrWord,
                          const std::optional<uint64_t>& created, const std::string& self) {
  // The word has to come first: writing it after SetMigrateBit could overwrite the migrated bit.
  if (int rc = wirrostat::setStatXattr(self.c_str(), attrWord); rc != 0) {
    qlog::Errorf("Could not restore file attributes for file %s to stub file %s, aborting move stub file. Error = %s",
                 path, target, rc);
    return errs::New("the attribute word could not be written");
  }
  if (auto err = wirrostat::SetMigrateBit(self, true); err) {
    qlog::Errorf("Could not set migrate attribute for file %s, aborting move stub file . Error = %v", path, err);
    return err;
  }
  // The stub is kept without its creation time when this fails, so the result is dropped.
  if (created) (void)wirrostat::SetCreateTime(self, *created);
  return {};
}

}  // namespace

int FinishStub(const std::string& path, const std::string& target, uint32_t attrWord, StubHandle& h) {
  // The status calls take a path; one made from the descriptor keeps them on the open stub
  // whatever happens to its name.
  const std::string self = FdPath(h.file.get());
  errs::error err;
  if (h.foldWord) {
    // One read-change-write: all 32 low bits from the word (when it is known,
    // as setStatXattr takes them) with the migrated bit set, and the creation
    // time; the separate steps only when that write fails.
    wirrostat::StatusChange change;
    // A word of 0xFFFFFFFF means unknown: the mask then covers just the migrated bit and the other
    // bits keep their values. A word of 0x20 replaces all 32 low bits with 0x20 plus the migrated
    // bit.
    change.mask = attrWord == 0xFFFFFFFFu ? wirrostat::kMigrated : uint64_t{0xFFFFFFFFu};
    change.bits = (attrWord == 0xFFFFFFFFu ? 0 : attrWord) | wirrostat::kMigrated;
    change.created = h.created;
    // ChangeStatus returns an error value, so a true result means the write failed. err stays
    // empty when either way succeeds.
    if (wirrostat::ChangeStatus(self, change)) err = StatusInSteps(path, target, attrWord, h.created, self);
  } else if (err = wirrostat::SetMigrateBit(self, true); err) {
    qlog::Errorf("Could not set migrate attribute for file %s, aborting move stub file . Error = %v", path, err);
  }
  if (!err) {  // a failure above is logged where it happened
    // Sync runs after the last change to the record, so the migrated bit is on disk before the
    // caller can delete the primary.
    if (auto serr = h.Sync(); !serr) return 0;
    else qlog::Errorf("Could not sync stub file %s to disk, aborting move stub file. Error = %v", target, serr);
  }
  // Both failures, of the record and of the sync, end here, so a stub without a durable migrated
  // bit is not left behind on purpose.
  if (!h.RemoveStub()) qlog::Errorf("Could not remove secondary file %s with error %v. ", target, h.removeErr);
  return -1;
}

// Returns 0 only once the name is gone. Every failure path runs removeTarget, so with a removeStub
// the stub is withdrawn whenever the primary stays; otherwise both would exist. `primaryFd` stays
// the caller's and is not closed here.
int DeletePrimary(const std::string& path, const std::string& target, const struct stat& st,
                  const struct stat* lastSeen, uint32_t attrWord, int primaryFd,
                  const std::function<bool(errs::error&)>& removeStub) {
  // An empty removeStub makes this do nothing. Its failure is logged and does not alter the -1
  // that DeletePrimary returns.
  auto removeTarget = [&]() {
    errs::error err;
    if (removeStub && !removeStub(err)) qlog::Errorf("Could not remove secondary file %s with error %v. ", target, err);
  };

  // The file must still be the one examined, unchanged.
  struct stat now;
  errs::error changed;
  // Compared before the purge bit is set below, since that write changes the file's status time.
  // That time is compared only with lastSeen, so a change of owner, mode or attributes goes
  // unnoticed when lastSeen is null, while size and modification time are checked against `st` in
  // either case.
  if (::fstat(primaryFd, &now) != 0) {
    changed = SysErr(errno);
  } else if (!SameFile(now, st) || now.st_size != st.st_size || !SameTime(now.st_mtim, st.st_mtim)) {
    changed = errs::New("its size or modification time differs from when it was read");
  } else if (lastSeen != nullptr &&
             (now.st_size != lastSeen->st_size || !SameTime(now.st_mtim, lastSeen->st_mtim) ||
              !SameTime(now.st_ctim, lastSeen->st_ctim))) {
    changed = errs::New("it was changed after it was read");
  }
  if (changed) {
    if (removeStub) {
      qlog::Errorf("File %s changed while it was migrated, keeping it and removing stub %s: %v", path, target, changed);
    } else {
      qlog::Errorf("File %s changed since it was read, keeping it and its stub %s: %v", path, target, changed);
    }
    removeTarget();
    return -1;
  }

  const std::string self = FdPath(primaryFd);
  // A failure here does not stop the deletion.
  if (wirrostat::SetImmediatePurgeProperty(self.c_str(), attrWord) == -1) {
    qlog::Errorf("Failed to set immediate purge bit for file in primary volume - %s . Please purge the file manually.",
                 path);
  }
  // Deletes the name only while it still leads to the open file.
  auto remove = [&]() -> errs::error {
    struct stat named;
    // lstat, so that a link now standing at the path is compared as itself and refused, even if it
    // leads to the same file.
    if (::lstat(path.c_str(), &named) != 0) return SysErr(errno);
    if (!SameFile(named, now)) return errs::New("the path no longer leads to the file that was migrated");
    // Unlinking needs a name, which is why the identity is checked again just before each attempt
    // rather than once at the start.
    if (UnlinkPrimary(path.c_str()) != 0) return SysErr(errno);
    return {};
  };
  errs::error err = remove();
  if (!err) {
    qlog::Debugf("Deleted file %s from primary. ", path);
    return 0;
  }
  qlog::Errorf("Failed to delete file %s from primary. Error = %v", path, err);
  // Runs after any failure of the first attempt, on the assumption that the read-only attribute
  // may have blocked it. The second attempt repeats the identity check.
  if (int rc = wirrostat::RemoveReadOnlyProperty(self.c_str(), attrWord); rc != 0) {
    qlog::Errorf("Failed to prepare file %s for delete, error = %d", path, rc);
    removeTarget();
  } else if (err = remove(); !err) {
    qlog::Debugf("Deleted file %s from primary. ", path);
    return 0;
  } else {
    qlog::Errorf("Failed to delete file %s from primary. Error = %v", path, err);
    removeTarget();
  }
  // The primary stays, so the purge bit set above has to be taken back.
  if (auto rerr = wirrostat::ReSetImmediatePurgeProperty(self); rerr) {
    qlog::Errorf("Could not reset the immediate purge bit of file %s, please purge the file manually. Error = %v",
                 path, rerr);
  }
  return -1;
}

errs::error RemoveStubByPath(const std::string& secondaryRoot, const std::string& target, const struct stat& st) {
  std::string root = secondaryRoot;
  if (!root.empty() && root.back() == '/') root.pop_back();
  auto rel = Below(root, target);
  if (!rel) return errs::New(gofmt::Sprintf("%s is not below %s", target, root));
  auto [relDir, name] = stubpath::SplitLast(*rel);
  std::vector<Fd> chain;
  std::vector<int> dirty;
  // With create off the walk makes nothing and does not look at the primary mount, so an empty one
  // will do and dirty stays empty.
  if (auto err = WalkDirs("", Clean(root), relDir, false, chain, dirty); err) return err;
  struct stat there;
  if (::fstatat(chain.back().get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing stub counts as removed, so a repeated call succeeds. A missing folder on the way
    // is reported by WalkDirs as an error instead.
    return errno == ENOENT ? errs::error{} : SysErr(errno);
  }
  // No descriptor of the stub exists here, so type and size stand in for the identity check that
  // RemoveStub makes. A 700-byte file at the target of a 5,000-byte primary is left alone.
  if (!S_ISREG(there.st_mode) || there.st_size != st.st_size) {
    return errs::New(gofmt::Sprintf("%s is not the stub of a file of %d bytes; left in place", target,
                                    static_cast<int64_t>(st.st_size)));
  }
  if (::unlinkat(chain.back().get(), name.c_str(), 0) != 0) return SysErr(errno);
  return {};
}

}  // namespace stubinternal

using stubinternal::StubHandle;

void SetPrimaryUnlinkForTest(std::function<int(const char*)> unlink) {
  std::lock_guard<std::mutex> lock(g_unlink_mu);
  g_unlink = std::move(unlink);
}

// Makes the folders without a stub. primaryMount is joined directly to relative names, so it has
// to end in a slash.
errs::error CreateDirAndCopyRights(const std::string& primaryMount, const std::string& secondaryRoot,
                                   const std::string& target, bool skip) {
  qlog::Infof("CreateDirAndCopyRights : for file %s", target);
  std::vector<Fd> chain;
  std::vector<int> dirty;
  std::string rel;
  if (auto err = MakeStubDirs(primaryMount, secondaryRoot, target, skip, chain, dirty, rel); err) return err;
  // chain is still in scope, which keeps the folders numbered in dirty open for this sync.
  return SyncAll(dirty);
}

// Creates and syncs a stub without the migrated bit. foldWord is left false, so CreateStub writes
// the attribute word itself, and the primary file is not deleted.
int createStubFile(const std::string& path, const std::string& primaryRoot, const std::string& secondaryRoot,
                   const std::string& target, const struct stat& st, uint32_t attrWord, bool skip) {
  StubHandle h;
  if (stubinternal::CreateStub(path, primaryRoot, secondaryRoot, target, st, attrWord, skip, h) != 0) return -1;
  if (auto err = h.Sync(); err) {
    qlog::Errorf("Could not sync stub file %s to disk, aborting move stub file. Error = %v", target, err);
    if (!h.RemoveStub()) qlog::Errorf("Could not remove secondary file %s with error %v. ", target, h.removeErr);
    return -1;
  }
  return 0;
}

namespace {

// Steps shared by the whole call and its creating half: stub, migrated bit,
// sync. On 0 `h` holds the open stub and primary file.
int CreateHalf(bool creationOnly, const std::string& path, const std::string& primaryRoot,
               const std::string& secondaryRoot, const std::string& target, const struct stat& st,
               const AdditionalInfo& info, uint32_t attrWord, const uint64_t* created, StubHandle& h,
               int primaryFd = -1, const struct stat* lastSeen = nullptr) {
  if (creationOnly) {
    qlog::Infof("ManageStubFileCreationOnly: %s %s %s %s %s %s %s", path, primaryRoot, secondaryRoot, target,
                info.ShadowVolume, info.Primary, info.ShadowVolume);
  } else {
    qlog::Infof("Moving stub %s %s %s %s %s %s %s", path, primaryRoot, secondaryRoot, target, info.ShadowVolume,
                info.Primary, info.ShadowVolume);
  }
  // Attributes and metadata records are left out only when both hold: two-pass migration is on and
  // a shadow volume is named.
  const bool skip = Flags().two_pass_migration && !info.ShadowVolume.empty();
  // Has to be set before CreateStub, which otherwise writes the attribute word on its own.
  h.foldWord = true;
  if (created) h.created = *created;
  if (primaryFd >= 0) {
    // The caller's descriptor of the file of `st`; opened again only when it
    // cannot be duplicated.
    const int fd = ::fcntl(primaryFd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      h.primary = Fd(fd);
      // Set only together with the duplicate. If duplication fails, CreateStub opens the path,
      // checks it against `st` and reads the times afresh.
      if (lastSeen) h.primarySeen = *lastSeen;
    }
  }
  if (stubinternal::CreateStub(path, primaryRoot, secondaryRoot, target, st, attrWord, skip, h) != 0) {
    qlog::Errorf("Could not create stub file %s, aborting move stub file %s. ", path, target);
    return -1;
  }
  return stubinternal::FinishStub(path, target, attrWord, h);
}

}  // namespace

// The primary is deleted only after CreateHalf has synced the finished stub. A nonzero result
// after that point still leaves the primary in place.
int ManageStubFileCreation(const std::string& path, const std::string& primaryRoot,
                           const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                           const AdditionalInfo& info, uint32_t attrWord, const struct stat* lastSeen,
                           const uint64_t* created, int primaryFd) {
  StubHandle h;
  if (CreateHalf(false, path, primaryRoot, secondaryRoot, target, st, info, attrWord, created, h, primaryFd,
                 lastSeen) != 0) {
    return -1;
  }
  // With a shadow volume named, the primary is kept and the call ends with the stub made.
  if (!info.ShadowVolume.empty()) return 0;
  // The stub is still open in `h`, so its removal can compare identity rather than size. `h` has
  // to outlive this call, because both the descriptor and the callback use it.
  return stubinternal::DeletePrimary(path, target, st, lastSeen, attrWord, h.primary.get(), [&](errs::error& err) {
    const bool ok = h.RemoveStub();
    err = h.removeErr;
    return ok;
  });
}

// Leaves the primary in place, and passes no descriptor or creation time, so CreateStub opens the
// path itself.
int ManageStubFileCreationOnly(const std::string& path, const std::string& primaryRoot,
                               const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                               const AdditionalInfo& info, uint32_t attrWord) {
  StubHandle h;
  return CreateHalf(true, path, primaryRoot, secondaryRoot, target, st, info, attrWord, nullptr, h);
}

int ManageStubFileDeletionOnly(const std::string& path, const std::string& primaryRoot,
                               const std::string& secondaryRoot, const std::string& target, const struct stat& st,
                               const AdditionalInfo& info, uint32_t attrWord, const struct stat* lastSeen,
                               bool keepStub) {
  qlog::Infof("ManageStubFileDeletionOnly: %s %s %s %s %s %s %s", path, primaryRoot, secondaryRoot, target,
              info.ShadowVolume, info.Primary, info.ShadowVolume);
  // Mirrors ManageStubFileCreation: with a shadow volume nothing is deleted and the call succeeds.
  if (!info.ShadowVolume.empty()) return 0;
  // A file that can't be opened or is no longer the one of `st` ends the call here with its stub
  // untouched, even when keepStub is false.
  auto [pfd, perr] = OpenPrimary(path, st);
  if (perr) {
    qlog::Errorf("Failed to delete file %s from primary. Error = %v", path, perr);
    return -1;
  }
  if (keepStub) return stubinternal::DeletePrimary(path, target, st, lastSeen, attrWord, pfd.get(), nullptr);
  // The stub was made by an earlier call, so it has to be found by path and judged by its size.
  return stubinternal::DeletePrimary(path, target, st, lastSeen, attrWord, pfd.get(), [&](errs::error& err) {
    err = stubinternal::RemoveStubByPath(secondaryRoot, target, st);
    return !err;
  });
}

errs::error RemoveStubFile(const std::string& secondaryRoot, const std::string& target, const struct stat& st) {
  return stubinternal::RemoveStubByPath(secondaryRoot, target, st);
}

}  // namespace engine
