/*
 * Handles two separate movements of files: recalling one for a work request, and moving one from
 * its shadow path to its primary path. A recall passes checks of job state and path, takes a
 * share-mode lock and an in-process claim, runs RecallFile, and turns its result into the run's
 * status. A move builds a complete temporary file beside the destination, renames it without
 * replacing anything, and deletes the shadow file last. That order matters: until the destination
 * is durable, the shadow file must remain.
 */
#include "engine/mirl/mirl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "engine/core/status.h"
#include "engine/recall/recall.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/fileattribs.h"
#include "storage/objstore/errors.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

// `path` relative to `root`, when `path` lies strictly below it and names no
// ".." or "." element (so that the destination stays below its own root).
std::pair<std::string, errs::error> RelativeBelow(const std::string& root, const std::string& path) {
  // Trailing slashes are dropped so that "/data/p/" and "/data/p" compare alike.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The character after the prefix must be a slash: for the root "/data/p", the path "/data/p2/x"
  // shares the prefix but has '2' there and is refused. The root itself is refused as well.
  if (r.empty() || path.size() <= r.size() + 1 || path.compare(0, r.size(), r) != 0 || path[r.size()] != '/') {
    return {std::string(), errs::New(gofmt::Sprintf("%s is not below %s", path, root))};
  }
  std::string rel = path.substr(r.size() + 1);
  size_t start = 0;
  // The `<=` lets a trailing slash be seen. For "a/" the second round starts at 2, the length,
  // finds an empty element and refuses the path; "a//b" fails the same way. For "a/b" start goes
  // 0, 2, 4 and the loop ends.
  while (start <= rel.size()) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view elem(rel.data() + start, end - start);
    if (elem == ".." || elem == "." || elem.empty()) {
      return {std::string(), errs::New(gofmt::Sprintf("%s holds the element %q", path, std::string(elem)))};
    }
    start = end + 1;
  }
  return {rel, nullptr};
}

// Deletes a file of our own making after a failure; logged only.
void RemoveQuietly(const std::string& path) {
  // A file that is already gone counts as removed and is not logged.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    qlog::Errorf("Could not remove %s: %v", path, platform::Errno(errno));
  }
}

// Creates a new file beside `dest` (exclusive, never following a link).
std::pair<int, std::string> CreateBeside(const std::string& dest) {
  std::random_device rd;
  // A taken name leads to another random suffix, at most 16 times. Any other failure of open would
  // repeat itself, so it is returned at once with errno still set.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string tmp = gofmt::Sprintf("%s.move-%08x", dest, rd());
    // Being in the destination's own folder keeps the later rename within one file system, where
    // it is atomic.
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return {fd, tmp};
  }
  // The caller builds its error from errno, so it is set again explicitly for the case where all
  // names were taken.
  errno = EEXIST;
  return {-1, std::string()};
}

// Copies from the current position of both descriptors until end of file, in pieces of up to 1
// MiB. It neither closes nor syncs them; after an error `to` holds a partial copy that the caller
// must remove.
errs::error CopyContent(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Errno(errno);
    if (n == 0) return nullptr;
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno and could repeat forever, so it is reported as EIO.
      if (w <= 0) return platform::Errno(w < 0 ? errno : EIO);
      off += w;
    }
  }
}

// Whether the two files hold the same bytes (false when either cannot be read).
bool SameContent(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  struct stat sa{}, sb{};
  // Unequal sizes settle the answer without reading. Links have already failed to open through
  // O_NOFOLLOW, and other non-regular files are turned away here.
  same = same && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
         sa.st_size == sb.st_size;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    // End of file after equal blocks means the same content, which also makes two empty files
    // equal; a read error means false.
    if (na <= 0) {
      same = na == 0;
      break;
    }
    ssize_t got = 0;
    // A read may return fewer bytes than asked, so the second file is read until it matches the
    // block from the first. If 65536 bytes came from `a` and 4096 from `b`, the remaining 61440
    // are read before comparing.
    while (got < na) {
      const ssize_t nb = ::read(fb, bb.data() + got, static_cast<size_t>(na - got));
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) break;
      got += nb;
    }
    same = got == na && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

