// System-call errors as error values, with the texts the rest of the system
// (and its Go peers' logs) use: lower-case, as "no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"

namespace platform {

// The error record of one failed system call; keeps its errno.
class SysError : public errs::ErrorRecord {
 public:
  explicit SysError(int err) : errno_(err) {}
  std::string Error() const override;
  int Errno() const { return errno_; }

 private:
  int errno_;
};

// An error value for `err` (an errno value).
errs::error Errno(int err);
// The errno of `e` when it is a SysError, else 0.
int ErrnoOf(const errs::error& e);

// A failed call on a path, as Go's *PathError reads: "open /x/y: no such file
// or directory".
errs::error PathError(std::string_view op, const std::string& path, int err);

}  // namespace platform
