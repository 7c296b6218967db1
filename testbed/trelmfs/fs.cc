// Serves the request tree through libfuse 3: the Op callbacks near the end turn kernel calls into
// calls on one State, which resolves paths against the model and gives each open file its own
// Handle. Written bytes gather in the Handle, and the first read after them produces a stored
// reply that later reads page through. Handles share the model, log, faults, canned replies and
// open counts under mu_. A thread that needs both locks takes Handle::mu before mu_; since mu_ is
// not recursive, helpers that need it held must not lock it. Serve owns the State for the whole
// FUSE loop.
#define FUSE_USE_VERSION 312
#include "fs.h"
#include "hex.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace trelmfs {

using nlohmann::json;

namespace {

constexpr size_t kMaxLog = 100000;        // recorded requests kept
// 67,108,864 bytes. Write compares it with the end position of a write, so a small write at a high
// offset can exceed it too.
constexpr size_t kMaxRequest = 64 << 20;  // bytes one handle may write

using trelmhex::Hex;
using trelmhex::Unhex;

}  // namespace

State::State(Model m) : model_(std::move(m)), started_(time(nullptr)) {}

// Returns a copy, so callers use the Node without mu_. It may be outdated by then: a "load" can
// remove the volume it names, which is why users of Node::volume look the volume up again. An
// unknown path gives kNone.
Node State::Resolve(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  Node n;
  auto dir = [&](std::vector<std::string> entries) {
    n.kind = Node::kDir;
    n.entries = std::move(entries);
    return n;
  };
  auto file = [&](FileKind k, std::string volume = "") {
    n.kind = Node::kRequestFile;
    n.file = k;
    n.volume = std::move(volume);
    return n;
  };
  if (path == "/") return dir({".control", "_admin", "admin"});
  if (path == "/.control") {
    n.kind = Node::kControl;
    return n;
  }
  if (path == "/_admin") return dir({"Manage_TRELM"});
  if (path == "/_admin/Manage_TRELM") return dir({"manage.cmd", "Volume"});
  if (path == "/_admin/Manage_TRELM/manage.cmd") return file(FileKind::kManage);
  const std::string vol_dir = "/_admin/Manage_TRELM/Volume";
  if (path == vol_dir) {
    std::vector<std::string> names;
    for (const Volume& v : model_.volumes) names.push_back(v.name);
    return dir(names);
  }
  // For ".../Volume/v1/FileEvents.xml", `rest` is "v1/FileEvents.xml", `name` is "v1" and `leaf`
  // is "FileEvents.xml". For ".../Volume/v1" there is no slash, so substr takes all of `rest` as
  // the name. A deeper path leaves a slash in `leaf`, matches neither file and ends as kNone.
  if (path.rfind(vol_dir + "/", 0) == 0) {
    const std::string rest = path.substr(vol_dir.size() + 1);
    const size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    if (model_.FindVolume(name) == nullptr) return n;
    if (slash == std::string::npos) return dir({"FileEvents.xml", "VolumeInfo.xml"});
    const std::string leaf = rest.substr(slash + 1);
    if (leaf == "FileEvents.xml") return file(FileKind::kFileEvents, name);
    if (leaf == "VolumeInfo.xml") {
      n.kind = Node::kVolumeInfo;
      n.volume = name;
    }
    return n;
  }
  if (path == "/admin") return dir({"Halvern"});
  if (path == "/admin/Halvern") return dir({"Cluster"});
  if (path == "/admin/Halvern/Cluster") {
    if (!model_.cluster) return dir({});
    return dir({"ClusterConfig.cmd", "ClusterManage.cmd"});
  }
  // Without a cluster these paths stay kNone, in step with the empty listing returned for their
  // directory.
  if (model_.cluster) {
    if (path == "/admin/Halvern/Cluster/ClusterConfig.cmd") return file(FileKind::kClusterConfig);
    if (path == "/admin/Halvern/Cluster/ClusterManage.cmd") return file(FileKind::kClusterManage);
  }
  return n;
}

