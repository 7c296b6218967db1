#include "mounting.h"

#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace trelmfs {

bool IsFuseMount(const std::string& path) {
  constexpr long kFuseMagic = 0x65735546;
  struct statfs st;
  return ::statfs(path.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

void EndChild(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
