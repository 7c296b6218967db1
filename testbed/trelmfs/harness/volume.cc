#include "volume.h"

#include "mounting.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace trelmfs {
namespace {

bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

std::string VolumeMount::Unavailable() {
  if (::geteuid() != 0) return "the volume emulator needs root (FUSE mounts)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "the volume emulator needs /dev/fuse";
  if (::access(TRELMVOL_BINARY, X_OK) != 0) return std::string("volume emulator binary missing: ") + TRELMVOL_BINARY;
  return "";
}

bool VolumeMount::Start(const std::string& root, const std::string& name, std::string* err, bool list_in_mtab) {
  backing_ = root + "/.trelmvol/" + name;
  mnt_ = root + "/media/trelm/" + name;
  events_ = backing_ + ".events";
  if (!MakeDirs(backing_) || !MakeDirs(mnt_)) {
    *err = "mkdir for volume " + name + ": " + std::strerror(errno);
    return false;
  }
  std::string bin = TRELMVOL_BINARY;
  std::string events_flag = "--events";
  std::vector<char*> argv = {bin.data(), backing_.data(), mnt_.data(), events_flag.data(), events_.data(), nullptr};
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    *err = "cannot start " + bin + ": " + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(1);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!IsFuseMount(mnt_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *err = "trelmvol exited before mounting " + mnt_;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      *err = "trelmvol did not mount " + mnt_ + " in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (list_in_mtab) {
    MakeDirs(root + "/etc");
    std::ofstream mtab(root + "/etc/mtab", std::ios::app);
    mtab << name << " " << mnt_ << " trelmvol rw,relatime 0 0\n";
    if (!mtab) {
      *err = "cannot write " + root + "/etc/mtab";
      Stop();
      return false;
    }
  }
  return true;
}

void VolumeMount::Stop() {
  EndChild(&pid_);
  if (!mnt_.empty()) {
    if (IsFuseMount(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    ::rmdir(mnt_.c_str());
    mnt_.clear();
  }
}

}  // namespace trelmfs
