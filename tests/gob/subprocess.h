// Test support: a child process (a Go oracle or peer) started with an
// argument vector, its standard output read through a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace testproc {

// Path of a Go program built by quarn_go_binary(NAME ...).
inline std::string GoBinary(const std::string& name) {
  const char* dir = std::getenv("QUARN_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/go/" + name;
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    Kill();
    Wait();
  }

  // Starts argv[0] with the arguments; false when it cannot be started.
  bool Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Reads one line of the child's output (without the newline); false at the
  // end of its output or after `timeout`.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        *line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Fill(static_cast<int>(left.count()))) return false;
    }
  }

  // Waits for the end of the child and returns its exit status (-1 when it
  // was killed by a signal); the rest of its output goes to *rest.
  int Wait(std::string* rest = nullptr) {
    if (pid_ < 0) return exit_;
    while (Fill(-1)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close(out_fd_);
    out_fd_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rest) *rest = buffered_;
    return exit_;
  }

  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

 private:
  bool Fill(int timeout_ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int exit_ = -1;
  std::string buffered_;
};

// Runs a program to its end; returns its exit status and its output.
inline int Run(const std::vector<std::string>& argv, std::string* out) {
  Child c;
  if (!c.Start(argv)) return -2;
  return c.Wait(out);
}

}  // namespace testproc
