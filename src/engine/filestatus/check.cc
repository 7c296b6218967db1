// The check of one file: locate, claim, hash, compare; for an unchanged file
// the signature from the server's list and the stub.
#include "engine/filestatus/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "engine/core/state.h"
#include "engine/migrate/migrate.h"
#include "engine/stub/stub.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

std::mutex g_hooks_mu;
FileStatusHooks g_hooks;  // GUARDED_BY(g_hooks_mu)

// Returns a copy, so a hook runs without the mutex held and may itself replace the hooks without a
// deadlock.
FileStatusHooks Hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
// An inode number is unique only within its device, so both must match.
bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
// Size and modification time stand in for the content. The change time is left out because writing
// an extended attribute moves it without touching the data.
bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

}  // namespace

void SetFileStatusHooksForTest(FileStatusHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

namespace filestatus_detail {

// Logs the message and packs it into a failed outcome; `modified` is handed through for the caller
// to interpret. The lock is not touched, so Run releases first where it holds one.
FileStatusOutcome FileCheck::Fail(std::string message, bool modified) {
  qlog::Error(message);
  return {FileStatusVerdict::kFailed, std::move(message), modified};
}

// The reason goes to the log only; the outcome carries an empty message.
FileStatusOutcome FileCheck::Modified(const std::string& why) {
  qlog::Infof("File %s is modified, it stays on the primary volume: %s", path_, why);
  return {FileStatusVerdict::kModified, "", true};
}

FileStatusOutcome FileCheck::Unchanged() { return {FileStatusVerdict::kUnchanged, "", false}; }

// Opens path_ and records the state that later checks compare against: base_, the timestamps and
// the creation time. Returns an empty string on success and the error text otherwise. mount_ and
// path_ must be set before.
std::string FileCheck::Open() {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the regular-file test below can reject it.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path_.c_str(), flags | O_NOATIME);
  // Linux allows O_NOATIME only to the file's owner or a privileged process and answers EPERM
  // otherwise; the second try then accepts that reading may move the access time.
  if (fd < 0 && errno == EPERM) fd = ::open(path_.c_str(), flags);
  errs::error err;
  if (fd < 0) {
    err = platform::Errno(errno);
  } else {
    // Ownership passes to fd_ before the tests, so Release closes the descriptor if one of them
    // fails.
    fd_ = stubpath::Fd(fd);
    struct stat root {};
    if (::fstat(fd, &base_) != 0) {
      err = platform::Errno(errno);
    } else if (!S_ISREG(base_.st_mode)) {
      err = errs::New(gofmt::Sprintf("%s is not a regular file", path_));
    } else if (::stat(mount_.c_str(), &root) != 0 || root.st_dev != base_.st_dev) {
      // The device numbers are compared, so a path that leads onto another mounted file system is
      // refused.
      err = errs::New(gofmt::Sprintf("%s is not on the volume mounted at %s", path_, mount_));
    } else {
      err = shared::GetFileTimeStampsFd(fd, &times_);
    }
  }
  if (err) return gofmt::Sprintf("Failed to open file. Error = %v", err);
  haveCreated_ = !wirrostat::GetCreateTime(stubpath::FdPath(fd_.get()), created_);
  return "";
}

// Appends one numbered MD5 per chunk to `local`. On a read error it returns false with `readErr`
// set, and `local` keeps the chunks finished so far.
bool FileCheck::Hash(std::vector<ChunkInfoArr>& local, errs::error& readErr) {
  const int64_t chunkSize = Flags().chunksize * 1024;
  const int64_t size = base_.st_size;
  // A file smaller than a chunk gets a buffer of its own size. An empty file gets an empty buffer,
  // skips the loop and leaves `local` empty.
  std::vector<char> buf(static_cast<size_t>(std::min(chunkSize, size)));
  int64_t number = 1;
  // Example: with a chunksize flag of 4096 a chunk is 4194304 bytes, so a 10 MiB file yields
  // chunks 1, 2 and 3 at 0, 4 and 8 MiB, the last one 2 MiB long.
  for (int64_t offset = 0; offset < size; offset += chunkSize, ++number) {
    const int64_t want = std::min(chunkSize, size - offset);
    int64_t got = 0;
    while (got < want) {  // short only at the end of the file
      const ssize_t n = ::pread(fd_.get(), buf.data() + got, static_cast<size_t>(want - got), offset + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = platform::Errno(errno);
        qlog::Errorf("Failed to read file. Error = %v", readErr);
        return false;
      }
      if (n == 0) break;
      got += n;
    }
    // Only the bytes actually read are hashed. If the file shrank meanwhile, the hash covers a
    // short chunk, and Run's ChangedSinceBase call notices the new size.
    local.push_back({"", number, MD5Base64(buf.data(), static_cast<size_t>(got))});
  }
  return true;
}

// Returns nil while the open file still matches base_ and path_ still names it. The change time is
// compared as well, which exposes a write whose modification time was set back afterwards. A
// failing fstat or lstat counts as a change.
errs::error FileCheck::ChangedSinceBase() const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return platform::Errno(errno);
  if (!SameInode(now, base_) || !SameContent(now, base_) || !SameTime(now.st_ctim, base_.st_ctim)) {
    return errs::New(gofmt::Sprintf("%s was changed while it was checked", path_));
  }
  struct stat named {};
  // The descriptor keeps pointing at the old inode when another file is renamed over the path, so
  // the name has to be looked up separately.
  if (::lstat(path_.c_str(), &named) != 0 || !SameInode(named, base_)) {
    return errs::New(gofmt::Sprintf("%s was replaced while it was checked", path_));
  }
  return {};
}

