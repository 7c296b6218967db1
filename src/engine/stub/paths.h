// Path and descriptor helpers of the stub code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace engine::stubpath {

// The lexically cleaned form of `p`, as Go's filepath.Clean: repeated
// slashes, "." and resolvable ".." removed; "" becomes ".".
std::string Clean(std::string_view p);

// `path` relative to `root` when it lies strictly below it (both cleaned and
// absolute, no ".." left): "a/b" for root "/v", path "/v/a/b". Else nullopt.
std::optional<std::string> Below(std::string_view root, std::string_view path);

// Splits a relative path "a/b/c" into its folder "a/b" ("" when none) and
// its last name "c".
std::pair<std::string, std::string> SplitLast(std::string_view rel);

// A path that names the open file of `fd` itself (/proc/self/fd/N), for the
// routines that take a path, so that they act on the file already open
// whatever its name now leads to.
std::string FdPath(int fd);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace engine::stubpath
