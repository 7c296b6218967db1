// Package-internal helpers: the log context of the package's lines, and a
// file handle for the management-file requests that is closed on every path
// and reports errors as values with the texts the peers' logs use
// ("open <path>: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/qlog.h"

namespace manage::detail {

// The log context of every line of the package: module "UPL-AGENT" and the
// caller's operation.
inline qlog::LogFields LogFor(std::string_view op) { return qlog::LogFields{qlog::kUplAgent, op, nullptr}; }

// A failed system call on a path: "<op> <path>: <reason>".
class PathError : public errs::ErrorRecord {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Error() const override;
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  errs::error Open(const std::string& path, int flags, int mode = 0);
  // One write(2) (repeated only when interrupted before writing anything);
  // *written is what it took.
  errs::error WriteOnce(std::string_view data, size_t* written);
  // Writes everything (for copies to ordinary files).
  errs::error WriteAll(std::string_view data);
  // One read(2); *n == 0 at the end of the file.
  errs::error Read(char* buf, size_t size, size_t* n);
  // Moves to offset 0; the result is not reported.
  void Rewind();
  void Close();
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace manage::detail
