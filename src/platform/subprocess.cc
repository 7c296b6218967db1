/*
 * Starts a program with posix_spawn, gathers its output through pipes and turns its end into a
 * CommandResult. RunCommand prepares the descriptors, spawns, sends the input, polls the pipes
 * until they reach end of file and then waits for the child. A stop request, the time limit, too
 * much output or a failed poll sets `killed`, on which the wait loop kills the process group and
 * reaps the child. Both loops share one deadline.
 */
#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/syserr.h"

// Handed to both spawn calls, so the child gets this process's environment.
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
  // The growth is done by hand because std::string would free its old buffer unwiped. With size
  // and capacity both 8192, adding 4096 bytes reserves 16384; after the swap the wiped buffer is
  // freed with `bigger`. The final append then fits without another reallocation.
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
  // Close-on-exec keeps these descriptors out of other children started at the same time; a copy
  // of the write end held there would delay end of file. The dup2 actions below give the child its
  // own copies without the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.err = errs::New("pipe: " + Errno(errno).Error());
    return r;
  }
  int errp[2] = {-1, -1};
  if (options.keep_stderr && ::pipe2(errp, O_CLOEXEC) != 0) {
    r.err = errs::New("pipe: " + Errno(errno).Error());
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  // Standard input from a socket when there is input: a tool that ends
  // without reading it must not raise SIGPIPE here (MSG_NOSIGNAL).
  int in[2] = {-1, -1};
  if (!options.input.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    r.err = errs::New("socketpair: " + Errno(errno).Error());
    // errp is still -1 when standard error is not kept.
    for (int fd : {out[0], out[1], errp[0], errp[1]}) {
      if (fd >= 0) ::close(fd);
    }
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
  if (errp[1] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) below
  // reach the tool's own children too.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The spawn calls need a null-terminated array. Its pointers refer to the strings in `argv`,
  // which outlive the call.
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = options.search_path
                     ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ)
                     : ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // The parent must drop its copies of the child's ends, otherwise the pipes would never report
  // end of file.
  if (errp[1] >= 0) ::close(errp[1]);
  if (in[1] >= 0) ::close(in[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (errp[0] >= 0) ::close(errp[0]);
    if (in[0] >= 0) ::close(in[0]);
    // posix_spawn returns the error number itself and does not report through errno.
    r.err = errs::New("fork/exec " + argv[0] + ": " + Errno(rc).Error());
    return r;
  }
  r.started = true;
  // MSG_DONTWAIT keeps a tool that does not read from blocking us, and the shutdown gives it end
  // of file after the text.
  if (in[0] >= 0) {
    (void)::send(in[0], options.input.data(), options.input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(in[0], SHUT_WR);
  }

  // A stop request wakes the waits below through this descriptor.
  const int wake = options.stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  // If the stop was requested already, the callback runs during emplace, and the loop sees the
  // request on its first pass.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (wake >= 0) {
    onStop.emplace(options.stop, std::function<void()>([wake] {
                     const uint64_t one = 1;
                     (void)!::write(wake, &one, sizeof one);
                   }));
  }
  auto stopRequested = [&] { return options.stop.stop_requested(); };

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  char buf[4096];
  int outFd = out[0], errFd = errp[0];
  // Ends when the pipes are at end of file, not when the child exits: a grandchild that keeps
  // standard output open holds the loop until the deadline.
  while (outFd >= 0 || errFd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (stopRequested()) {
      r.stopped = true;
      killed = true;
      break;
    }
    // Output of exactly max_output bytes is allowed. With a limit of 10 and 11 bytes read, the
    // next pass sets `truncated`. When both limits are hit, the time limit is the one reported.
    if (left <= 0 || r.output.size() > options.max_output || r.error_output.size() > options.max_output) {
      r.timed_out = left <= 0;
      r.truncated = !r.timed_out;
      killed = true;
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    if (outFd >= 0) p[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) p[n++] = {errFd, POLLIN, 0};
    if (wake >= 0) p[n++] = {wake, POLLIN, 0};
    // The cap keeps a very long timeout within poll's int argument; the loop simply polls again.
    const int pr = ::poll(p, n, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (pr < 0 && errno != EINTR) {
      killed = true;
      break;
    }
    if (pr <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // The wake descriptor is never read: the check at the top of the loop acts on the stop
      // request itself.
      if (p[i].fd == wake || p[i].revents == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error retires this descriptor only. The number is closed after the
      // loop, in one place for all exits.
      if (got <= 0) {
        (p[i].fd == outFd ? outFd : errFd) = -1;
        continue;
      }
      AppendWiping(p[i].fd == outFd ? r.output : r.error_output, buf, static_cast<size_t>(got));
    }
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(out[0]);
  if (errp[0] >= 0) ::close(errp[0]);
  if (in[0] >= 0) ::close(in[0]);
  for (std::string* o : {&r.output, &r.error_output}) {
    // A read can overshoot the limit by up to one buffer, so the excess is wiped before the string
    // is shortened.
    if (o->size() > options.max_output) {
      ::explicit_bzero(o->data() + options.max_output, o->size() - options.max_output);
      o->resize(options.max_output);
    }
  }

  // A tool that closed its output may still run: the time limit holds for
  // its end as well.
  int status = 0;
  for (auto pause = std::chrono::milliseconds(1);;) {
    // The child has not been reaped yet, so its pid cannot belong to another process. The second
    // kill reaches it even if it has left its group. After SIGKILL the blocking waitpid is
    // expected to return soon.
    if (killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (stopRequested()) {
      r.stopped = true;
      killed = true;
      // Goes back to the branch above, which kills and reaps.
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(pause);
    // Pauses grow 1, 2, 4, 8, 16 and then stay at 20 ms: a quick end is noticed early, and a long
    // wait costs little.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Destroying the callback waits for one that is running on another thread. Only then may `wake`
  // be closed, or the callback could write to a reused descriptor.
  onStop.reset();
  if (wake >= 0) ::close(wake);
  // Comes before the status checks: once we decided to kill, the result reads "signal: killed" and
  // `exited` stays false, even if the tool ended by itself just before.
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