int State::GetAttr(const std::string& path, struct stat* st) {
  const Node n = Resolve(path);
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = started_;
  switch (n.kind) {
    case Node::kNone:
      return -ENOENT;
    case Node::kDir:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    // Resolve has released mu_ by now, so the volume is looked up again; if a "load" removed it in
    // between, the size is 0.
    case Node::kVolumeInfo: {
      std::lock_guard<std::mutex> lock(mu_);
      const Volume* v = model_.FindVolume(n.volume);
      st->st_mode = S_IFREG | 0444;
      st->st_nlink = 1;
      st->st_size = v ? static_cast<off_t>(VolumeInfoXml(*v).size()) : 0;
      return 0;
    }
    case Node::kRequestFile:
    case Node::kControl:
      // The size stays 0 from the memset. Reads still reach Read because OpOpen turns on direct
      // I/O.
      st->st_mode = S_IFREG | 0600;
      st->st_nlink = 1;
      return 0;
  }
  return -ENOENT;
}

// Faults of one kind on a path are used in the order they were added; other kinds in the list are
// skipped and kept.
bool State::TakeFault(const std::string& path, const std::string& kind, Fault& out) {
  auto it = faults_.find(path);
  if (it == faults_.end()) return false;
  for (auto f = it->second.begin(); f != it->second.end(); ++f) {
    if (f->kind != kind) continue;
    out = *f;
    // A fault added with times 2 goes to 1, then to 0 and is erased. Zero or a negative count is
    // never decremented, so such a fault stays until a "load". The erase invalidates `f`, hence
    // the immediate return.
    if (f->times > 0 && --f->times == 0) it->second.erase(f);
    return true;
  }
  return false;
}

int State::Open(const std::string& path, int flags, Handle** out) {
  const Node n = Resolve(path);
  if (n.kind == Node::kNone) return -ENOENT;
  if (n.kind == Node::kDir) return -EISDIR;
  // The access mode is a two-bit value, not a set of flags, so it has to be masked out before the
  // comparison.
  if (n.kind == Node::kVolumeInfo && (flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->node = n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Fault f;
    // The path checks come first, so a failed lookup uses up no fault. Returning here frees the
    // Handle through its unique_ptr before it is counted in open_, so no Release must follow.
    if (TakeFault(path, "openError", f)) return -f.err;
    h->id = next_handle_++;
    ++open_[path];
  }
  *out = h.release();
  return 0;
}

int State::Write(Handle* h, const char* buf, size_t size, off_t off) {
  if (h->node.kind == Node::kVolumeInfo) return -EBADF;
  // Held for the whole call, so writes and reads on one handle run one after another even when
  // FUSE delivers them on different threads.
  std::lock_guard<std::mutex> hl(h->mu);
  size_t accept = size;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Fault f;
    // Checked before anything changes: after an injected error the handle still has its earlier
    // request and reply.
    if (TakeFault(h->path, "writeError", f)) return -f.err;
    if (TakeFault(h->path, "shortWrite", f)) {
      // For a 10-byte write, bytes 4 accepts 4, bytes 20 accepts 10 and the default -1 accepts 9.
      // An empty write stays at 0 instead of wrapping below it.
      accept = f.bytes >= 0 ? std::min(size, static_cast<size_t>(f.bytes)) : (size > 0 ? size - 1 : 0);
    }
  }
  if (h->answered) {
    // A write after the reply starts the next request on this handle.
    h->request.clear();
    h->writes = 0;
    h->answered = false;
    h->reply.clear();
    // Only the handle lets go of the old record; the log keeps it, and the next request gets a
    // record of its own.
    h->record.reset();
  }
  const auto pos = static_cast<size_t>(off);
  if (pos + accept > kMaxRequest) return -EFBIG;
  // The request only grows: 4 bytes at offset 0 and 4 at offset 4 make 8, a rewrite at offset 0
  // replaces bytes in place, and a skipped range is filled with zero bytes.
  if (h->request.size() < pos + accept) h->request.resize(pos + accept);
  std::memcpy(h->request.data() + pos, buf, accept);
  ++h->writes;
  // Control commands are left out of the log, so a test sees just the requests made on management
  // files.
  if (h->node.kind == Node::kRequestFile) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!h->record) {
      h->record = std::make_shared<Record>();
      h->record->path = h->path;
      h->record->handle = h->id;
      log_.push_back(h->record);
      // Drops the oldest entry. A handle still holding that record can go on updating it through
      // its shared_ptr.
      if (log_.size() > kMaxLog) log_.erase(log_.begin());
    }
    // Copied after every write, so the log also shows a request that is never read, with
    // `answered` still false.
    h->record->data = h->request;
    h->record->writes = h->writes;
  }
  return static_cast<int>(accept);
}

