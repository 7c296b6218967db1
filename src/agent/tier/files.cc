/*
 * Reads and replaces small files whole and tests for their presence, reporting failures as
 * "operation path: reason". Nothing is kept between calls. Read gathers the content in memory up
 * to a size cap, while Replace fills a temporary file in the same folder and renames it over the
 * path.
 */
#include "agent/tier/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/syserr.h"

namespace agent::tierfiles {
namespace {

errs::error PathError(const char* op, const std::string& path, int e) {
  return errs::New(std::string(op) + " " + path + ": " + platform::Errno(e).Error());
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

errs::error Read(const std::string& path, std::string* content, bool* exists) {
  content->clear();
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return PathError("open", path, errno);
  }
  *exists = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    // Checked before the append, so exactly 1048576 bytes are accepted and one more is refused.
    // Earlier pieces stay in *content, so callers must look at the error first.
    if (content->size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return errs::New("read " + path + ": file larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

errs::error Replace(const std::string& path, const std::string& content, mode_t mode, bool* opened) {
  *opened = false;
  struct stat old {};
  // A symbolic link counts as no old file: it lends neither mode nor owner, and the rename
  // replaces the link itself, not its target.
  const bool had = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  *opened = true;
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, e);
  };
  if (::fchmod(fd, had ? (old.st_mode & 07777) : mode) != 0) return fail("chmod", errno);
  if (had) (void)::fchown(fd, old.st_uid, old.st_gid);  // best effort: only root may give files away
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, e);
  }
  // Makes the rename itself durable; a folder that cannot be synced is no failure.
  const int dfd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

bool Exists(const std::string& path, errs::error* err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  if (err) *err = PathError("lstat", path, errno);
  // An unclear answer counts as present, so CreateTier does not take a marker it cannot examine
  // for a missing one.
  return true;
}

}  // namespace agent::tierfiles
