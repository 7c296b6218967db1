/*
 * Copies extended attributes and reads or sets access and modification times, each by path or by
 * open descriptor. For the copies, an XattrOps record wraps the system calls of one side, so
 * CopyOne and CopyAll serve both forms with the same logic. They print a failure, return a code,
 * and CodeToError turns that code into an error for the C++ callers. For times, a record is filled
 * from stat and later turned into the pair of values that utimensat or futimens takes.
 */
#include "storage/fileattribs.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/xattr_read.h"

namespace shared {
namespace {

// One side's attribute calls: by path (following links) or by descriptor.
struct XattrOps {
  // The three calls keep the system's convention: a negative result with the reason in errno,
  // which Report reads.
  std::function<ssize_t(const char* name, void* buf, size_t size)> get;
  std::function<int(const char* name, const void* buf, size_t size)> set;
  std::function<ssize_t(char* buf, size_t size)> list;
};

// The lambdas keep the bare pointer, so the path text must outlive the record. Flag 0 in the set
// call creates the attribute or replaces an existing one.
XattrOps PathOps(const char* path) {
  return {[path](const char* n, void* b, size_t s) { return getxattr(path, n, b, s); },
          [path](const char* n, const void* b, size_t s) { return setxattr(path, n, b, s, 0); },
          [path](char* b, size_t s) { return listxattr(path, b, s); }};
}

// The descriptor is borrowed: it must stay open while the record is used and is not closed here.
XattrOps FdOps(int fd) {
  return {[fd](const char* n, void* b, size_t s) { return fgetxattr(fd, n, b, s); },
          [fd](const char* n, const void* b, size_t s) { return fsetxattr(fd, n, b, s, 0); },
          [fd](char* b, size_t s) { return flistxattr(fd, b, s); }};
}

// Prints "<word>: <system text>" on standard error for the call that just failed.
void Report(const char* word) {
  int err = errno;
  std::fprintf(stderr, "%s: %s\n", word, std::strerror(err));
}

// Copies one attribute with `value` as scratch; returns a code. The value is
// read in one call when it fits the first buffer (platform::ReadWholeXattr).
int CopyOne(const XattrOps& src, const XattrOps& dst, const char* name, std::string& value) {
  ssize_t got = -1;
  try {
    got = platform::ReadWholeXattr([&](char* b, size_t s) { return src.get(name, b, s); }, value);
  } catch (const std::bad_alloc&) {
    // Report takes its text from errno, which a C++ allocation failure need not set.
    errno = ENOMEM;
    Report("malloc");
    return kCopyAlloc;
  }
  if (got < 0) {
    Report("getxattr");
    return kCopyGet;
  }
  if (got == 0) {
    std::printf("<no value>\n");
    return kCopyOk;
  }
  if (dst.set(name, value.data(), static_cast<size_t>(got)) != 0) {
    Report("setxattr");
    return kCopySet;
  }
  return kCopyOk;
}

// A failed attribute does not stop the others. When given, `copied` receives each name for which
// CopyOne returned kCopyOk.
int CopyAll(const XattrOps& src, const XattrOps& dst, const char* source_name,
            std::vector<std::string>* copied = nullptr) {
  // The list in one call when it fits the first buffer (platform::ReadWholeXattr).
  std::string names;
  ssize_t got = -1;
  try {
    got = platform::ReadWholeXattr([&](char* b, size_t s) { return src.list(b, s); }, names);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    Report("malloc");
    return kCopyAlloc;
  }
  if (got < 0) {
    Report("listxattr");
    return kCopyList;
  }
  if (got == 0) {
    std::printf("%s has no attributes.\n", source_name);
    return kCopyOk;
  }
  int result = kCopyOk;
  // Shared by all rounds so that its memory can be reused from one attribute to the next.
  std::string value;
  // The list is a run of NUL-terminated names. For "user.a", NUL, "user.b", NUL, `got` is 14: the
  // names start at 0 and 7, and the loop ends at 14.
  for (size_t off = 0; off < static_cast<size_t>(got);) {
    const char* name = names.data() + off;
    // Bounded by the bytes left, so the search for a NUL cannot run past the list.
    size_t len = strnlen(name, static_cast<size_t>(got) - off);
    // An empty name is stepped over by one byte; without the increment the loop would stay here
    // forever.
    if (len == 0) {
      ++off;
      continue;
    }
    // A list that does not end in NUL is cut at its end; copy the name so
    // the calls below always get a terminated text.
    std::string n(name, len);
    off += len + 1;
    int rc = CopyOne(src, dst, n.c_str(), value);
    // Out of memory ends the copy at once, while a get or set failure lets the remaining names
    // have their turn.
    if (rc == kCopyAlloc) return rc;
    // Keeps the latest failure: a get error (2), then a set error (3), then a success returns 3.
    if (rc != kCopyOk) result = rc;
    else if (copied) copied->push_back(std::move(n));
  }
  return result;
}

// kCopyList can come only from CopyAll, so callers copying a single name pass false for
// `with_list`.
errs::error CodeToError(int code, bool with_list) {
  switch (code) {
    case kCopyList:
      if (with_list) return errs::New("copyxattr returned with error while executing listxattr");
      return {};
    case kCopyGet:
      return errs::New("copyxattr returned with error while executing getxattr");
    case kCopySet:
      return errs::New("copyxattr returned with error while executing setxattr");
    case kCopyAlloc:
      return errs::New("copyxattr returned with error while allocating memory");
    default:
      return {};
  }
}

void FillFromStat(const struct stat& st, FileTimeStampsT* ts) {
  ts->SetAccTime(st.st_atim);
  ts->SetModTime(st.st_mtim);
}

// The two times for utimensat/futimens; unknown ones are left alone.
void ToTimes(const FileTimeStampsT* ts, timespec times[2]) {
  // With UTIME_OMIT in the nanoseconds the kernel leaves that time alone and ignores the seconds
  // beside it.
  times[0] = ts->HasAccTime() ? ts->AccTime() : timespec{0, UTIME_OMIT};
  times[1] = ts->HasModTime() ? ts->ModTime() : timespec{0, UTIME_OMIT};
}

void LogSet(const std::string& what, const FileTimeStampsT* ts) {
  // Checked first because both time texts would otherwise be built even when nothing is logged.
  if (qlog::CurrentLevel() < qlog::DebugLevel) return;
  qlog::Debugf("File: %s, accTime: %s, modTime: %s\n", what,
               ts->HasAccTime() ? TimeString(ts->AccTime()) : std::string("unknown"),
               ts->HasModTime() ? TimeString(ts->ModTime()) : std::string("unknown"));
}

}  // namespace

std::string TimeString(const timespec& t) {
  struct tm tm;
  time_t secs = t.tv_sec;
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(date);
  // 120000000 nanoseconds prints as ".120000000" and is trimmed to ".12". A nonzero value has a
  // digit other than 0, so the trimming stops before the point; a zero value gets no fraction at
  // all.
  if (t.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(t.tv_nsec));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char zone[32];
  // The sign is printed apart and the rest uses the absolute offset: -12600 seconds gives "-0330",
  // from 12600 / 3600 = 3 and 1800 / 60 = 30.
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  out += zone;
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

errs::error GetFileTimeStamps(const std::string& path, FileTimeStampsT* ts) {
  struct stat st;
  // On failure `ts` is not touched, so times not known before stay unknown and a later set leaves
  // them out.
  if (stat(path.c_str(), &st) != 0) return platform::Errno(errno);
  FillFromStat(st, ts);
  return {};
}

errs::error GetFileTimeStampsFd(int fd, FileTimeStampsT* ts) {
  struct stat st;
  if (fstat(fd, &st) != 0) return platform::Errno(errno);
  FillFromStat(st, ts);
  return {};
}

errs::error SetFileTimeStamps(const std::string& path, const FileTimeStampsT* ts) {
  // Logged before the call, so the line shows what was asked for, even if setting the times then
  // fails.
  LogSet(path, ts);
  timespec times[2];
  ToTimes(ts, times);
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return platform::Errno(errno);
  return {};
}

errs::error SetFileTimeStampsFd(int fd, const FileTimeStampsT* ts) {
  LogSet("fd " + std::to_string(fd), ts);
  timespec times[2];
  ToTimes(ts, times);
  // Acts on the open file itself, so a rename of its path meanwhile makes no difference.
  if (futimens(fd, times) != 0) return platform::Errno(errno);
  return {};
}

int copyxAttr(const char* source, const char* destination, const char* name) {
  std::string value;
  // Both records point into the caller's texts, which is enough because they live only for this
  // call.
  return CopyOne(PathOps(source), PathOps(destination), name, value);
}

int copyAllxAttr(const char* source, const char* destination) {
  return CopyAll(PathOps(source), PathOps(destination), source);
}

int copyxAttrFd(int source, int destination, const char* name) {
  std::string value;
  return CopyOne(FdOps(source), FdOps(destination), name, value);
}

int copyAllxAttrFd(int source, int destination, const char* source_name) {
  return CopyAll(FdOps(source), FdOps(destination), source_name);
}

errs::error CopyXattr(const std::string& source, const std::string& destination, const std::string& name) {
  return CodeToError(copyxAttr(source.c_str(), destination.c_str(), name.c_str()), false);
}

errs::error CopyAllAttributes(const std::string& source, const std::string& destination) {
  return CodeToError(copyAllxAttr(source.c_str(), destination.c_str()), true);
}

errs::error CopyAllAttributes(const std::string& source, const std::string& destination,
                              std::vector<std::string>& copied) {
  // Cleared first so the list holds this call's names only. After an error it still tells which
  // attributes went through before or after the failed one.
  copied.clear();
  return CodeToError(CopyAll(PathOps(source.c_str()), PathOps(destination.c_str()), source.c_str(), &copied), true);
}

errs::error CopyXattrFd(int source, int destination, const std::string& name) {
  return CodeToError(copyxAttrFd(source, destination, name.c_str()), false);
}

errs::error CopyAllAttributesFd(int source, int destination, const std::string& source_name) {
  return CodeToError(copyAllxAttrFd(source, destination, source_name.c_str()), true);
}

errs::error CopyAllAttributesFd(int source, int destination, const std::string& source_name,
                                std::vector<std::string>& copied) {
  copied.clear();
  // Calls CopyAll directly because copyAllxAttrFd has no parameter for the list of names.
  return CodeToError(CopyAll(FdOps(source), FdOps(destination), source_name.c_str(), &copied), true);
}

}  // namespace shared
