// Local stream sockets with time limits (inside this library only).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace agent::local {

// Limits every later read and write on `fd` to `limit` (0: none).
void SetIoLimit(int fd, std::chrono::milliseconds limit);

// Connects a stream socket to `name` ("@..." abstract, else a path), first
// binding it to the path `bindPath` when that is not empty. Reads and writes
// get `limit`. On failure *fd is -1 and the error names the step.
errs::error Connect(const std::string& name, const std::string& bindPath, std::chrono::milliseconds limit,
                    int* fd);

// Listens on `name` ("@..." abstract, else a path).
errs::error Listen(const std::string& name, int backlog, int* fd);

// Writes all of `data` (no SIGPIPE); each write waits at most the socket's limit.
errs::error WriteAll(int fd, std::string_view data);

// One read of at most `max` bytes; an empty *out means the peer closed.
errs::error ReadOnce(int fd, size_t max, std::string* out);

// Reads until `n` bytes arrived or the deadline passed; *out holds what came.
// Errors: the read's, "timed out" (deadline), "unexpected EOF" (peer closed
// before n bytes).
errs::error ReadFull(int fd, size_t n, std::chrono::steady_clock::time_point deadline, std::string* out);

}  // namespace agent::local
