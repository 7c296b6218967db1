// "--verify-cbvsig": the stubs of the cloud-backed volume without a
// signature, and the database ids of the folders that hold them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "engine/stub/xattr_io.h"
#include "foundation/gofmt.h"
#include "foundation/stdlog.h"
#include "platform/syserr.h"
#include "storage/db/filedb.h"
#include "storage/splfile.h"
#include "util/datastore/datastore.h"
#include "util/drivers/common.h"
#include "util/drivers/drivers.h"
#include "util/engine/engine.h"
#include "util/engine/stubfs.h"

namespace quarnutil {
namespace {

// Why GetParentID found no folder.
enum class ParentFault { kNone, kUnknown, kDatabase };

// Walks the volume and, for each file without a signature, finds the database id of its folder and
// adds id and folder path to the file database. The two maps spare repeated lookups during the
// walk, and missed_ collects what could not be walked or looked up, which decides the exit code.
class CbvsigScan {
 public:
  CbvsigScan(std::string mount, std::string rootId) : mount_(std::move(mount)), root_id_(std::move(rootId)) {}

  // Walks `rel` below the mount (a folder or a file) in lexical order.
  void Run(const std::string& rel) {
    // The mount itself has no parent folder to start from, so it is opened and visited directly.
    // Anything below goes through its parent, and VisitEntry finds out whether it is a file or a
    // folder.
    if (rel.empty()) {
      OpenedFolder root = OpenFolder(mount_, "");
      if (root.presence != Presence::kPresent) return Missed(mount_, root.err);
      Visit(mount_, root.fd.get(), nullptr, true);
      return;
    }
    auto [parent_rel, name] = engine::stubpath::SplitLast(rel);
    OpenedFolder parent = OpenFolder(mount_, parent_rel);
    const std::string path = mount_ + "/" + rel;
    if (parent.presence != Presence::kPresent) return Missed(path, parent.err);
    VisitEntry(parent.fd.get(), path, name);
  }

  uint64_t missed() const { return missed_; }

 private:
  void Missed(const std::string& path, const errs::error& err) {
    stdlog::Println("Could not walk", path, err);
    ++missed_;
  }

  // The entry `name` of the open folder `dirfd`.
  void VisitEntry(int dirfd, const std::string& path, const std::string& name) {
    EntryState e = Examine(dirfd, name);
    if (e.presence != Presence::kPresent) return Missed(path, e.err);
    if (!S_ISDIR(e.st.st_mode)) return Visit(path, dirfd, &name, false);
    // The entry may have changed since Examine: with these flags a link or a plain file put in its
    // place fails to open and counts as missed. dir stays open while everything below it is
    // walked, one descriptor per level.
    Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok()) return Missed(path, platform::PathError("open", path, errno));
    Visit(path, dir.get(), nullptr, true);
  }

  // A folder (open as `fd`, then walked) or a file (`name` in folder `fd`).
  void Visit(const std::string& path, int fd, const std::string* name, bool folder) {
    const bool special = shared::IsSplFile(path);
    if (folder) {
      // A special folder is only left out of the log and is still walked; a special file is
      // skipped altogether.
      if (!special) stdlog::Println("Directory found in secondary", path);
      std::vector<std::string> names;
      if (errs::error err = ReadNames(fd, &names)) return Missed(path, err);
      for (const std::string& n : names) VisitEntry(fd, path + "/" + n, n);
      return;
    }
    if (special) return;
    std::string sig;
    errs::error err = engine::stubio::GetXattr(engine::stubpath::FdPath(fd) + "/" + *name,
                                               AttrName(engine::kCbvsigAttr).c_str(), sig, false);
    // An attribute that exists but is empty counts as missing. ENODATA is the ordinary answer for
    // an absent one, so it gets no error line; after another error the file still goes on as
    // unsigned.
    if (!err && !sig.empty()) return;
    if (err && platform::ErrnoOf(err) != ENODATA) stdlog::Println("Error reading .cbvsig of", path, err);
    stdlog::Println(".cbvsig missing for file", path);
    const std::string folder_path = path.substr(0, path.rfind('/'));
    std::string id;
    // Further files of a folder already reported need no lookup, yet each is still counted and
    // added.
    if (auto it = reported_.find(folder_path); it != reported_.end()) {
      id = it->second;
    } else {
      ParentFault fault = ParentFault::kNone;
      std::tie(id, fault) = GetParentID(path);
      if (fault != ParentFault::kNone) {
        stdlog::Printf("Unable to fetch parentid for file %s", path);
        // Only a failed query makes the scan incomplete; a name the database does not know is just
        // logged.
        if (fault == ParentFault::kDatabase) ++missed_;
        return;
      }
    }
    ++affectedCount();
    db::FileDB().Add(id, folder_path);
    reported_.emplace(folder_path, id);
  }