std::string State::Answer(Handle* h) {
  long delay_ms = 0;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Fault f;
    if (TakeFault(h->path, "delay", f)) delay_ms = f.ms;
  }
  // Sleeps without mu_, so other handles go on working during the delay. Read still holds this
  // handle's own lock.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  std::lock_guard<std::mutex> lock(mu_);
  if (h->record) h->record->answered = true;
  auto it = canned_.find(h->path);
  // A canned reply goes before the model's answer, and the model then does not see the request.
  // The queue is served from the front: an entry with times 2 answers two requests and is popped,
  // while one with times -1 stays and holds back those queued after it.
  if (it != canned_.end() && !it->second.empty()) {
    Canned& c = it->second.front();
    reply = c.data;
    if (c.times > 0 && --c.times == 0) it->second.pop_front();
    return reply;
  }
  // The namespace is needed because the member Answer hides the free function of the same name.
  return trelmfs::Answer(model_, h->node.file, h->node.volume, h->request);
}

int State::Read(Handle* h, char* buf, size_t size, off_t off) {
  std::lock_guard<std::mutex> hl(h->mu);
  if (h->node.kind == Node::kVolumeInfo) {
    // The text is built once per handle, so a client reading it in pieces gets one consistent
    // document even if the model changes meanwhile.
    if (!h->answered) {
      std::lock_guard<std::mutex> lock(mu_);
      const Volume* v = model_.FindVolume(h->node.volume);
      h->reply = v ? VolumeInfoXml(*v) : "";
      h->answered = true;
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Fault f;
      // Taken for each read call, not for each request, so a fault can also hit a later piece of a
      // reply already begun.
      if (TakeFault(h->path, "readError", f)) return -f.err;
    }
    // Reading before any write returns end of file and leaves the handle unanswered. Once
    // answered, further reads skip this step, so a control command runs once however many reads
    // fetch its reply.
    if (!h->answered && !h->request.empty()) {
      h->reply = h->node.kind == Node::kControl ? Control(h->request) : Answer(h);
      h->answered = true;
    }
  }
  const auto pos = static_cast<size_t>(off);
  // With a 10-byte reply and 4-byte reads, offsets 0, 4 and 8 give 4, 4 and 2 bytes, and offset 10
  // gives 0, the end of file.
  if (pos >= h->reply.size()) return 0;
  const size_t n = std::min(size, h->reply.size() - pos);
  std::memcpy(buf, h->reply.data() + pos, n);
  return static_cast<int>(n);
}

void State::Release(Handle* h) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Entries are removed at zero so that "handles" lists only paths that are open now.
    if (--open_[h->path] == 0) open_.erase(h->path);
  }
  delete h;
}