// Returns nothing: the outcome goes to the log and, once RecallFile has run, to the run's status.
// The early returns leave that status as it was.
void ProcessRecallWorkRequest(int /*id*/, WorkRequest& work) {
  qlog::Debugf("Processing recall request: %s Primary is %s Secondary is %s ", work.Path, work.Primary, work.Secondary);
  const std::string volume = vfs::GetBareVolumeFromMountPath(work.Secondary).first;
  StatusData* status = work.RunStatus.get();
  if ((status && IsJobAlreadyAborted(*status)) || IsJobStopped(work.RunId) || IsVolumeOffline(volume) ||
      (status && IsJobPaused(*status))) {
    qlog::Errorf("ProcessRecallWorkRequest: RunId %d is asked to be stopped or has failed", work.RunId);
    return;
  }
  auto [rel, rerr] = RelativeBelow(work.Primary, work.Path);
  if (rerr) {
    qlog::Errorf("Could not find relative path of file %s, can not recall file withe error %v.", work.Path, rerr);
    return;
  }
  std::string receiving = work.Secondary;
  while (receiving.size() > 1 && receiving.back() == '/') receiving.pop_back();
  // With Primary "/p", Secondary "/s/" and Path "/p/a/b", `rel` is "a/b" and the result is
  // "/s/a/b".
  const std::string dest = receiving + "/" + rel;
  struct stat st{};
  // lstat describes the entry itself, not a link's target. Its device and inode identify the file
  // for the share-mode lock.
  if (::lstat(work.Path.c_str(), &st) != 0) {
    qlog::Errorf("Error fetching lstat info for file: %s, aborting recall file. Error = %s", work.Path,
                 platform::Errno(errno));
    return;
  }
  if (const int rc = sharemode::LockFile(work.Path, st.st_dev, st.st_ino); rc != 0) {
    qlog::Errorf(
        "Failed to update samba database with file %s information, file may be in use by another process, will not "
        "recall file. Error = %d",
        work.Path, rc);
    return;
  }
  if (!sharemode::UseFile(work.Path)) {
    // Another worker of this agent recalls the file. The lock above added no
    // entry (this process holds one already): the entry is that worker's,
    // and it releases it when its recall ends.
    qlog::Errorf("Will not recall. File %s is in use ", work.Path);
    return;
  }
  qlog::Infof("Locked file with samba: %s", work.Path);
  const std::string result = RecallFile(dest, work.Path, work.RunId, work.Secondary);
  // Uses the device and inode saved before the recall, so the entry that was locked is the one
  // released, even if the path now leads to another inode. The in-process claim is given up
  // afterwards: were it freed first, another worker could claim the file and then lose the shared
  // entry to this unlock.
  if (const int rc = sharemode::UnlockFile(work.Path, st.st_dev, st.st_ino); rc != 0) {
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d", work.Path, rc);
  }
  sharemode::FreeFile(work.Path);
  // A missing space fails the run, an unreachable server pauses it, and a failed file marks it
  // completed with errors. Other results leave the status alone.
  if (status) {
    if (result == kRecallNoSpace) {
      qlog::Errorf("Marking job failed since out of memory %s", work.Secondary);
      MarkStatusAsFailed(*status, kRecallNoSpace);
    } else if (result == kRecallServerDown) {
      qlog::Errorf("Marking job failed since unable to contact quarn server %s", work.Secondary);
      MarkStatusAsPaused(*status, kRecallServerDown);
    } else if (result == kRecallFailed) {
      qlog::Errorf("Marking job as completed with errors  %s", work.Secondary);
      MarkStatusAsCompletedWithErrors(*status, "");
    }
  }
  qlog::Infof("Processed recall for file: %s", dest);
}

