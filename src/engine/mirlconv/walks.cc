// The reconciliation of a Mirl shadow volume with its cloud-backed volume:
// the shadow walk, the cloud-backed walk, the removal of folders found only
// on the cloud-backed volume and the verify report.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "engine/dispatch/dispatch.h"
#include "engine/mirl/mirl.h"
#include "engine/mirlconv/mirlconv.h"
#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "foundation/conc/wait_group.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/db/filedb.h"
#include "storage/splfile.h"
#include "storage/vfs/vfs.h"

namespace engine {

// "/vol//" becomes "/vol". The size test keeps "/" as it is and also covers an empty string, on
// which back() would be undefined.
std::string mirlconv_detail::TrimRoot(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}
namespace {

// The three roots of one reconciliation (mount paths without a trailing
// "/") and what the shadow walk noted on the way.
struct Roots {
  std::string shadow, cbv, primary;
  // Borrowed from the caller's report, which must outlive the walks. When null, refused entries
  // are not collected.
  std::vector<std::string>* metadataNotUpdated = nullptr;
};

// The cloud-backed walk's findings.
struct CbvState {
  // Counts the stub removals handed to the queue. The folders are removed only after it has
  // drained.
  WaitGroupRef wg;
  std::vector<std::string> dirs;           // folders only on the cloud-backed volume, deepest first
  std::map<std::string, std::string> gaps;  // cloud-backed folder -> identity of the shadow folder
};

using mirlconv_detail::TrimRoot;

// `path` (below `from`) at the same relative place below `to`; an error when
// it is not strictly below `from` or names "." or ".." on the way.
std::pair<std::string, errs::error> Rebase(const std::string& path, const std::string& from, const std::string& to) {
  // With `from` "/shadow" and `to` "/cbv", the path "/shadow/a/f" becomes "/cbv/a/f".
  auto rel = stubpath::Below(from, path);
  if (!rel) return {"", errs::New(gofmt::Sprintf("%s is not below %s", path, from))};
  return {to + "/" + *rel, nullptr};
}

// lstat of `path`: 0 when it exists, else the errno.
int Status(const std::string& path, struct stat* st = nullptr) {
  // The errno is returned so that callers can tell ENOENT, a missing entry, from errors such as
  // EACCES that prove nothing about it. With lstat, a dangling symbolic link still counts as
  // present.
  struct stat s{};
  if (::lstat(path.c_str(), st ? st : &s) == 0) return 0;
  return errno;
}

std::string Folder(const std::string& path) { return stubpath::Clean(path + "/.."); }

errs::error WalkDirShadow(const std::string& d, const Roots& roots);

// Moves the shadow file p back to the primary at the same relative place.
errs::error MoveBack(const std::string& p, const Roots& roots, const shared::FileTimeStampsT& ts) {
  auto [t, err] = Rebase(p, roots.shadow, roots.primary);
  if (err) {
    qlog::Errorf("Error while moving file from %s to %s with err %v ", p, roots.primary, err);
    return err;
  }
  return movefilesetatime(p, t, ts);
}

// Step 5 of the shadow walk: p carries a signature and has no counterpart at
// q. Returns whether the closing step follows (false: next entry) and the
// error that ends the walk.
std::pair<bool, errs::error> Renamed(const std::string& p, const std::string& q, bool isDir, const Roots& roots,
                                     const shared::FileTimeStampsT& ts) {
  qlog::Debugf("%s renamed or moved in shadow volume ", p);
  // The first value is false because a file that has been moved back is no longer on the shadow,
  // so the closing step would have nothing to put time stamps on.
  auto moveBack = [&]() -> std::pair<bool, errs::error> { return {false, MoveBack(p, roots, ts)}; };
  auto [old, id, err] = GetFileInfoFromMetadata(p);
  // The error is recognised by its text, so GetFileInfoFromMetadata must go on using the same
  // constant. Ending the walk here keeps migrated files from being moved back just because the
  // server is down.
  if (err && err.Error() == kMetadataUnavailable) {
    qlog::Errorf("Error while getting filed path from metadata serevice %s", err);
    return {false, err};
  }
  if (err) {
    if (!isDir) {
      qlog::Errorf("Error while fetching metadata info for file %s with error %s ", q, err);
      return moveBack();
    }
    // Without its old place the folder is left where it is; the files below
    // it find their stubs one by one as the walk descends.
    qlog::Errorf("Could not find the old place of directory %s on the cloud-backed volume: %v", p, err);
    return {true, nullptr};
  }
  // `old` holds only plain names joined with "/", so this path stays below the cloud-backed root.
  const std::string o = roots.cbv + "/" + old;
  struct stat ost{};
  const int ostatus = Status(o, &ost);
  // Only a folder is let off here. For a file the missing old place makes the rename below fail,
  // and the file is then moved back.
  if (ostatus == ENOENT && isDir) {
    qlog::Infof("Skipping directory %s as it was not found in CBV ", p);
    return {true, nullptr};
  }
  if (ostatus == 0 && (S_ISDIR(ost.st_mode) != isDir || S_ISLNK(ost.st_mode))) {
    // The server's place holds something of another kind: nothing there is
    // this entry's stub.
    qlog::Errorf("Error while renaming file from %s to %s with error %v", o, q,
                 errs::New("the old place holds an entry of another kind"));
    if (!isDir) return moveBack();
    return {true, nullptr};
  }
  // The folders above q must exist before the rename. For a directory a failure here is passed
  // over, and the rename itself decides.
  if (errs::error cerr = CreateDirAndCopyRights(roots.shadow + "/", roots.cbv, q, false); cerr && !isDir) {
    qlog::Errorf("Error while Creating directory structure for file %s with error %s ", q, cerr);
    return moveBack();
  }
  qlog::Infof(" Renaming file from %s to %s ", o, q);
  // RENAME_NOREPLACE makes the call fail with EEXIST if something has appeared at q since it was
  // checked, where a plain rename would overwrite a file.
  if (::renameat2(AT_FDCWD, o.c_str(), AT_FDCWD, q.c_str(), RENAME_NOREPLACE) != 0) {
    auto rerr = platform::Errno(errno);
    qlog::Errorf("Error while renaming file from %s to %s with error %v", o, q, rerr);
    if (!isDir) return moveBack();
    return {true, nullptr};  // nothing was renamed, so there is nothing to report
  }
  bool accepted = true;
  // Keeps the leading "/": q "/cbv/a/f" with the root "/cbv" gives "/a/f", the form
  // RenameFileInMetadata expects.
  const std::string rel = q.substr(roots.cbv.size());
  if (errs::error merr = RenameFileInMetadata(rel, roots.cbv, roots.shadow, id, &accepted); merr) {
    qlog::Errorf("Error while renaming file from %s to %s in metadata journal with error %v", o, q, merr);
    // The stub already lies at q by now. Once its file has left the shadow, the later cloud-backed
    // walk finds no counterpart for it and removes it.
    if (!isDir) return moveBack();
  } else if (!accepted && roots.metadataNotUpdated) {
    roots.metadataNotUpdated->push_back(p);
  }
  return {true, nullptr};
}

// A folder is settled before its contents are visited. If "/shadow/old" became "/shadow/new", the
// cloud-backed folder is renamed first, and the files in it are then found at their new paths
// without a server call each.
errs::error WalkDirShadow(const std::string& d, const Roots& roots) {
  auto [entries, lerr] = direntsForFlip(d);
  if (lerr) return lerr;
  for (const Dirent& e : entries) {
    const std::string p = stubpath::Clean(d + "/" + e.name);
    shared::FileTimeStampsT ts;
    // Taken before anything below touches the entry, so that the original times can go back on it,
    // or onto the primary's copy when the file is moved there.
    if (errs::error err = shared::GetFileTimeStamps(p, &ts)) {
      qlog::Errorf("Error while getting access time for file %s with error %v ", p, err);
      return err;
    }
    if (shared::IsSplFile(p)) {
      qlog::Debugf("Skipping inside sync without efl as it is a special file %s", p);
      continue;
    }
    auto [q, qerr] = Rebase(p, roots.shadow, roots.cbv);
    if (qerr) {
      qlog::Errorf("Error while checking %s on the cloud-backed volume: %v", p, qerr);
      return qerr;
    }
    qlog::Debugf("Checking if path present in cbv for file %s", p);
    const bool isDir = e.IsDir();
    // Only ENOENT counts as missing. On any other result the entry goes straight to the closing
    // step.
    if (Status(q) == ENOENT) {
      // A signature means the entry was uploaded once, so its stub must lie under another name. An
      // unsigned file was never migrated and returns to the primary, while an unsigned folder is
      // merely descended into.
      if (IsCBVSigPresent(p)) {
        auto [closing, err] = Renamed(p, q, isDir, roots, ts);
        if (err) return err;
        if (!closing) continue;
      } else if (!isDir) {
        qlog::Errorf("File was not migrated and hence moving to primary %s ", p);
        if (errs::error err = MoveBack(p, roots, ts)) return err;
        continue;
      } else {
        qlog::Infof("Directory %s not present in CBV and has no cbvsig and hence skipping", q);
      }
    }
    if (errs::error err = shared::SetFileTimeStamps(p, &ts)) {
      qlog::Errorf("Error while setting access time for file %s with error %v ", p, err);
      return err;
    }
    if (isDir) {
      if (errs::error err = WalkDirShadow(p, roots)) return err;
    }
  }
  return nullptr;
}

// Relies on the shadow walk having run: stubs of renamed files are at their new places by now, so
// a stub still without a counterpart belongs to a file that is gone from the shadow.
errs::error WalkDirCBV(const std::string& d, const Roots& roots, CbvState& state) {
  auto [entries, lerr] = direntsForFlip(d);
  if (lerr) return lerr;
  for (const Dirent& e : entries) {
    const std::string p = stubpath::Clean(d + "/" + e.name);
    if (shared::IsSplFile(p)) {
      qlog::Debugf("Skipping inside sync without efl as it is a special file %s", p);
      continue;
    }
    auto [s, serr] = Rebase(p, roots.cbv, roots.shadow);
    if (serr) {
      qlog::Errorf("Error while checking %s on the shadow volume: %v", p, serr);
      return serr;
    }
    if (e.IsDir()) {
      // Descending before the folder itself is noted puts "/cbv/a/b" ahead of "/cbv/a" in the
      // list, the order in which rmdir can succeed.
      if (errs::error err = WalkDirCBV(p, roots, state)) return err;
      qlog::Debugf("Checking if path present in shadow for dir %s", p);
      if (Status(s) == ENOENT) {
        qlog::Debugf(" Deleting dir  %s as it was not present inside shadow  ", p);
        state.dirs.push_back(p);
      }
      continue;
    }
    qlog::Debugf("Checking if path present in shadow for file %s", p);
    const int status = Status(s);
    if (status == ENOENT) {
      // A signed stub has data on the server and goes to the queue that removes both. An unsigned
      // file has no identity to look data up by, so it is unlinked here.
      if (IsCBVSigPresent(p)) {
        qlog::Infof(" Deleting file  %s as it was not present inside shadow  ", p);
        // Counted before sending, because a worker could finish and call Done before a later Add.
        // A refused send takes the count back.
        state.wg->Add(1);
        if (!MirlFileQueue().Send(MirlFileRequest{p, 0, state.wg})) {
          state.wg->Done();  // the agent is stopping: the stub stays
          qlog::Errorf("Failed to remove mirl stub file %s from cbv volume. Error = %s", p, "the agent is stopping");
        }
      } else if (::unlink(p.c_str()) != 0) {
        qlog::Errorf("Failed to remove mirl stub file %s from cbv volume. Error = %s", p, platform::Errno(errno));
      }
      continue;
    }
    // Any other error does not show that the shadow file is gone, so the stub is neither removed
    // nor changed.
    if (status != 0) continue;
    if (!IsCBVSigPresent(p)) {
      auto [id, ierr] = GetFileIdFromCbvsig(Folder(s));
      // The map is keyed by folder and emplace keeps the first entry, so ten unsigned files in one
      // folder give a single line in the report. The files still get the migrate bit and time
      // stamps below.
      if (!ierr) state.gaps.emplace(Folder(p), id);
      qlog::Errorf("Error cbvsig not found for file  %v ", p);
    }
    if (errs::error err = wirrostat::SetMigrateBit(p, true)) {
      qlog::Errorf("Error while setting migrate bit on %s with error %v ", p, err);
      return err;
    }
    shared::FileTimeStampsT ts;
    if (errs::error err = shared::GetFileTimeStamps(s, &ts)) {
      qlog::Errorf("Error while getting access time for file %s with error %v ", s, err);
      return err;
    }
    // The time stamps go on last, so that nothing else this walk does to the stub follows them.
    if (errs::error err = shared::SetFileTimeStamps(p, &ts)) {
      qlog::Errorf("Error while setting access time for file %s with error %v ", p, err);
      return err;
    }
  }
  return nullptr;
}

}  // namespace

std::pair<std::vector<Dirent>, errs::error> direntsForFlip(const std::string& dir) {
  std::vector<Dirent> out;
  DIR* d = ::opendir(dir.c_str());
  errs::error err;
  if (!d) {
    err = platform::Errno(errno);
  } else {
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it must be zero beforehand.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      Dirent de;
      de.name = name;
      // Looks the name up relative to the open folder and does not follow symbolic links, so IsDir
      // is false for a link to a folder and the walks do not descend through it.
      if (::fstatat(::dirfd(d), name.c_str(), &de.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        err = platform::Errno(errno);
        break;
      }
      out.push_back(std::move(de));
      errno = 0;
    }
    if (!err && errno != 0) err = platform::Errno(errno);
    ::closedir(d);
  }
  if (err) {
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, err);
    // A partial listing is dropped, so a walk cannot mistake part of a folder for the whole.
    return {{}, err};
  }
  // Gives the walks a repeatable order, by byte value: "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const Dirent& a, const Dirent& b) { return a.name < b.name; });
  return {std::move(out), nullptr};
}

