/*
 * Answers the requests that add and remove volumes, and where mounting is configured runs one
 * trelmvol process per added volume. An add checks the request, starts the process, waits until
 * its mount is live, lists it in the mount table and only then puts the volume in the model. A
 * removal undoes this in the order model, table, process, backing folder. Both share g_added,
 * which ties a volume name to its process and folders so that a later removal or the final cleanup
 * can find them.
 */
#include "volume_admin.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace trelmfs {
namespace {

constexpr long kFuseMagic = 0x65735546;

// pid is -1 when there is no child left to signal or reap.
struct Added {
  pid_t pid = -1;
  std::string mnt, backing;
};

std::mutex g_added_mu;
std::map<std::string, Added> g_added;  // GUARDED_BY(g_added_mu)

std::string Reply(const char* element, const std::string& name, const std::string& result) {
  return std::string("<") + element + "><volumeName>" + Esc(name) + "</volumeName>" + result + "</" + element + ">";
}

// Until the volume is mounted, statfs on the folder reports the file system the folder lies on, so
// a change to FUSE is the sign that the mount is live.
bool IsFuseMount(const std::string& path) {
  struct statfs st;
  return ::statfs(path.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
}

// The name becomes a folder under both roots and a space-separated field of the mount table: a
// slash or ".." would lead out of the roots, and a space would shift the fields.
bool PlainName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos && n.find(' ') == std::string::npos;
}

// Rewrites the mount table through a new file and a rename.
bool RewriteMtab(const std::string& path, const std::string& content) {
  // The new file lies beside the old one because rename cannot cross file systems; readers see
  // either the old table or the new one.
  const std::string tmp = path + ".trelmfs";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// Both name and type must match: for "vol1", the line "vol1 /media/vol1 trelmvol rw" goes, while
// "vol1 /mnt ext4 rw" stays.
void DropMtabLine(const std::string& mtab, const std::string& name) {
  std::ifstream in(mtab);
  if (!in) return;
  std::string line, kept;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string volume, mount, type;
    fields >> volume >> mount >> type;
    if (volume == name && type == "trelmvol") continue;
    kept += line + "\n";
  }
  in.close();
  RewriteMtab(mtab, kept);
}

void Unmount(Added& a) {
  if (a.pid > 0) {
    ::kill(a.pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid gives 0 while the child still runs; its pid or an error ends the wait.
    while (::waitpid(a.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(a.pid, SIGKILL);
        ::waitpid(a.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once reaped, the pid may be reused by another process, so it must not be signalled again.
    a.pid = -1;
  }
  // A killed process may leave its mount behind. Detaching works even while files are open, and
  // rmdir fails on a live mount point.
  if (IsFuseMount(a.mnt)) ::umount2(a.mnt.c_str(), MNT_DETACH);
  ::rmdir(a.mnt.c_str());
}

// Mounts the new volume; an error text, or "" when it is mounted and listed.
std::string Mount(const Mounting& mt, const std::string& name, Added* out) {
  Added a;
  a.backing = mt.backingRoot + "/" + name;
  a.mnt = mt.mediaRoot + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(a.backing + "/._YOLVAR", ec);
  if (!ec) std::filesystem::create_directories(a.mnt, ec);
  if (ec) return "mkdir: " + ec.message();
  std::string bin = mt.trelmvol;
  std::vector<char*> argv = {bin.data(), a.backing.data(), a.mnt.data(), nullptr};
  a.pid = ::fork();
  if (a.pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (a.pid == 0) {
    // The request runs in a file-system thread that blocks every signal; the
    // volume must see SIGTERM to unmount itself. (No parent-death signal:
    // it would follow that thread, not the emulator.)
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(bin.c_str(), argv.data());
    // _exit skips the exit handlers and stream buffers copied from the emulator. The parent's wait
    // loop then sees the child end.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!IsFuseMount(a.mnt)) {
    int status = 0;
    if (::waitpid(a.pid, &status, WNOHANG) == a.pid) {
      // The child is already reaped here, so only the empty mount folder is left to remove.
      a.pid = -1;
      ::rmdir(a.mnt.c_str());
      return "trelmvol ended before mounting " + a.mnt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Unmount(a);
      return "trelmvol did not mount " + a.mnt + " in time";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream mtab(mt.mtab, std::ios::app);
  mtab << name << " " << a.mnt << " trelmvol rw,relatime 0 0\n";
  if (!mtab) {
    Unmount(a);
    return "cannot write " + mt.mtab;
  }
  *out = a;
  return "";
}

}  // namespace

std::string AddVolumeAnswer(Model& m, const Element& req) {
  const Element* n = req.Child("volumeName");
  const Element* p = req.Child("poolName");
  const std::string name = n ? n->text : "";
  if (!PlainName(name)) return Reply("addVolume", name, Result("22", "bad volume name"));
  if (m.FindVolume(name) != nullptr) return Reply("addVolume", name, Result("17", "volume exists"));
  if (p == nullptr || m.FindPool(p->text) == nullptr) return Reply("addVolume", name, Result("2", "pool not found"));
  Volume v;
  v.name = name;
  v.pool = p->text;
  v.state = req.Attr("state", "mounted");
  // Without mounting the volume exists in the model alone and its mountPoint stays empty.
  if (m.mounting) {
    Added a;
    if (std::string why = Mount(*m.mounting, name, &a); !why.empty()) {
      return Reply("addVolume", name, Result("5", "mount failed: " + why));
    }
    v.mountPoint = a.mnt;
    std::lock_guard lock(g_added_mu);
    g_added[name] = a;
  }
  m.volumes.push_back(std::move(v));
  return Reply("addVolume", name, Result("0", "zOK success"));
}

std::string RemoveVolumeAnswer(Model& m, const Element& req) {
  const Element* n = req.Child("volumeName");
  const std::string name = n ? n->text : "";
  auto it = std::find_if(m.volumes.begin(), m.volumes.end(), [&](const Volume& v) { return v.name == name; });
  if (it == m.volumes.end()) return Reply("removeVolume", name, Result("2", "volume not found"));
  m.volumes.erase(it);
  if (m.mounting) DropMtabLine(m.mounting->mtab, name);
  std::lock_guard lock(g_added_mu);
  // Volumes loaded from JSON have no entry here, so their mounts and backing folders are left
  // alone.
  if (auto a = g_added.find(name); a != g_added.end()) {
    Unmount(a->second);
    std::error_code ec;
    // This deletes the volume's data, so it comes after the unmount; with ec a failure does not
    // throw and the reply is still success.
    std::filesystem::remove_all(a->second.backing, ec);
    g_added.erase(a);
  }
  return Reply("removeVolume", name, Result("0", "zOK success"));
}

// Unlike a removal, this keeps the backing folders, the mount table lines and the model's volumes.
void UnmountAddedVolumes() {
  std::lock_guard lock(g_added_mu);
  for (auto& [name, a] : g_added) Unmount(a);
  g_added.clear();
}

}  // namespace trelmfs
