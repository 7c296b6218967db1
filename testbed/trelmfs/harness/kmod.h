// Test harness for the kernel module stand-in (doredor): mounts its device at
// <root>/.doredor, links <root>/dev/quarn to it (the path the recall daemon
// opens through the sandbox root) and listens on <root>/.doredor.sock, where
// the emulated volumes hand over reads of stubs. See ../doredor_module.h for
// what it does and for the control commands.
//
//   trelmfs::KernelModule kmod;
//   if (auto why = trelmfs::KernelModule::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(kmod.Start(box.Root(), &err)) << err;
//   kmod.Control({{"op", "set"}, {"split", 100}});
//   auto records = kmod.Log();
//
// Declare it after the sandbox, so that it stops before the sandbox goes.
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace trelmfs {

class KernelModule {
 public:
  // Why the stand-in cannot run here (not root, no /dev/fuse, no binary), or "".
  static std::string Unavailable();

  KernelModule() = default;
  KernelModule(const KernelModule&) = delete;
  KernelModule& operator=(const KernelModule&) = delete;
  ~KernelModule() { Stop(); }

  bool Start(const std::string& root, std::string* err);
  // Unmounts and removes the link and the socket; safe to call twice.
  void Stop();
  // The device as the daemon opens it (<root>/dev/quarn).
  const std::string& device() const { return dev_; }

  // One control command; its reply ({"ok": false, "error": ...} on failure).
  nlohmann::json Control(const nlohmann::json& cmd);
  // Every request and reply recorded so far, oldest first.
  nlohmann::json Log();

 private:
  std::string root_, mnt_, dev_, sock_;
  pid_t pid_ = -1;
};

}  // namespace trelmfs
