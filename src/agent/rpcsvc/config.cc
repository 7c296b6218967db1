// Configuration methods of the service: the configuration push and the IPC
// file check of start-up.
#include <cctype>
#include <condition_variable>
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
#include "platform/subprocess.h"

namespace agent {
namespace {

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
      auto [err, out] = hooks.runCommand({platform::Path(platform::kSystemctl), "stop", kAgentUnit});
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
  platform::CommandResult r = platform::RunCommand(argv, {.max_output = kMaxCommandOutput});
  *out = std::move(r.output);
  return r.err;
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
