#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/syserr.h"

extern char** environ;

namespace platform {
namespace {

// Go's name of a signal: the C library's description with a small first
// letter ("killed", "terminated", "segmentation fault").
std::string SignalName(int sig) {
  const char* d = ::strsignal(sig);
  std::string name = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Appends to `out`; when it has to grow, its bytes move to a bigger buffer
// and the old one is wiped before it is freed (the output may hold a secret).
void AppendWiping(std::string& out, const char* data, size_t n) {
  if (out.size() + n > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + n));
    bigger.append(out);
    ::explicit_bzero(out.data(), out.size());
    out.swap(bigger);
  }
  out.append(data, n);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult r;
  if (argv.empty()) {
    r.err = errs::New("exec: no command");
    return r;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.err = errs::New("pipe: " + Errno(errno).Error());
    return r;
  }
  // Standard input from a socket when there is input: a tool that ends
  // without reading it must not raise SIGPIPE here (MSG_NOSIGNAL).
  int in[2] = {-1, -1};
  if (!options.input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    r.err = errs::New("socketpair: " + Errno(errno).Error());
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = options.search_path
                     ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ)
                     : ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (in[1] >= 0) ::close(in[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (in[0] >= 0) ::close(in[0]);
    r.err = errs::New("fork/exec " + argv[0] + ": " + Errno(rc).Error());
    return r;
  }
  r.started = true;
  if (in[0] >= 0) {
    (void)::send(in[0], options.input.data(), options.input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(in[0], SHUT_WR);
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || r.output.size() > options.max_output) {
      r.timed_out = left <= 0;
      r.truncated = !r.timed_out;
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (pr < 0 && errno != EINTR) {
      killed = true;
      break;
    }
    if (pr <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    AppendWiping(r.output, buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(out[0]);
  if (in[0] >= 0) ::close(in[0]);
  if (r.output.size() > options.max_output) {
    ::explicit_bzero(r.output.data() + options.max_output, r.output.size() - options.max_output);
    r.output.resize(options.max_output);
  }

  // A tool that closed its output may still run: the time limit holds for
  // its end as well.
  int status = 0;
  for (auto pause = std::chrono::milliseconds(1);;) {
    if (killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (killed) {
    r.err = errs::New("signal: killed");
  } else if (WIFEXITED(status)) {
    r.exited = true;
    if (WEXITSTATUS(status) != 0) r.err = errs::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = errs::New("signal: " + SignalName(WTERMSIG(status)));
  }
  return r;
}

}  // namespace platform