// Success means the primary holds the bytes and the shadow file is gone. After an error the move
// can be run again: if the rename had already happened, the next run meets EEXIST, finds equal
// content and carries on with the sync and the delete.
errs::error MoveFile(const std::string& shadowPath, const std::string& primaryPath) {
  const qlog::LogFields log{qlog::kUplAgent, qlog::kOpJobRun, nullptr};
  // Read first because the shadow file is gone by the end, when the word is written to the
  // primary; clearing the read-only property needs it too.
  const uint32_t word = wirrostat::GetExtendedAttributeValue(shadowPath.c_str());
  const int src = ::open(shadowPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src < 0) {
    auto err = platform::Errno(errno);
    log.Errorf("Error while opening file in shadow %s err: %s", shadowPath, err);
    return err;
  }
  auto [dst, tmp] = CreateBeside(primaryPath);
  if (dst < 0) {
    auto err = platform::Errno(errno);
    log.Errorf("Error while creating new file in primary %s err: %s", primaryPath, err);
    ::close(src);
    return err;
  }
  errs::error err = CopyContent(src, dst);
  ::close(src);
  if (err) {
    log.Errorf("Error while cooying into new file in primary %s err: %s", primaryPath, err);
    ::close(dst);
    RemoveQuietly(tmp);
    return err;
  }
  // Done on the temporary name, so the file already has its attributes when it appears under the
  // primary path.
  if (auto aerr = shared::CopyAllAttributes(shadowPath, tmp)) {
    log.Errorf("Error while copying all atributes from %s to %s ", shadowPath, primaryPath);
    ::close(dst);
    RemoveQuietly(tmp);
    return aerr;
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(dst) != 0) {
    err = platform::Errno(errno);
    log.Errorf("Could not sync %s before it replaces %s: %v", tmp, primaryPath, err);
    ::close(dst);
    RemoveQuietly(tmp);
    return err;
  }
  ::close(dst);
  // Never over a file that is there: a user's file on the primary stays.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, primaryPath.c_str(), RENAME_NOREPLACE) != 0) {
    err = platform::Errno(errno);
    // EEXIST alone does not prove an earlier move, so the bytes are compared. A different file at
    // the destination makes this an error, and both files stay.
    const bool finished = errno == EEXIST && SameContent(shadowPath, primaryPath);
    // Not needed in either case: the destination is already complete or the move has failed.
    RemoveQuietly(tmp);
    if (!finished) {
      log.Errorf("Could not move %s to %s: %v", tmp, primaryPath, err);
      return err;
    }
    // An earlier move of this file that ended before the shadow file went:
    // the primary holds its bytes already.
    log.Infof("%s already holds the bytes of %s", primaryPath, shadowPath);
  }
  if (auto serr = SyncFolderOf(primaryPath)) {
    // Without a durable destination the shadow file is the only sure copy.
    log.Errorf("Could not sync the folder of %s: %v; the shadow file %s stays", primaryPath, serr, shadowPath);
    return serr;
  }
  // The plain delete is tried first; the read-only property is cleared only after it fails,
  // followed by one more try.
  if (::unlink(shadowPath.c_str()) != 0) {
    log.Errorf("Error while deleting shadow file %s err: %s", shadowPath, platform::Errno(errno));
    if (wirrostat::RemoveReadOnlyProperty(shadowPath.c_str(), word) != 0) {
      log.Errorf("Unable to remove ro for file %s", shadowPath);
      return errs::New("Unable to remove ro bit ");
    }
    if (::unlink(shadowPath.c_str()) != 0) {
      err = platform::Errno(errno);
      log.Errorf("Error deleting shadow file %s even after deleting ro  err:%s", shadowPath, err);
      return err;
    }
  }
  // A failure here is logged but not returned: the content is in place and the shadow file
  // deleted, so there is no move left to repeat.
  if (wirrostat::setStatXattr(primaryPath.c_str(), word) != 0) {
    log.Errorf("Could not restore file attributes for file %s to  file %s", shadowPath, primaryPath);
  }
  return nullptr;
}

}  // namespace engine