// Puts back the times recorded by Open. Setting times moves the change time, so a later
// ChangedSinceBase would report a change; Run therefore calls this only just before it releases
// the file.
void FileCheck::RestoreTimes() {
  if (ChangedSinceBase()) return;  // another writer's times stay as it left them
  if (auto err = shared::SetFileTimeStampsFd(fd_.get(), &times_); err) {
    qlog::Errorf("Could not restore the times of file %s, error = %v", path_, err);
  }
  if (haveCreated_) {
    if (auto err = wirrostat::SetCreateTime(stubpath::FdPath(fd_.get()), created_); err) {
      qlog::Errorf("Could not restore the creation time of file %s, error = %v", path_, err);
    }
  }
}

// Builds the stub signature from the server's chunk list and stores it as an extended attribute on
// the open file. All identities are checked before the first write, so a bad id leaves the file
// untouched. An empty string means success.
std::string FileCheck::WriteSignature() {
  const std::vector<ChunkInfoArr> ordered = SortedByOffset(req_.ChunkInfos);
  auto [ids, ierr] = getChunkIds(ordered);
  if (!ierr && std::any_of(ids.begin(), ids.end(), [](const objstore::UUID& u) { return u.IsZero(); })) {
    ierr = errs::New("a chunk identity is the zero UUID");
  }
  if (ierr) return gofmt::Sprintf("Error getting the chunk ids for file %s. Error = %v", path_, ierr);
  // Ids beyond the limit are dropped, while the FileSize below still gives the whole file's size.
  if (ids.size() > kSigMaxChunkIds) ids.resize(kSigMaxChunkIds);

  auto [fileId, ferr] = objstore::ParseUUID(req_.FileId);
  if (!ferr && fileId.IsZero()) ferr = errs::New("the file identity is the zero UUID");
  if (ferr) return gofmt::Sprintf("Error converting file id information. Error = %v", ferr);

  // Goes through the descriptor rather than path_, so the calls below stay with the file that was
  // hashed even if the name is replaced.
  const std::string self = stubpath::FdPath(fd_.get());
  auto [merr, modTime, modifier] = GetModifierIdAndTime(self);
  if (merr) return gofmt::Sprintf("Failed to get modifier id and modified time for file %s, err = %s\n", path_, merr);

  StubSignature sig;
  sig.FileID = fileId;
  sig.ModTime = modTime;
  sig.Modifier = modifier;
  sig.Blob.ChunkSize = static_cast<uint64_t>(Flags().chunksize * 1024);
  sig.Blob.FileSize = static_cast<uint64_t>(base_.st_size);
  sig.Blob.FileID = fileId;
  sig.Blob.Version = 1;
  sig.ChunkIDs = std::move(ids);
  auto [value, eerr] = EncodeStubSignature(sig);
  if (eerr) {
    return gofmt::Sprintf("binary.Write failed while writing list of chunk ids while uploading file %s, err: %v",
                          path_, eerr);
  }

  // Read before the read-only property may be removed below, so attr_ keeps the earlier value for
  // the stub calls that receive it later.
  attr_ = wirrostat::GetExtendedAttributeValue(self.c_str());
  // Flags 0 creates the attribute or replaces an existing one, so a repeated check of the same
  // file does not fail here.
  auto set = [&]() -> errs::error {
    if (::fsetxattr(fd_.get(), kCbvsigAttr, value.data(), value.size(), 0) != 0) return platform::Errno(errno);
    return {};
  };
  if (errs::error serr = set()) {
    // Any failure of the first write, whatever its errno, leads to one attempt at removing the
    // read-only property and one more write.
    if (int rc = wirrostat::RemoveReadOnlyProperty(self.c_str(), attr_); rc != 0) {
      return gofmt::Sprintf("Failed to prepare file %s for migration, err: %v", path_, rc);
    }
    if (errs::error again = set()) {
      return gofmt::Sprintf("setxattr for \".cbvsig\" failed for file %s, err: %v", path_, again);
    }
  }
  return "";
}

