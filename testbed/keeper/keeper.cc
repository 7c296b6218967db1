/*
 * Runs a child process whose life hangs on a pipe. Start gives the child the reading end as
 * standard input and keeps the writing end, so closing that end, by Stop or by the death of this
 * process, is the signal to finish. WaitReady polls between the two, and Reap collects the child,
 * by force once its time is up.
 */
#include "keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace keeper {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is why Reap can signal the whole group
  // with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void Reap(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int status;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

std::string KeepScript() {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  return std::string(src && *src ? src : QUARN_KEEPER_SOURCE_ROOT) + "/testbed/keeper/keep.sh";
}

bool Kept::Start(const std::vector<std::string>& argv, const std::string& log, std::string* why) {
  int fds[2];
  // Close-on-exec keeps the writing end out of the child; if the child held a copy, its input
  // would never reach the end. The dup2 in Spawn clears the flag on descriptor 0 only.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_ = Spawn(argv, fds[0], log);
  ::close(fds[0]);
  keeper_ = fds[1];
  if (pid_ < 0) {
    *why = "cannot start " + (argv.size() > 1 ? argv[1] : argv[0]);
    ::close(keeper_);
    keeper_ = -1;
    return false;
  }
  return true;
}

Kept::Wait Kept::WaitReady(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status;
    // The exit check comes before `ready`. waitpid has collected the child here, so pid_ is reset
    // and a later Stop does nothing.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (keeper_ >= 0) ::close(keeper_);
      keeper_ = -1;
      return Wait::kEnded;
    }
    if (ready()) return Wait::kReady;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The child is still running after a timeout; Stop has to end it.
  return Wait::kTimeout;
}

void Kept::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return;
  ::close(keeper_);  // the launcher stops the server at the end of its input
  keeper_ = -1;
  Reap(pid_, limit);
  pid_ = -1;
}

}  // namespace keeper
