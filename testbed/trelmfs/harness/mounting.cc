/*
 * Starts and ends the harness's FUSE helper processes and tells when their mounts are up. A caller
 * forks one with StartChild, polls it with WaitForMount and later passes the same pid variable to
 * EndChild. That variable is the shared state: it becomes -1 once the child is reaped, so a pid
 * the system may have reused gets no signal.
 */
#include "mounting.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace trelmfs {

bool IsFuseMount(const std::string& path) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs st;
  return ::statfs(path.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

pid_t StartChild(std::vector<std::string> argv, std::string* err) {
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *err = "cannot start " + argv[0] + ": " + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would come any more; a changed
    // parent pid shows that, and the child ends itself.
    if (::getppid() != parent) _exit(1);
    ::execv(cargv[0], cargv.data());
    _exit(127);
  }
  return pid;
}

bool WaitForMount(pid_t* pid, const std::string& name, const std::string& mnt, const std::function<bool()>& ready, std::string* err) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!IsFuseMount(mnt) || !ready()) {
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      *err = name + " exited before mounting " + mnt;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *err = name + " did not mount " + mnt + " in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void EndChild(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid returns 0 while the child still runs; its pid, or -1 when there is no such child left,
  // ends the loop.
  while (::waitpid(*pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *pid = -1;
}

nlohmann::json VolumeMounting(const std::string& root) {
  return {{"mtab", root + "/etc/mtab"},
          {"mediaRoot", root + "/media/trelm"},
          {"backingRoot", root + "/.trelmvol"},
          {"trelmvol", TRELMVOL_BINARY}};
}

}  // namespace trelmfs
