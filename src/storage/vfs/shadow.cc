// The Mirl shadow map through the Wirro console.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/qlog.h"
#include "storage/manage/volume_info.h"
#include "storage/vfs/lines.h"
#include "storage/vfs/vfs.h"

extern char** environ;

namespace vfs {
namespace {

std::atomic<int64_t> g_console_timeout_ms{30000};

// The console's answers are a few lines; more than this is not a console.
constexpr size_t kMaxConsoleOutput = 1 << 20;
constexpr std::string_view kConsoleInput = "dummy reader";

// Runs "wirrocon volume <volume>" from the search path with kConsoleInput on
// its standard input and returns its standard output. False when it cannot
// be started, exceeds the time or output limit (its process group is then
// killed), or ends with a status other than 0. The child is always reaped.
bool RunConsole(const std::string& volume, std::string* out) {
  int in[2], outp[2];
  // A socket for standard input: a console that exits without reading must
  // not raise SIGPIPE in this process (MSG_NOSIGNAL).
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string prog = "wirrocon", arg1 = "volume", arg2 = volume;
  char* argv[] = {prog.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[1]);
  ::close(outp[1]);
  if (rc != 0) {
    ::close(in[0]);
    ::close(outp[0]);
    return false;
  }
  (void)::send(in[0], kConsoleInput.data(), kConsoleInput.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(in[0], SHUT_WR);

  const auto limit = std::chrono::milliseconds(g_console_timeout_ms.load());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool failed = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      qlog::LogFields{qlog::kUplAgent, qlog::kOpTierCreate, nullptr}.Errorf(
          "wirrocon volume %s gave no answer within %v, stopped", volume, limit);
      failed = true;
      break;
    }
    pollfd p{outp[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    if (pr <= 0) continue;
    const ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxConsoleOutput) {
      failed = true;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(outp[0]);
  ::close(in[0]);
  if (failed) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string JoinContinuationLines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\t') {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

void SetConsoleTimeout(std::chrono::milliseconds timeout) { g_console_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds ConsoleTimeout() { return std::chrono::milliseconds(g_console_timeout_ms.load()); }

void InitMirlShadowMap(const std::vector<std::string>& volumes, std::map<std::string, std::string>& shadows) {
  const qlog::LogFields listLog{qlog::kUplAgent, qlog::kOpListVol, nullptr};
  const qlog::LogFields tierLog{qlog::kUplAgent, qlog::kOpTierCreate, nullptr};
  for (const std::string& volume : volumes) {
    manage::VolumeInfoT info;
    if (errs::error err = manage::GetVolumeInfo(qlog::kOpListVol, volume, &info)) {
      listLog.Errorf("Error getting volume details for volume: %s", volume);
      continue;
    }
    if (info.VolumeState != "mounted") {
      listLog.Infof("Volume %s is not mounted, skipping.", volume);
      continue;
    }
    std::string raw;
    if (!RunConsole(volume, &raw)) continue;
    const std::string out = JoinContinuationLines(raw);
    tierLog.Debugf("wirrocon returned %s", out);
    if (out.find("Quarn Shadow Mount point") != std::string::npos) continue;
    if (out.find("Shadow Mount point") == std::string::npos) continue;
    const auto tokens = detail::SplitBlank(out);
    for (size_t i = 0; i + 3 < tokens.size(); ++i) {
      if (tokens[i] != "Shadow" || tokens[i + 1] != "Mount" || tokens[i + 2] != "point:") continue;
      // The value ends at its line's end: a token that runs on past a line
      // feed carries the next line's text.
      std::string_view value = tokens[i + 3];
      value = value.substr(0, value.find('\n'));
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      tierLog.Debugf("Adding value %s", value);
      shadows[volume] = std::string(value);
    }
  }
}

}  // namespace vfs