// Runs the whole check in order: locate, lock, open, hash, compare, sign, create the stub. Once
// locked_ is set, each early exit gives the file back. The sync form finishes everything here,
// whereas a successful queued check returns with the file still locked and its stub in place, and
// needs Finish.
FileStatusOutcome FileCheck::Run() {
  const bool queued = form_ == Form::kQueued;
  const std::string& vol = req_.VolumeName;

  // The volume and the file's place on it.
  if (getVolumeStatus(vol) == kVolumeOffline) {
    std::string msg = gofmt::Sprintf("Volume offline: %s", vol);
    qlog::Errorf("Error doing move on modify %v", msg);
    return {FileStatusVerdict::kOffline, std::move(msg), false};
  }
  auto [mount, merr] = vfs::GetMountPathFromVolumeName(vol);
  if (merr) {
    qlog::Errorf("Error doing move on modify %v", merr);
    return {FileStatusVerdict::kNoMount, gofmt::Sprintf("Incorrect job data, %s", merr), false};
  }
  mount_ = mount;
  auto [path, perr] = RequestFilePath(mount_, req_.FilePath, req_.Name);
  if (perr) {
    qlog::Errorf("Error doing move on modify %v", perr);
    return {FileStatusVerdict::kBadRequest, gofmt::Sprintf("Incorrect job data, %s", perr), false};
  }
  path_ = path;
  // st_ is taken before the lock because its device and inode identify the share-mode entry, both
  // here and in Release.
  if (::lstat(path_.c_str(), &st_) != 0) {
    const int e = errno;
    const errs::error err = platform::Errno(e);
    if (e == ENOENT) {
      if (queued) {
        qlog::Errorf("file not present in primary. Has been migrated ? : %s %v", path_, err);
      } else {
        qlog::Debugf("file not present in primary. Has been migrated ? : %s %v", path_, err);
      }
      // A file that is gone gives the same verdict in both forms, but only the queued form sets
      // the modified flag.
      return {FileStatusVerdict::kAbsent, "", queued};
    }
    return Fail(gofmt::Sprintf("Error fetching lstat info for file: %s, aborting migrate file. Error = %s\n", path_, err),
                true);
  }
  auto [secondary, serr] = vfs::GetSecondaryName(vol, false);
  if (serr) return Fail(gofmt::Sprintf("No secondary volume associated with primary volume. Error = %v", serr), false);
  auto [secMount, smerr] = vfs::GetMountPathFromVolumeName(secondary);
  if (smerr) return Fail(gofmt::Sprintf("Error obtaining the secondary volume information. Error = %v", smerr), false);
  secMount_ = secMount;
  // Has to come before Hash, whose loop advances by this size and would never end with a step of
  // 0.
  if (errs::error err = CheckChunkSizeFlag()) {
    return Fail(gofmt::Sprintf("Will not check file %s: %v", path_, err), false);
  }

  // The file is ours from here to the release.
  if (int rc = sharemode::LockFile(path_, st_.st_dev, st_.st_ino); rc != 0) {
    return Fail(gofmt::Sprintf(queued ? "Failed to update samba database with file %s information, file may be in use "
                                        "by another process, will not do move on modify for file. Error = %d\n"
                                      : "Failed to update samba database with file %s information, file may be in use "
                                        "by another process, will not migrate file. Error = %d\n",
                               path_, rc),
                false);
  }
  if (!sharemode::UseFile(path_)) {
    // The share-mode entry is shared with the task that has the file in use: it stays.
    return Fail(gofmt::Sprintf("Failed to update lock locally for file %s , file may be in use by another process, "
                               "will not do move on modify for file.\n",
                               path_),
                false);
  }
  // From here on Release undoes both the share-mode entry and the local claim; before this point
  // it would only close the descriptor.
  locked_ = true;

  if (std::string msg = Open(); !msg.empty()) {
    Release();
    return Fail(msg, false);
  }
  // Ties the opened file to the one seen by lstat, since the path could have been replaced or
  // written between the two calls.
  if (!SameInode(base_, st_) || !SameContent(base_, st_)) {
    Release();
    return Modified("it changed before it was opened");
  }

  std::vector<ChunkInfoArr> local;
  errs::error readErr;
  const bool complete = Hash(local, readErr);
  // Tested before the hashes are compared: if the file moved during the read, the hashes may mix
  // old and new data and prove nothing either way.
  if (errs::error changed = ChangedSinceBase()) {
    Release();
    return Modified(changed.Error());
  }
  if (!compareChunks(req_.ChunkInfos, local)) {
    RestoreTimes();
    Release();
    // When the read broke off, the mismatch may come from the chunks not read, so this is a
    // failure and not a "modified" verdict, though the flag is set.
    if (!complete) return Fail(gofmt::Sprintf("Failed to read file. Error = %v", readErr), true);
    return Modified("its chunks differ from the server's list");
  }
  // A read error blocks the stub even though the comparison passed, because not all of the file
  // was seen.
  if (!complete) {
    Release();
    return Fail(gofmt::Sprintf("Failed to read file. Error = %v", readErr), false);
  }

  // Unchanged: the signature from the server's list, then the stub.
  if (auto hook = Hooks().afterHash) hook(path_);
  auto [target, cerr] = CheckFileRequest(path_, mount_, secMount_, st_, nullptr);
  if (cerr) {
    Release();
    return Fail(gofmt::Sprintf("Error obtaining the primary and secondary volume information. Error = %v", cerr),
                false);
  }
  target_ = target;
  // Time has passed since the comparison, so the state is confirmed once more before the first
  // write to the file.
  if (errs::error changed = ChangedSinceBase()) {
    Release();
    return Modified(changed.Error());
  }
  if (std::string msg = WriteSignature(); !msg.empty()) {
    Release();
    return Fail(msg, false);
  }
  // Our own write changed the change time: the content must not have moved.
  struct stat now {};
  // Only inode, size and modification time are compared, because the attribute write has just
  // moved the change time and a full comparison with the old base_ would fail each time.
  if (::fstat(fd_.get(), &now) != 0 || !SameInode(now, base_) || !SameContent(now, base_)) {
    Release();
    return Modified("it changed while its signature was written");
  }
  // Adopts the new change time as the reference. The full check that follows then also covers the
  // path and anything that happened since this fstat.
  base_ = now;
  if (errs::error changed = ChangedSinceBase()) {
    Release();
    return Modified(changed.Error());
  }

  AdditionalInfo info;
  info.Primary = vol;
  int rc;
  if (queued) {
    // The queued form only creates the stub; deleting the primary file waits for Finish.
    rc = ManageStubFileCreationOnly(path_, vol, secMount_, target_, st_, info, attr_);
  } else {
    rc = ManageStubFileCreation(path_, vol, secMount_, target_, st_, info, attr_, &base_);
  }
  if (rc != 0) {
    // A refusal because the file changed meanwhile answers "modified".
    errs::error changed = ChangedSinceBase();
    Release();
    if (changed) return Modified(changed.Error());
    return Fail(gofmt::Sprintf(queued ? "Failed to create stub file %s, err: %v" : "Failed to move the stub file %s, err: %v",
                               path_, rc),
                false);
  }
  // Set for the queued form alone; it tells Finish that there is a stub to complete or take back.
  stubMade_ = queued;
  // The stub gets the times recorded by Open. A failure here is logged and does not change the
  // verdict.
  if (auto err = shared::SetFileTimeStamps(target_, &times_); err) {
    qlog::Errorf("Could not set the times of stub file %s, error = %v", target_, err);
  }
  if (haveCreated_) (void)wirrostat::SetCreateTime(target_, created_);
  if (!queued) {
    Release();
    return Unchanged();
  }
  // Held until the report is answered; a change before it drops the stub.
  if (errs::error changed = ChangedSinceBase()) {
    Finish(false);
    return Modified(changed.Error());
  }
  return Unchanged();
}

