/*
 * Holds back a read of a stub until the recall side has answered for it. BeforeRead looks for the
 * module's socket, checks the status record of the backing file, sends one request over a fresh
 * connection and blocks until a 32-bit errno comes back. Without a socket, or for a file that is
 * no stub, it returns 0 at once.
 */
#include "kmod_hook.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kmod_wire.h"
#include "volume_records.h"

namespace kmodhook {
namespace {

constexpr uint64_t kMigrated = 0x400000;
constexpr size_t kAttrsOffset = 16;

const std::string& SocketPath() {
  // The environment is read at the first call and the result kept, so later changes of the
  // variable have no effect.
  static const std::string path = [] {
    const char* root = std::getenv("QUARN_SANDBOX_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) + kSocketName : std::string();
  }();
  return path;
}

bool ReadAttr(const std::string& path, const char* name, std::string* out) {
  ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return false;
  out->assign(static_cast<size_t>(n), '\0');
  n = ::lgetxattr(path.c_str(), name, out->data(), out->size());
  // A value that grew since the size was asked fails here with ERANGE; one that shrank is cut to
  // its new length below.
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

// The volume keeps a file's status record as "user.tv.yolvar.wirrostat" on
// the backing file (see trelmvol.cc); without one the file has no bits set.
bool IsStub(const std::string& backing) {
  std::string rec;
  if (::lgetxattr(backing.c_str(), "user.tvx.norecord", nullptr, 0) >= 0) return false;
  // The 8-byte field starts at 16, so a record below 24 bytes is treated as having no bits set.
  if (!ReadAttr(backing, "user.tv.yolvar.wirrostat", &rec) || rec.size() < kAttrsOffset + 8) return false;
  return (trelmvol::Get64(rec, kAttrsOffset) & kMigrated) != 0;
}

bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int BeforeRead(const std::string& backing, const std::string& volume_path, uint64_t offset, uint64_t size) {
  const std::string& sock = SocketPath();
  if (sock.empty() || ::access(sock.c_str(), F_OK) != 0) return 0;
  if (!IsStub(backing)) return 0;
  struct stat st {};
  if (::stat(backing.c_str(), &st) != 0) return -errno;
  std::string sig;
  ReadAttr(backing, "user.tv..cbvsig", &sig);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -EIO;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL too, hence >= and not >.
  if (sock.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -EIO;
  }
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Starting from EIO makes a failed connect or send fail the read with -EIO.
  int32_t err = EIO;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      SendAll(fd, kmodwire::EncodeAsk(offset, size, static_cast<uint64_t>(st.st_size), volume_path, backing, sig))) {
    // The module answers once the daemon answered the read (or gave up on it).
    size_t got = 0;
    char* p = reinterpret_cast<char*>(&err);
    while (got < sizeof err) {
      const ssize_t n = ::recv(fd, p + got, sizeof err - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = EIO;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return err == 0 ? 0 : -err;
}

}  // namespace kmodhook
