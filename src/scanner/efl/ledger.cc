// The scanner's list of the epochs it started on a volume, kept in an
// attribute of the volume's root so that it moves with the volume.
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/gojson.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"
#include "scanner/efl/efl.h"
#include "storage/vfs/vfs.h"

namespace scanner::efl {
namespace {

// The list never grows past this: epochs that were never removed and that
// the file system dropped on its own are forgotten oldest first.
constexpr size_t kMaxOwnEpochs = 64;
constexpr size_t kMaxAttrBytes = 64 * 1024;

std::mutex g_ledger_mu;  // serialises the read-modify-write of the lists of this process

std::string AttrName() { return platform::XattrPrefix() + std::string(kOwnEpochsAttr); }

errs::error Read(const std::string& root, std::vector<std::string>& out) {
  out.clear();
  const std::string name = AttrName();
  const ssize_t size = ::lgetxattr(root.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return errno == ENODATA ? nullptr : platform::Errno(errno);
  if (static_cast<size_t>(size) > kMaxAttrBytes) return errs::New("list of the scanner's epochs is too long");
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t n = ::lgetxattr(root.c_str(), name.c_str(), value.data(), value.size());
  if (n < 0) return platform::Errno(errno);
  value.resize(static_cast<size_t>(n));
  if (value.empty()) return nullptr;
  return gojson::Unmarshal(value, out);
}

errs::error Write(const std::string& root, const std::vector<std::string>& list) {
  std::string value;
  if (errs::error err = gojson::Marshal(list, value)) return err;
  if (::lsetxattr(root.c_str(), AttrName().c_str(), value.data(), value.size(), 0) != 0) return platform::Errno(errno);
  return nullptr;
}

// Runs `change` on the volume's list and writes it back; failures are logged.
template <class F>
void Update(const std::string& volume, const char* what, F change) {
  std::lock_guard lk(g_ledger_mu);
  auto [root, err] = vfs::GetMountPathFromVolumeName(volume);
  std::vector<std::string> list;
  if (!err) err = Read(root, list);
  if (!err) {
    change(list);
    if (list.size() > kMaxOwnEpochs) list.erase(list.begin(), list.end() - kMaxOwnEpochs);
    err = Write(root, list);
  }
  if (err) qlog::Errorf("Could not %s the scanner's epochs of vol %s: %v", what, volume, err);
}

}  // namespace

void RememberOwnEpoch(const std::string& volume, const std::string& epoch) {
  if (epoch.empty()) return;
  Update(volume, "add to", [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), epoch) == list.end()) list.push_back(epoch);
  });
}

void ForgetOwnEpochs(const std::string& volume, const std::vector<std::string>& epochs) {
  Update(volume, "update", [&](std::vector<std::string>& list) {
    std::erase_if(list, [&](const std::string& e) { return std::find(epochs.begin(), epochs.end(), e) != epochs.end(); });
  });
}

void KeepOwnEpochs(const std::string& volume, const std::vector<std::string>& epochs) {
  Update(volume, "update", [&](std::vector<std::string>& list) { list = epochs; });
}

std::vector<std::string> OwnEpochs(const std::string& volume) {
  std::lock_guard lk(g_ledger_mu);
  std::vector<std::string> list;
  auto [root, err] = vfs::GetMountPathFromVolumeName(volume);
  if (!err) err = Read(root, list);
  if (err) {
    qlog::Errorf("Could not read the scanner's epochs of vol %s: %v", volume, err);
    list.clear();
  }
  return list;
}

}  // namespace scanner::efl
