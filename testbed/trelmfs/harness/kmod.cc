/*
 * Runs the DOREDOR_BINARY program as a child and makes <root>/dev/quarn a link to the `quarn`
 * entry in its mount. Start creates the directories, waits for both the mount and the socket, and
 * sets the link last, so the device path appears only once something serves it. Control then
 * exchanges JSON through the mount's `control` file, and Log builds on it. Stop ends the child
 * before it removes the mount, link and socket.
 */
#include "kmod.h"

#include "mounting.h"

#include <fcntl.h>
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
#include <thread>
#include <vector>

namespace trelmfs {
std::string KernelModule::Unavailable() {
  if (::geteuid() != 0) return "the kernel module stand-in needs root (FUSE mounts)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "the kernel module stand-in needs /dev/fuse";
  if (::access(DOREDOR_BINARY, X_OK) != 0) return std::string("kernel module stand-in missing: ") + DOREDOR_BINARY;
  return "";
}

bool KernelModule::Start(const std::string& root, std::string* err) {
  root_ = root;
  mnt_ = root + "/.doredor";
  dev_ = root + "/dev/quarn";
  sock_ = root + "/.doredor.sock";
  // Existing directories are accepted. Stop removes the mount point but leaves <root>/dev in
  // place.
  for (const std::string& d : {mnt_, root + "/dev"}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      *err = "mkdir " + d + ": " + std::strerror(errno);
      return false;
    }
  }
  pid_ = StartChild({DOREDOR_BINARY, mnt_, sock_}, err);
  if (pid_ < 0) return false;
  // The mount alone is not enough: the extra condition also waits for the socket file. The wait
  // gets the address of pid_, so the value is tested again before Stop is called.
  if (!WaitForMount(&pid_, "doredor", mnt_, [&] { return ::access(sock_.c_str(), F_OK) == 0; }, err)) {
    if (pid_ > 0) Stop();
    return false;
  }
  ::unlink(dev_.c_str());
  if (::symlink((mnt_ + "/quarn").c_str(), dev_.c_str()) != 0) {
    *err = "symlink " + dev_ + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  return true;
}

void KernelModule::Stop() {
  EndChild(&pid_);
  if (!mnt_.empty()) {
    // Detaching works even while a process still has files open there, and it has to come before
    // the rmdir, which fails on a mount point.
    if (IsFuseMount(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    ::unlink(dev_.c_str());
    ::unlink(sock_.c_str());
    ::rmdir(mnt_.c_str());
    // Marks the module as stopped, so a repeated Stop skips the cleanup.
    mnt_.clear();
  }
}

nlohmann::json KernelModule::Control(const nlohmann::json& cmd) {
  const std::string path = mnt_ + "/control";
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {{"ok", false}, {"error", "open " + path + ": " + std::strerror(errno)}};
  const std::string text = cmd.dump();
  size_t done = 0;
  // A write may accept only part of the text, so the loop goes on from `done`; an interrupted call
  // is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return {{"ok", false}, {"error", "write " + path}};
    }
    done += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded()) return {{"ok", false}, {"error", "reply is not JSON: " + reply}};
  return j;
}

nlohmann::json KernelModule::Log() {
  nlohmann::json r = Control({{"op", "log"}});
  // A failed command has no "records", so it gives an empty array, the same as an empty log.
  // Callers that must tell them apart need Control.
  return r.value("records", nlohmann::json::array());
}

}  // namespace trelmfs