  // The folder's names in byte order.
  static errs::error ReadNames(int fd, std::vector<std::string>* names) {
    // closedir closes the descriptor given to fdopendir, and the caller still needs fd to open the
    // entries. The copy shares its read position with fd, so fd must not have been read before.
    const int copy = ::dup(fd);
    if (copy < 0) return platform::Errno(errno);
    DIR* d = ::fdopendir(copy);
    if (!d) {
      const int e = errno;
      ::close(copy);
      return platform::Errno(e);
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      const std::string n = ent->d_name;
      if (n != "." && n != "..") names->push_back(n);
      errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return platform::Errno(e);
    std::sort(names->begin(), names->end());
    return nullptr;
  }

  // The id of the folder holding the file `path`, name by name from the
  // volume's root folder; each folder id learnt is kept.
  std::pair<std::string, ParentFault> GetParentID(const std::string& path) {
    std::string rel;
    if (!driverdetail::RelativeTo(mount_, path, &rel) || rel.empty()) return {root_id_, ParentFault::kNone};
    std::vector<std::string> elems;
    for (size_t at = 0;;) {
      const size_t slash = rel.find('/', at);
      // "a/b/f" gives a, b and f. For the last name slash is npos, and the huge count simply takes
      // the rest.
      elems.push_back(rel.substr(at, slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    stdlog::Printf("FileArr : %+v ", elems);
    std::string parent = root_id_;
    std::string current = mount_;
    // Stops before the last element, which is the file. For "a/b/f" under /m it resolves /m/a and
    // then /m/a/b, each id being the parent for the next lookup.
    for (size_t i = 0; i + 1 < elems.size(); ++i) {
      current += "/" + elems[i];
      stdlog::Println("Checking appended path ", current);
      if (auto it = folder_ids_.find(current); it != folder_ids_.end()) {
        stdlog::Printf("Fileid for %s from map %s", current, it->second);
        parent = it->second;
        continue;
      }
      auto [id, fault] = Find(parent, elems[i], 0);
      // A failure is not kept, so the next file below this folder asks the database again.
      if (fault != ParentFault::kNone) return {"", fault};
      stdlog::Printf("Fileid for %s from db is %s ", current, id);
      folder_ids_.emplace(current, id);
      parent = id;
    }
    // The file's own id is not used: the lookup makes sure the database knows the file in this
    // folder, or the folder is not reported.
    auto [id, fault] = Find(parent, elems.back(), 1);
    if (fault != ParentFault::kNone) return {"", fault};
    return {parent, ParentFault::kNone};
  }

  // kind is 0 for a folder and 1 for a file. An empty id without an error means the name was not
  // found, which is kept apart from a failed query.
  std::pair<std::string, ParentFault> Find(const std::string& parent, const std::string& name, int kind) {
    auto [id, err] = Instance().FindFileid(parent, name, kind);
    if (err) {
      stdlog::Println("Error ", err);
      return {"", ParentFault::kDatabase};
    }
    if (id.empty()) {
      stdlog::Printf("Unable to find file for name %s with parentid %s ", name, parent);
      return {"", ParentFault::kUnknown};
    }
    return {id, ParentFault::kNone};
  }

  const std::string mount_;
  const std::string root_id_;
  std::map<std::string, std::string> folder_ids_;  // folder path -> id, from the database
  std::map<std::string, std::string> reported_;    // folder path -> the id it was reported under
  uint64_t missed_ = 0;
};

}  // namespace

// Returns 0 for a complete scan, whether or not signatures are missing, and 1 otherwise. Once
// OpenDatabase has succeeded, each return must come after ShutDown, which is what fail is for.
int FileWalkAttrib(Config& config, const std::string& dir) {
  std::string mount;
  if (!driverdetail::CbvMount(config, &mount)) return 1;
  if (!driverdetail::OpenDatabase(config)) return 1;
  auto fail = [] {
    Instance().ShutDown();
    return 1;
  };
  if (config.FDN.empty()) {
    stdlog::Print("FDN is empty,exiting..");
    return fail();
  }
  auto [agent, aerr] = Instance().GetAgentID(config.FDN);
  if (aerr) {
    stdlog::Printf("Error while getting agent id %s", aerr);
    return fail();
  }
  if (agent.empty()) {
    stdlog::Print("Error while getting agent id , agentid is empty. exiting");
    return fail();
  }
  stdlog::Printf("AgentID from db is %s", agent);
  auto [root, verr] = Instance().GetVolumeIdByAgentID(agent, config.VolumeName);
  if (verr) {
    stdlog::PrintValues(verr);
    return fail();
  }
  std::printf("\nSecondary Volume %s\n", mount.c_str());
  std::fflush(stdout);

  // With an empty dir start equals the mount, so rel comes out empty and Run walks the whole
  // volume.
  const std::string start = dir.empty() ? mount : dir;
  std::string rel;
  if (!driverdetail::RelativeTo(mount, start, &rel)) {
    std::printf("Directory Path %s is not part of the given Volume %s ", start.c_str(), mount.c_str());
    std::fflush(stdout);
    return fail();
  }
  CbvsigScan scan(mount, root);
  scan.Run(rel);
  Instance().ShutDown();
  if (scan.missed() > 0) {
    stdlog::Printf("The scan is incomplete: %d path(s) could not be walked or looked up", scan.missed());
    return 1;
  }
  return 0;
}

}  // namespace quarnutil
