// File time stamps and extended-attribute copies.
//
// A file that a user sees after its data moved between a primary volume and
// its cloud-backed secondary keeps the times and extended attributes of the
// file it stands for. Path forms follow symbolic links; the descriptor forms
// act on a file already open, so that a path swapped for a link in between
// cannot redirect them.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace shared {

// A file's access and modification times to the nanosecond. A time that was
// never read is "unknown" and is left as it is by SetFileTimeStamps, so a
// record that a failed read never filled cannot stamp a file with 1970.
class FileTimeStampsT {
 public:
  bool HasAccTime() const { return acc_known_; }
  bool HasModTime() const { return mod_known_; }
  const timespec& AccTime() const { return accTime; }
  const timespec& ModTime() const { return modTime; }
  void SetAccTime(const timespec& t) { accTime = t; acc_known_ = true; }
  void SetModTime(const timespec& t) { modTime = t; mod_known_ = true; }

 private:
  timespec accTime{};
  timespec modTime{};
  timespec metaChTime{};  // never filled or read
  bool acc_known_ = false;
  bool mod_known_ = false;
};

errs::error GetFileTimeStamps(const std::string& path, FileTimeStampsT* ts);
errs::error GetFileTimeStampsFd(int fd, FileTimeStampsT* ts);
errs::error SetFileTimeStamps(const std::string& path, const FileTimeStampsT* ts);
errs::error SetFileTimeStampsFd(int fd, const FileTimeStampsT* ts);

// Go's time.Time.String() form of a local time:
// "2026-12-17 01:57:09.123456789 +0000 UTC" (fraction without trailing zeros).
std::string TimeString(const timespec& t);

// Result codes of the copy routines.
inline constexpr int kCopyOk = 0;
inline constexpr int kCopyList = 1;
inline constexpr int kCopyGet = 2;
inline constexpr int kCopySet = 3;
inline constexpr int kCopyAlloc = 4;

// Native routines: copy one named attribute / all attributes; print their
// failures on standard error and return a code above.
int copyxAttr(const char* source, const char* destination, const char* name);
int copyAllxAttr(const char* source, const char* destination);
int copyxAttrFd(int source, int destination, const char* name);
int copyAllxAttrFd(int source, int destination, const char* source_name);

// The same with their codes turned into errors.
errs::error CopyXattr(const std::string& source, const std::string& destination, const std::string& name);
errs::error CopyAllAttributes(const std::string& source, const std::string& destination);
// The same, telling which names it copied (as the descriptor form below).
errs::error CopyAllAttributes(const std::string& source, const std::string& destination,
                              std::vector<std::string>& copied);
errs::error CopyXattrFd(int source, int destination, const std::string& name);
errs::error CopyAllAttributesFd(int source, int destination, const std::string& source_name);
// The same, telling which names it copied (or found empty, which copies
// nothing); a failed name is not among them.
errs::error CopyAllAttributesFd(int source, int destination, const std::string& source_name,
                                std::vector<std::string>& copied);

}  // namespace shared
