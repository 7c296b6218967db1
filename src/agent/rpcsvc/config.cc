// Configuration methods of the service: the configuration push and the IPC
// file check of start-up.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/register/register.h"
#include "agent/rpcsvc/internal.h"
#include "agent/rpcsvc/service.h"
#include "engine/core/state.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"

extern char** environ;

namespace agent {
namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kAgentUnit = "tepra-quarn-agent.service";
constexpr size_t kMaxCommandOutput = 64 * 1024;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The task that stops the agent after a disabling push. One at a time: a
// second disabling push while one waits starts no other. Stopped and joined
// at exit.
std::mutex g_disable_mu;
bool g_disable_pending = false;  // GUARDED_BY(g_disable_mu)
std::jthread g_disable_task;     // GUARDED_BY(g_disable_mu)

void StartDisableTask() {
  std::lock_guard lock(g_disable_mu);
  if (g_disable_pending) return;
  g_disable_pending = true;
  // A previous task has cleared its flag and is ending: joining is quick.
  if (g_disable_task.joinable()) g_disable_task.join();
  const ServiceHooks hooks = Hooks();
  g_disable_task = std::jthread([hooks](std::stop_token st) {
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, st, hooks.disableDelay, [] { return false; });
    }
    if (!st.stop_requested()) {
      auto [err, out] = hooks.runCommand({platform::Path(kSystemctl), "stop", kAgentUnit});
      if (err) qlog::Errorf("Failed to stop agent %v %s", err, out);
    }
    std::lock_guard relock(g_disable_mu);
    g_disable_pending = false;
  });
}

}  // namespace

// Runs `argv` (no shell), standard input from /dev/null, standard error
// discarded; collects standard output (bounded) and waits for the end.
// The error has Go's texts: "exit status N", "signal: ...", "fork/exec P: ...".
errs::error RunCommandCapture(const std::vector<std::string>& argv, std::string* out) {
  out->clear();
  if (argv.empty()) return errs::New("exec: no command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::New("pipe: " + platform::Errno(errno).Error());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errs::New("fork/exec " + argv[0] + ": " + platform::Errno(rc).Error());
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      const size_t room = kMaxCommandOutput - std::min(out->size(), kMaxCommandOutput);
      out->append(buf, std::min(static_cast<size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return errs::New("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return errs::New(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return nullptr;
}

errs::error UpdateAgentConfig(const discovery::AgtQuarnInfo& conf, RPCResp* reply) {
  if (errs::error err = acfg::Writeconfigfile(conf)) {
    qlog::Errorf("Error while writing to agent config ipc file");
    qlog::Debugf("IPC file write error: %v", err);
    reply->Err = true;
    reply->HttpErrorCode = "ErrInternalError";
    reply->HttpErrorMessage = "Error while writing to agent config ipc file";
    reply->HttpRespCode = 400;
    return nullptr;
  }
  acfg::ApplyNewConfig(conf);
  ApplyPeerPolicy(conf);

  const std::string current = engine::AgentPort();
  const std::string& port = conf.Asi.AgtPort;
  if (!current.empty() && current != port) {
    if (errs::error err = RegisterWithVorn(port)) {
      qlog::Errorf("Registration with the new agent port %s failed, retrying in the background: %v", port, err);
      engine::SetAgentPort(port);
      StartRetryRegisterWithVorn();
    } else {
      engine::SetAgentPort(port);
    }
  }

  if (Lower(conf.Asi.AgentsIsEnabled) == "no") {
    qlog::Infof("Agent disabled exiting...");
    StartDisableTask();
  }
  return nullptr;
}

errs::error CheckAndUpdateIPCConf(const acfg::AgtQuarnInfo& conf) {
  auto [onDisk, err] = acfg::Readconfigfile();
  if (!err && onDisk == conf) return nullptr;
  return acfg::Writeconfigfile(conf);
}

}  // namespace agent