// With size 0 the call returns the attribute's length. An empty attribute gives 0 and a missing or
// unreadable one gives -1, and both count as not present.
bool IsCBVSigPresent(const std::string& path) { return ::lgetxattr(path.c_str(), kCbvsigAttr, nullptr, 0) >= 1; }

errs::error movefilesetatime(const std::string& shadowPath, const std::string& primaryPath,
                             const shared::FileTimeStampsT& stamps) {
  if (errs::error err = MoveFile(shadowPath, primaryPath)) {
    qlog::Errorf("Error while moving file from %s to %s with err %v ", shadowPath, primaryPath, err);
    return err;
  }
  qlog::Infof("Moved file %s to %s ", shadowPath, primaryPath);
  // Set after the move, since the destination is a new file with times of its own. If this fails,
  // the move stands, but the error still ends the shadow walk.
  if (errs::error err = shared::SetFileTimeStamps(primaryPath, &stamps)) {
    qlog::Errorf("Error while setting access time for file %s with error %v ", primaryPath, err);
    return err;
  }
  return nullptr;
}

errs::error CreateMetaFileUtil(const std::map<std::string, std::string>& gaps, const std::string& primary,
                               std::string* path) {
  // A store of this call's own: other runs may use the process's store now.
  db::FileDb store;
  // The arguments change places: the map goes from folder to identity, while the store takes the
  // identity first.
  for (const auto& [dir, id] : gaps) store.Add(id, dir);
  // With nothing to report the call succeeds without writing a file, and *path keeps its old
  // value.
  if (!store.HasValues()) return nullptr;
  std::string name;
  if (errs::error err = db::VerifyReportName(primary, std::time(nullptr), &name)) {
    qlog::Errorf("Failed to write metadata log file. %v", err);
    return err;
  }
  std::string saved;
  if (errs::error err = store.SaveNew(platform::Path(platform::kLogDir) + "/" + name, &saved)) {
    qlog::Errorf("Failed to write metadata log file. %v", err);
    return err;
  }
  qlog::Infof("Run following command to recover: quarnutil --recover-files -c %v -f %v -quarncheck", "ConfigFile>",
              saved);
  // Filled in only once the file has been saved, so after an error the caller sees no report name.
  if (path) *path = saved;
  return nullptr;
}

