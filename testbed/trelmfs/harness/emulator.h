// Test harness for the management-file emulator: starts trelmfs on a mount
// point inside a sandbox root, links the platform's management paths to it,
// and speaks the control file. See ../fs.h for the tree and the commands.
//
//   trelmfs::Emulator emu;
//   if (auto why = trelmfs::Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_TRUE(emu.Start(root, &err)) << err;   // root/_admin, root/admin
//   emu.Load(model);
//   ... run the code under test with QUARN_SANDBOX_ROOT=root ...
//   auto reqs = emu.Requests();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelmfs {

struct RecordedRequest {
  std::string path;  // relative to the emulator's root ("/_admin/Manage_TRELM/manage.cmd")
  std::string data;  // the exact bytes written
  int writes = 0;    // write calls that carried them
  uint64_t handle = 0;
  bool answered = false;
};

class Emulator {
 public:
  // Why the emulator cannot run here (not root, no /dev/fuse, no binary), or
  // empty when it can.
  static std::string Unavailable();

  Emulator() = default;
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  ~Emulator() { Stop(); }

  // Mounts at <root>/.trelm and makes <root>/_admin and <root>/admin links
  // into it. False with *err set on failure.
  bool Start(const std::string& root, std::string* err);
  // Unmounts and removes the links; safe to call twice.
  void Stop();
  const std::string& mount_point() const { return mnt_; }

  // One control command; the reply ({"ok": false, "error": ...} on failure).
  nlohmann::json Control(const nlohmann::json& cmd);
  bool Load(const nlohmann::json& model);
  nlohmann::json Model();
  std::vector<RecordedRequest> Requests();
  void ClearRequests();
  // The next `times` requests on `path` (relative to the emulator's root) get
  // `data` as their reply.
  void CannedReply(const std::string& path, const std::string& data, int times = 1);
  // As above, the reply made of parts (long replies without long commands).
  struct ReplyPart {
    std::string data;
    long repeat = 1;
  };
  void CannedReply(const std::string& path, const std::vector<ReplyPart>& parts, int times = 1);
  void Fault(const nlohmann::json& fault);  // {"path","kind",...} without "op"
  // Waits until no management-file handle is open (release is asynchronous
  // after close); false on timeout.
  bool WaitNoOpenHandles(std::chrono::milliseconds timeout);

 private:
  std::string root_, mnt_;
  pid_t pid_ = -1;
};

// The bytes of `s` as lower-case hexadecimal text.
std::string Hex(const std::string& s);

// Management-file paths relative to the emulator's root.
inline constexpr const char* kManageCmd = "/_admin/Manage_TRELM/manage.cmd";
inline constexpr const char* kClusterConfigCmd = "/admin/Halvern/Cluster/ClusterConfig.cmd";
inline constexpr const char* kClusterManageCmd = "/admin/Halvern/Cluster/ClusterManage.cmd";
inline std::string FileEventsPath(const std::string& volume) {
  return "/_admin/Manage_TRELM/Volume/" + volume + "/FileEvents.xml";
}

}  // namespace trelmfs