// Ends a queued check once the report is answered: if accepted, the primary file is deleted and
// the stub stays; if not, the stub is removed and the primary file stays. Without a stub it only
// releases.
void FileCheck::Finish(bool accepted) {
  if (stubMade_) {
    // Cleared first, so a second call neither deletes nor removes anything again.
    stubMade_ = false;
    if (accepted) {
      if (auto hook = Hooks().beforeDelete) hook(path_);
      AdditionalInfo info;
      info.Primary = req_.VolumeName;
      // Passes base_, the state last confirmed by Run, along with the path, as the sync form does
      // when it creates its stub.
      if (int rc = ManageStubFileDeletionOnly(path_, req_.VolumeName, secMount_, target_, st_, info, attr_, &base_,
                                              /*keepStub=*/true);
          rc != 0) {
        qlog::Errorf("Failed to move the stub file %s, err: %v", path_, rc);
        qlog::Errorf("File %s stays on the primary volume beside its stub %s", path_, target_);
      }
    } else if (errs::error err = RemoveStubFile(secMount_, target_, st_); err) {
      qlog::Debugf("Could not remove stub file %s after the report failed: %v", target_, err);
    }
  }
  Release();
}

// Closes the descriptor and gives up the lock. May be called repeatedly: locked_ is cleared on the
// first pass, and later calls return early.
void FileCheck::Release() {
  fd_ = stubpath::Fd();
  if (!locked_) return;
  locked_ = false;
  const bool queued = form_ == Form::kQueued;
  if (int rc = sharemode::UnlockFile(path_, st_.st_dev, st_.st_ino); rc != 0) {
    qlog::Errorf(queued ? "Failed to clear share mode lock from samba db for %s with error %d"
                        : "Failed to clear share mode lock from samba db for %s with error %d\n",
                 path_, rc);
  } else {
    qlog::Infof(queued ? "Cleared share mode lock from samba db for %s" : "Cleared share mode lock from samba db for %s\n",
                path_);
  }
  // Runs even when the share-mode entry could not be cleared, so the local claim does not outlive
  // the check.
  sharemode::FreeFile(path_);
}

}  // namespace filestatus_detail

FileStatusOutcome FileStatusCheck(const TTLRequest& req) {
  // In this form Run releases the file on each path and leaves stubMade_ false, so no Finish call
  // is needed.
  filestatus_detail::FileCheck check(req, filestatus_detail::Form::kSync);
  return check.Run();
}

}  // namespace engine
