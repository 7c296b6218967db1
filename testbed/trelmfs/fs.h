// The emulator's file tree and its per-handle request/reply state.
//
// Tree (relative to the mount point):
//   /.control                                  control file for tests (JSON)
//   /_admin/Manage_TRELM/manage.cmd            file-system requests
//   /_admin/Manage_TRELM/Volume/<v>/FileEvents.xml   event-file-list requests
//   /_admin/Manage_TRELM/Volume/<v>/VolumeInfo.xml   volume information (read only)
//   /admin/Halvern/Cluster/ClusterConfig.cmd   cluster configuration (only with a cluster)
//   /admin/Halvern/Cluster/ClusterManage.cmd   cluster running state (only with a cluster)
//
// Every request file works as the platform's management files do: a client
// opens it, writes a request, rewinds and reads the reply on the same handle.
// Each open handle keeps its own request and reply (files are served with
// direct I/O, so the kernel never caches the empty file). The first read
// after a write answers the request; a write after a reply starts a new one.
// Every request is recorded with its exact bytes and the number of writes
// that carried it.
//
// Control commands (one JSON object written to /.control, the JSON reply read
// back from the same handle):
//   {"op":"load","model":{...}}   replace the model (see model.h); clears the
//                                  request log, faults and canned replies
//   {"op":"model"}                 -> {"model":{...}}
//   {"op":"requests"}              -> {"requests":[{"path","hex","writes","handle","answered"}]}
//   {"op":"clear"}                 empty the request log
//   {"op":"reply","path":P,"data":S,"repeat":N,"times":K}
//                                  the next K requests on P (default 1; -1 for
//                                  all) get S repeated N times (default 1)
//                                  instead of the model's answer ("hex" may
//                                  give the bytes instead of "data"; "parts":
//                                  [{"data"|"hex","repeat"},...] concatenates)
//   {"op":"fault","path":P,"kind":K,"errno":E,"bytes":B,"ms":M,"times":T}
//                                  K: "openError", "writeError", "readError"
//                                  (errno E, default EIO), "shortWrite" (accept
//                                  B bytes, default one less than written),
//                                  "delay" (M ms before answering); T uses
//                                  (default 1; -1 for all)
//   {"op":"handles"}               -> {"open": n, "byPath": {path: n}}
// Replies carry "ok": true, or "ok": false and "error".
//
// The volumes themselves (pass-through trees with any attribute name) are
// meant to hang off this tree as further node kinds resolved by Resolve().
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model.h"

namespace trelmfs {

struct Node {
  enum Kind { kNone, kDir, kRequestFile, kVolumeInfo, kControl };
  Kind kind = kNone;
  FileKind file = FileKind::kManage;  // kRequestFile
  std::string volume;                 // per-volume files
  std::vector<std::string> entries;   // kDir
};

struct Record {
  std::string path;
  std::string data;
  int writes = 0;
  uint64_t handle = 0;
  bool answered = false;
};

struct Handle {
  uint64_t id = 0;
  std::string path;
  Node node;
  std::mutex mu;  // guards the fields below
  std::string request;
  int writes = 0;
  bool answered = false;
  std::string reply;
  std::shared_ptr<Record> record;  // its fields are guarded by State::mu_
};

class State {
 public:
  explicit State(Model m);

  Node Resolve(const std::string& path);
  int GetAttr(const std::string& path, struct stat* st);
  // Returns 0 and a new handle, or a negative errno.
  int Open(const std::string& path, int flags, Handle** out);
  int Write(Handle* h, const char* buf, size_t size, off_t off);
  int Read(Handle* h, char* buf, size_t size, off_t off);
  void Release(Handle* h);

 private:
  struct Fault {
    std::string kind;
    int err = 5;  // EIO
    long bytes = -1;
    long ms = 0;
    int times = 1;
  };
  struct Canned {
    std::string data;
    int times = 1;
  };

  // Takes the first matching fault of `kind` on `path` (counting one use).
  bool TakeFault(const std::string& path, const std::string& kind, Fault& out);  // needs mu_
  std::string Answer(Handle* h);  // takes mu_
  std::string Control(const std::string& request);  // takes mu_
  nlohmann::json ControlLocked(const nlohmann::json& cmd);  // needs mu_

  std::mutex mu_;  // guards everything below
  Model model_;
  std::vector<std::shared_ptr<Record>> log_;
  std::map<std::string, std::vector<Fault>> faults_;
  std::map<std::string, std::deque<Canned>> canned_;
  std::map<std::string, int> open_;
  uint64_t next_handle_ = 1;
  time_t started_;
};

// Runs the FUSE file system at `mountpoint` until it is unmounted or a
// signal stops it. Returns the process exit status.
int Serve(const std::string& mountpoint, Model model, bool debug);

}  // namespace trelmfs