std::string State::Control(const std::string& request) {
  // With exceptions turned off, a syntax error yields a discarded value, which is tested below.
  json cmd = json::parse(request, nullptr, false);
  json reply;
  if (cmd.is_discarded() || !cmd.is_object()) {
    reply = {{"ok", false}, {"error", "control request is not a JSON object"}};
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    // json::value throws when a member has the wrong type, such as a string for "times"; the catch
    // turns that into an error reply.
    try {
      reply = ControlLocked(cmd);
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
    }
  }
  // Bytes that are not valid UTF-8 are replaced, since dump would otherwise throw outside the try
  // block.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

json State::ControlLocked(const json& cmd) {
  const std::string op = cmd.value("op", "");
  if (op == "load") {
    Model m;
    std::string err;
    // Parsed into a separate Model, so a rejected one leaves the current model, log, faults and
    // canned replies as they were.
    if (!FromJson(cmd.value("model", json::object()), m, err)) return {{"ok", false}, {"error", err}};
    model_ = std::move(m);
    log_.clear();
    faults_.clear();
    canned_.clear();
    return {{"ok", true}};
  }
  if (op == "model") return {{"ok", true}, {"model", ToJson(model_)}};
  if (op == "requests") {
    json list = json::array();
    for (const auto& r : log_) {
      list.push_back({{"path", r->path},
                      {"hex", Hex(r->data)},
                      {"writes", r->writes},
                      {"handle", r->handle},
                      {"answered", r->answered}});
    }
    return {{"ok", true}, {"requests", list}};
  }
  if (op == "clear") {
    log_.clear();
    return {{"ok", true}};
  }
  if (op == "reply") {
    Canned c;
    // The reply is the concatenation of its parts, each {"data"|"hex", "repeat"}.
    const json parts = cmd.contains("parts") ? cmd["parts"] : json::array({cmd});
    // Without "parts" the command itself serves as the only part. In each part "hex", when
    // present, replaces "data".
    for (const json& part : parts) {
      std::string piece = part.value("data", "");
      if (part.contains("hex") && !Unhex(part.value("hex", ""), piece)) return {{"ok", false}, {"error", "bad hex"}};
      const long repeat = part.value("repeat", 1L);
      // The limit is 268,435,456 bytes for the whole reply, counting the parts already added. The
      // product is computed in double because a large repeat could overflow an integer.
      if (repeat < 0 ||
          static_cast<double>(repeat) * static_cast<double>(piece.size()) + static_cast<double>(c.data.size()) >
              256.0 * (1 << 20)) {
        return {{"ok", false}, {"error", "reply too large"}};
      }
      if (piece.size() == 1) {
        c.data.append(static_cast<size_t>(repeat), piece[0]);
      } else {
        for (long i = 0; i < repeat; ++i) c.data += piece;
      }
    }
    c.times = cmd.value("times", 1);
    canned_[cmd.value("path", "")].push_back(std::move(c));
    return {{"ok", true}};
  }
  if (op == "fault") {
    Fault f;
    f.kind = cmd.value("kind", "");
    // TakeFault compares kinds as text, so a misspelt kind would be stored and never take effect;
    // it is refused here instead.
    if (f.kind != "openError" && f.kind != "writeError" && f.kind != "readError" && f.kind != "shortWrite" &&
        f.kind != "delay") {
      return {{"ok", false}, {"error", "unknown fault kind " + f.kind}};
    }
    f.err = cmd.value("errno", EIO);
    f.bytes = cmd.value("bytes", -1L);
    f.ms = cmd.value("ms", 0L);
    f.times = cmd.value("times", 1);
    // The path is not looked up. It must equal the opened path exactly, including the leading
    // slash.
    faults_[cmd.value("path", "")].push_back(f);
    return {{"ok", true}};
  }
  if (op == "handles") {
    int total = 0;
    json by = json::object();
    for (const auto& [p, n] : open_) {
      if (p == "/.control") continue;  // the control request itself
      total += n;
      by[p] = n;
    }
    return {{"ok", true}, {"open", total}, {"byPath", by}};
  }
  return {{"ok", false}, {"error", "unknown op " + op}};
}

// ---- FUSE -------------------------------------------------------------------

namespace {

// The FUSE context is per thread and valid only during a callback, so this must not be called from
// elsewhere.
State* Self() { return static_cast<State*>(fuse_get_context()->private_data); }
Handle* H(struct fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

void* OpInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Nothing may be cached: the tree changes with the model, and the request
  // files have no stable content.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // Reads and writes go by handle; the library need not build their paths.
  cfg->nullpath_ok = 1;
  // The library replaces private_data with what init returns, so the State pointer must be handed
  // back or Self() would lose it.
  return fuse_get_context()->private_data;
}

// With nullpath_ok, calls on an open handle may come without a path.
std::string PathOf(const char* path, struct fuse_file_info* fi) {
  if (path != nullptr) return path;
  return fi != nullptr ? H(fi)->path : std::string();
}

int OpGetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return Self()->GetAttr(PathOf(path, fi), st);
}

int OpReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  const Node n = Self()->Resolve(path);
  if (n.kind != Node::kDir) return n.kind == Node::kNone ? -ENOENT : -ENOTDIR;
  // With offset 0 in each fill call the library collects the whole listing in one pass, so the
  // offset argument goes unused.
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& e : n.entries) fill(buf, e.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpOpen(const char* path, struct fuse_file_info* fi) {
  Handle* h = nullptr;
  const int rc = Self()->Open(path, fi->flags, &h);
  if (rc != 0) return rc;
  // The kernel hands this pointer back with each call on the open file; it stays valid until
  // OpRelease deletes the Handle.
  fi->fh = reinterpret_cast<uint64_t>(h);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int OpCreate(const char*, mode_t, struct fuse_file_info*) { return -EACCES; }

int OpTruncate(const char* path, off_t, struct fuse_file_info* fi) {
  // Opening a request file with O_TRUNC is harmless: it has no content.
  const Node n = Self()->Resolve(PathOf(path, fi));
  if (n.kind == Node::kNone) return -ENOENT;
  // Reports success without touching any handle, so a request already being written keeps its
  // bytes.
  if (n.kind == Node::kRequestFile || n.kind == Node::kControl) return 0;
  return -EACCES;
}

int OpRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return Self()->Read(H(fi), buf, size, off);
}

int OpWrite(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  return Self()->Write(H(fi), buf, size, off);
}

int OpRelease(const char*, struct fuse_file_info* fi) {
  // FUSE sends release once per open, after the last duplicate descriptor is gone, so the Handle
  // is deleted exactly once. Flush, in contrast, comes with each close.
  Self()->Release(H(fi));
  return 0;
}

int OpFlush(const char*, struct fuse_file_info*) { return 0; }

}  // namespace