errs::error SyncWithoutEFL(const std::string& primary, const std::string& shadowRoot, SyncReport* report) {
  CbvState state;
  // Shared ownership keeps the group alive for removals still queued when an error makes this
  // function return early.
  state.wg = std::make_shared<conc::WaitGroup>();
  // The secondary's name and both mount paths are looked up before either walk, so a failure among
  // them returns with nothing changed.
  auto [secondary, serr] = vfs::GetSecondaryName(primary, true);
  if (serr) {
    qlog::Errorf("Error while getting secondary volume  %v", serr);
    return serr;
  }
  auto [cbv, cerr] = vfs::GetMountPathFromVolumeName(secondary);
  if (cerr) {
    qlog::Errorf("Error while getting secondary vol path %v", cerr);
    return cerr;
  }
  auto [prim, perr] = vfs::GetMountPathFromVolumeName(primary);
  if (perr) {
    qlog::Errorf("Error while getting primary volume path %v", perr);
    return perr;
  }
  SyncReport local;
  // The local record stands in for a null `report`, so the code below can write to it without
  // checking.
  SyncReport& rep = report ? *report : local;
  const Roots roots{TrimRoot(shadowRoot), TrimRoot(cbv), TrimRoot(prim), &rep.metadataNotUpdated};
  qlog::Debugf("Started traversing shadow volume %s", roots.shadow);
  // This walk has to come first. The cloud-backed walk removes stubs without a shadow counterpart,
  // and before the renames are carried over, the stub of a renamed file would look like one.
  if (errs::error err = WalkDirShadow(roots.shadow, roots)) {
    qlog::Errorf("Error while traversing shadow volume %s: %v", roots.shadow, err);
    return err;
  }
  qlog::Debugf("Started traversing cbv volume %s", roots.cbv);
  if (errs::error err = WalkDirCBV(roots.cbv, roots, state)) {
    qlog::Errorf("Error while traversing cbv volume %s: %v", roots.cbv, err);
    return err;
  }
  // The queued removals must be over before the folders go, because rmdir fails on a folder that
  // still holds a stub.
  state.wg->Wait();
  qlog::Info("Deleting Directories which are present only on CBV.");
  for (const std::string& dir : state.dirs) {
    qlog::Infof(" Deleting dir  %s as it was not present inside shadow  ", dir);
    // rmdir removes only empty folders. One that still holds something stays, with a logged error,
    // and the reconciliation goes on.
    if (::rmdir(dir.c_str()) != 0) {
      qlog::Errorf("Error while deleting directory %s in  CBV  %v", dir, platform::Errno(errno));
    }
  }
  // A report that cannot be written does not fail the reconciliation. CreateMetaFileUtil has
  // logged the error, and verifyReport is left unset.
  if (!state.gaps.empty()) (void)CreateMetaFileUtil(state.gaps, primary, &rep.verifyReport);
  qlog::Info("Sync Completed without epoch.");
  return nullptr;
}

}  // namespace engine
