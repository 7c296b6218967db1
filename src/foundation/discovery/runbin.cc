#include "foundation/discovery/runbin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "platform/syserr.h"

extern char** environ;

namespace discovery {
namespace {

// Go's text of a system error ("no such file or directory").
std::string SysText(int err) { return platform::Errno(err).Error(); }


// Reaps the child; kills its whole group first when `kill_first`.
void Reap(pid_t pid, bool kill_first) {
  if (kill_first) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::pair<errs::error, std::string> RunBin(std::string_view prefix, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const RunLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errs::New("pipe: " + SysText(errno)), ""};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {errs::New("fork/exec " + program + ": " + SysText(rc)), ""};
  }

  // Read everything (bounded in size and time), then reap.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limits.Timeout;
  errs::error readErr;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      readErr = errs::New(program + ": no answer within " + std::to_string(limits.Timeout.count()) + " ms");
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      readErr = errs::New("read " + program + " output: " + SysText(errno));
      break;
    }
    if (pr == 0) continue;  // deadline check at the top
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errs::New("read " + program + " output: " + SysText(errno));
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limits.MaxOutput) {
      readErr = errs::New(program + ": output larger than " + std::to_string(limits.MaxOutput) + " bytes");
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  Reap(pid, /*kill_first=*/static_cast<bool>(readErr));
  if (readErr) return {readErr, ""};

  // Lines as Go's line scanner gives them: "\n" ends a line, a "\r" before it
  // is dropped, a last line without "\n" counts.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    const size_t next = (end == std::string::npos) ? out.size() : end + 1;
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + pos, end - pos);
    if (line.size() > limits.MaxLine) return {errs::New("bufio.Scanner: token too long"), ""};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (prefix.empty()) return {nullptr, std::string(line)};
    if (line.substr(0, prefix.size()) == prefix) {
      const size_t dot = line.find('.');
      return {nullptr, dot == std::string_view::npos ? std::string() : std::string(line.substr(dot))};
    }
    pos = next;
  }
  return {errs::New("String not found"), ""};
}

}  // namespace discovery