int Serve(const std::string& mountpoint, Model model, bool debug) {
  State state(std::move(model));
  struct fuse_operations ops {};
  ops.init = OpInit;
  ops.getattr = OpGetAttr;
  ops.readdir = OpReadDir;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.truncate = OpTruncate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.release = OpRelease;
  ops.flush = OpFlush;

  std::vector<std::string> argv = {"trelmfs", "-o", "fsname=trelmfs,allow_other"};
  if (debug) argv.push_back("-d");
  std::vector<char*> cargv;
  // These pointers refer to the strings in `argv`, which must not be changed or resized from here
  // on.
  for (std::string& a : argv) cargv.push_back(a.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  // fuse_new may replace the arguments with an allocated copy; the guard frees it on each return
  // path.
  struct ArgsGuard {
    struct fuse_args* a;
    ~ArgsGuard() { fuse_opt_free_args(a); }
  } args_guard{&args};
  struct fuse* f = fuse_new(&args, &ops, sizeof ops, &state);
  if (f == nullptr) return 1;
  if (fuse_mount(f, mountpoint.c_str()) != 0) {
    fuse_destroy(f);
    return 1;
  }
  struct fuse_session* se = fuse_get_session(f);
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    return 1;
  }
  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(cfg, 0);
  fuse_loop_cfg_set_idle_threads(cfg, 16);
  // Runs callbacks on several threads, which is why State and Handle need their locks. It returns
  // after an unmount or a signal, and the teardown below then undoes the setup in reverse.
  const int rc = fuse_loop_mt(f, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  fuse_destroy(f);
  return rc == 0 ? 0 : 1;
}

}  // namespace trelmfs
