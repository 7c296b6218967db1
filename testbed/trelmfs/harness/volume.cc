/*
 * Mounts one emulated volume by running the emulator as a child process, and takes the mount down
 * again. Start makes the folders, launches the child, waits for the FUSE mount and then appends
 * the mtab line, so a listed volume is already mounted. Stop ends the child before it touches the
 * mount point.
 */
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
  // For /a/b this makes /a at i = 2 and /a/b at i = 4; starting at 1 skips the empty part before
  // the leading slash.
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
  pid_ = StartChild({TRELMVOL_BINARY, backing_, mnt_, "--events", events_}, err);
  if (pid_ < 0) return false;
  if (!WaitForMount(&pid_, "trelmvol", mnt_, [] { return true; }, err)) {
    if (pid_ > 0) Stop();
    return false;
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
    // A killed child can leave its mount behind, and rmdir fails on a mount point, so it is
    // detached first.
    if (IsFuseMount(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    ::rmdir(mnt_.c_str());
    mnt_.clear();
  }
}

}  // namespace trelmfs
