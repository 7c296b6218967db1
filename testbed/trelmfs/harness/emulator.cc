/*
 * Runs the trelmfs binary as a child process and talks to it through the control file in its
 * mount. Start forks the child, waits until the mount answers and links the two top directories to
 * it; the command helpers need that to have succeeded. They build JSON commands for Control, which
 * opens the control file anew each time, writes, rewinds and reads the reply to its end. When that
 * fails, Control returns an error object, which the helpers turn into a default result or ignore.
 * Stop undoes a full or partial Start.
 */
#include "emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace trelmfs {
namespace {

// Reads two digits per byte: "4a0a" gives "J" and a newline. A single digit left at the end is
// ignored, and std::stoi throws on text that does not start as hexadecimal.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Compares text, so `mnt` must be spelled as the kernel lists it: absolute, with symbolic links
// resolved.
bool IsMounted(const std::string& mnt) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, rest;
  while (in >> dev >> dir) {
    std::getline(in, rest);
    if (dir == mnt) return true;
  }
  return false;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string h;
  // The unsigned type keeps bytes above 0x7f from giving a negative index: 0xaf becomes 10 and 15,
  // so "af".
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 0xF];
  }
  return h;
}

std::string Emulator::Unavailable() {
  if (geteuid() != 0) return "the management-file emulator needs root (FUSE mounts)";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "the management-file emulator needs /dev/fuse";
  if (access(TRELMFS_BINARY, X_OK) != 0) return std::string("emulator binary missing: ") + TRELMFS_BINARY;
  return "";
}

bool Emulator::Start(const std::string& root, std::string* err) {
  root_ = root;
  mnt_ = root + "/.trelm";
  // A directory left by an earlier run is reused.
  if (mkdir(mnt_.c_str(), 0755) != 0 && errno != EEXIST) {
    *err = "mkdir " + mnt_ + ": " + strerror(errno);
    return false;
  }
  std::string bin = TRELMFS_BINARY;
  std::vector<char*> argv = {bin.data(), mnt_.data(), nullptr};
  // Read before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    *err = "cannot start " + bin + ": " + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // The emulator unmounts and ends when the test process goes away.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would come, so the child checks and
    // leaves by itself.
    if (getppid() != parent) _exit(1);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit keeps the forked copy from running the test process's
    // exit handlers.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const std::string control = mnt_ + "/.control";
  for (;;) {
    // Both tests are needed: the plain directory exists before the mount, and the access call
    // shows that the mounted file system answers.
    if (IsMounted(mnt_) && access(control.c_str(), F_OK) == 0) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its number may be reused; -1 keeps Stop from signalling an
      // unrelated process.
      pid_ = -1;
      *err = "trelmfs exited before mounting " + mnt_;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      *err = "trelmfs did not mount " + mnt_ + " in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* top : {"_admin", "admin"}) {
    const std::string link = root + "/" + top;
    unlink(link.c_str());
    // The target is relative, ".trelm/_admin" for example, and resolves from the link's own
    // directory, `root`.
    if (symlink((".trelm/" + std::string(top)).c_str(), link.c_str()) != 0) {
      *err = "symlink " + link + ": " + strerror(errno);
      Stop();
      return false;
    }
  }
  return true;
}

void Emulator::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid returns 0 while the child is still running. After 10 seconds it is killed, and the
    // blocking wait then reaps it.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (!mnt_.empty()) {
    // A killed child cannot unmount for itself. The lazy unmount also works while files in the
    // tree are still open.
    if (IsMounted(mnt_)) umount2(mnt_.c_str(), MNT_DETACH);
    for (const char* top : {"_admin", "admin"}) unlink((root_ + "/" + top).c_str());
    rmdir(mnt_.c_str());
    // The empty path marks the emulator as stopped, so a second call, such as the destructor's,
    // does nothing.
    mnt_.clear();
  }
}

nlohmann::json Emulator::Control(const nlohmann::json& cmd) {
  const std::string path = mnt_ + "/.control";
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {{"ok", false}, {"error", "open " + path + ": " + strerror(errno)}};
  std::string reply;
  // The rewind must use the same descriptor, because the reply belongs to that open handle. If
  // either step fails, `reply` stays empty and is reported below as unreadable.
  if (WriteAll(fd, cmd.dump()) && lseek(fd, 0, SEEK_SET) == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded()) return {{"ok", false}, {"error", "unreadable control reply: " + reply}};
  return j;
}

bool Emulator::Load(const nlohmann::json& model) {
  return Control({{"op", "load"}, {"model", model}}).value("ok", false);
}

nlohmann::json Emulator::Model() { return Control({{"op", "model"}}).value("model", nlohmann::json()); }

std::vector<RecordedRequest> Emulator::Requests() {
  std::vector<RecordedRequest> out;
  const nlohmann::json j = Control({{"op", "requests"}});
  for (const auto& r : j.value("requests", nlohmann::json::array())) {
    RecordedRequest rr;
    rr.path = r.value("path", "");
    rr.data = Unhex(r.value("hex", ""));
    rr.writes = r.value("writes", 0);
    // The typed default makes value() return 64 bits; a plain 0 would convert the id to int.
    rr.handle = r.value("handle", uint64_t{0});
    rr.answered = r.value("answered", false);
    out.push_back(std::move(rr));
  }
  return out;
}

void Emulator::ClearRequests() { Control({{"op", "clear"}}); }

void Emulator::CannedReply(const std::string& path, const std::vector<ReplyPart>& parts, int times) {
  nlohmann::json list = nlohmann::json::array();
  // Sent as hex so that a reply may hold bytes that JSON text cannot carry.
  for (const ReplyPart& p : parts) list.push_back({{"hex", Hex(p.data)}, {"repeat", p.repeat}});
  Control({{"op", "reply"}, {"path", path}, {"parts", list}, {"times", times}});
}

void Emulator::CannedReply(const std::string& path, const std::string& data, int times) {
  Control({{"op", "reply"}, {"path", path}, {"hex", Hex(data)}, {"times", times}});
}

void Emulator::Fault(const nlohmann::json& fault) {
  nlohmann::json cmd = fault;
  cmd["op"] = "fault";
  Control(cmd);
}

bool Emulator::WaitNoOpenHandles(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The default -1 keeps a failed command from counting as zero handles. The query comes before
    // the deadline test, so even a zero timeout asks once.
    if (Control({{"op", "handles"}}).value("open", -1) == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace trelmfs
