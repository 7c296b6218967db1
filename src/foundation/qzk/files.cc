/*
 * Reads a local file whole once its type, its size and, unless the rule is kAny, its owner and
 * mode have passed. ReadLocalFile opens first and checks the open descriptor, so the file examined
 * is the one read even if the path is replaced in between. Failures come back through Fail as a
 * status and an error text.
 */
#include "foundation/qzk/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qzk {
namespace {

std::string Why(int err) { return std::strerror(err); }

FileRead Fail(FileStatus status, std::string text) {
  FileRead r;
  r.status = status;
  r.err = errs::New(std::move(text));
  return r;
}

}  // namespace

FileRead ReadLocalFile(const std::string& path, size_t max, FileRule rule) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since building the text below may change errno.
    const int e = errno;
    return Fail(e == ENOENT ? FileStatus::kMissing : FileStatus::kFailed, "open " + path + ": " + Why(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(FileStatus::kFailed, "stat " + path + ": " + Why(errno));
  if (!S_ISREG(st.st_mode)) return Fail(FileStatus::kRefused, path + " is not a regular file");
  if (rule != FileRule::kAny) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Fail(FileStatus::kRefused, path + " is owned by uid " + std::to_string(st.st_uid) +
                                            ", not by root");
    }
    // kPrivate refuses 0640 because of the group's read bit; the other mask lets 0644 pass and
    // refuses 0664.
    const mode_t forbidden = rule == FileRule::kPrivate ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if (st.st_mode & forbidden) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Fail(FileStatus::kRefused, path + " has mode " + mode +
                                            (rule == FileRule::kPrivate ? "; it must be readable by root only"
                                                                        : "; it must not be writable by group or others"));
    }
  }
  if (static_cast<uint64_t>(st.st_size) > max) {
    return Fail(FileStatus::kFailed, path + " is larger than " + std::to_string(max) + " bytes");
  }
  FileRead r;
  // One byte over the limit, to notice a file that has grown since fstat: with max 4096, getting
  // 4097 bytes means too large, while a file of exactly 4096 ends with a read of 0.
  r.content.resize(max + 1);
  size_t got = 0;
  while (got < r.content.size()) {
    const ssize_t n = ::read(fd, r.content.data() + got, r.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileStatus::kFailed, "read " + path + ": " + Why(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) return Fail(FileStatus::kFailed, path + " is larger than " + std::to_string(max) + " bytes");
  r.content.resize(got);
  r.status = FileStatus::kOk;
  return r;
}

}  // namespace qzk
