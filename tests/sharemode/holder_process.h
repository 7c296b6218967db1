// Another process holding a share-mode entry, started through the
// sharemode_holder helper (its path in SHAREMODE_HOLDER). The pipes are
// close-on-exec, so processes that other threads of the test start do not
// keep the helper's standard input open.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sharemodetest {

class Holder {
 public:
  // Starts the helper on `path` in the database `db` and waits for its
  // "locked <rc>" line (empty when it could not start).
  Holder(const std::string& db, const std::string& path) {
    const char* exe = std::getenv("SHAREMODE_HOLDER");
    int in[2], out[2];
    if (exe == nullptr || ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);  // dup2 clears close-on-exec on 0 and 1
      ::dup2(out[1], 1);
      ::execl(exe, exe, db.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char buf[64] = {0};
    const ssize_t n = pid_ > 0 ? ::read(out[0], buf, sizeof buf - 1) : -1;
    ::close(out[0]);
    line_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Kill(); }

  const std::string& line() const { return line_; }

  // Ends the helper; its entry stays in the database as a dead process's.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string line_;
};

}  // namespace sharemodetest
