// The volume walk: listing, the special names, selection and queueing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "engine/core/state.h"
#include "engine/jobs/jobs.h"
#include "engine/metadata/metadata.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/vfs/vfs.h"

namespace engine {
namespace {

bool Contains(std::string_view s, std::string_view t) { return s.find(t) != std::string_view::npos; }

// `dir` joined with an entry name (never "." or ".."); a walk root with a
// trailing "/" gets no second one.
std::string Join(const std::string& dir, const std::string& name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p += name;
  return p;
}

// `path` with `root`'s text cut from its front (when it is there).
std::string_view Relative(std::string_view path, std::string_view root) {
  // A plain text comparison that knows nothing of path components, so callers pass paths built
  // below the root. With root "/v", the path "/v/a" gives "/a" and the root itself gives an empty
  // text.
  if (path.substr(0, root.size()) == root) return path.substr(root.size());
  return path;
}

// Go's os.ReadDir error text.
errs::error OpenError(const std::string& dir, int err) {
  return errs::New("open " + dir + ": " + platform::Errno(err).Error());
}

// Reads every entry of `dir` (not "." and ".."), sorted by name bytes.
errs::error ReadDirSorted(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OpenError(dir, errno);
  const int fd = ::dirfd(d);
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared here and again after each entry, since fstatat in the loop body may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown, so it is asked for here. Links are not followed: a
    // link to a directory counts as a file and is not descended into, and so does an entry whose
    // stat fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{n, isDir});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    // A listing that broke off is dropped whole, so a caller does not take a part of the directory
    // for all of it.
    out.clear();
    return errs::New("readdirent " + dir + ": " + platform::Errno(err).Error());
  }
  // Gives the walk a repeatable order in place of the file system's own; by bytes, "B" comes
  // before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return {};
}

// Reads the file's status record ("yolvar.wirrostat", following links). One
// call when the value fits the stack buffer; the exact-size pair otherwise.
// `sizeStep` tells whether the failing call was the size query.
errs::error ReadWirrostat(const std::string& path, wirrostat::zyv_wirrostat_v1& rec, bool& sizeStep,
                          bool& tooShort) {
  sizeStep = false;
  tooShort = false;
  std::array<char, 512> buf;
  ssize_t n = ::getxattr(path.c_str(), wirrostat::kAttrName, buf.data(), buf.size());
  // Declared outside the branch because value may point into it until the record is decoded.
  std::string big;
  std::string_view value;
  if (n >= 0) {
    value = std::string_view(buf.data(), static_cast<size_t>(n));
  } else if (errno == ERANGE) {
    n = ::getxattr(path.c_str(), wirrostat::kAttrName, nullptr, 0);
    if (n < 0) {
      sizeStep = true;
      return platform::Errno(errno);
    }
    big.resize(static_cast<size_t>(n));
    // The attribute can change between the two calls. If it grew, this call fails and is reported
    // as a value error, not a size error; if it shrank, the returned n bounds the view.
    n = ::getxattr(path.c_str(), wirrostat::kAttrName, big.data(), big.size());
    if (n < 0) return platform::Errno(errno);
    value = std::string_view(big.data(), static_cast<size_t>(n));
  } else {
    // The size query would have failed the same way.
    sizeStep = true;
    return platform::Errno(errno);
  }
  if (errs::error err = wirrostat::DecodeV1(value, rec)) {
    tooShort = true;
    // An empty value and a truncated one get different texts, as in Go: no bytes at all is "EOF",
    // a partial record "unexpected EOF".
    return errs::New(value.empty() ? "EOF" : "unexpected EOF");  // binary.Read's texts
  }
  return {};
}

// The status record as the criteria read it; logs the failure with `fn`'s
// name and gives the error.
errs::error CriteriaRecord(const char* fn, const std::string& path, wirrostat::zyv_wirrostat_v1& rec) {
  bool sizeStep = false, tooShort = false;
  errs::error err = ReadWirrostat(path, rec, sizeStep, tooShort);
  if (!err) return err;
  if (tooShort) {
    qlog::Errorf("%s for file %s: binary read failed with error %v\n", fn, path, err);
  } else if (sizeStep) {
    qlog::Errorf("%s: Could not get size of xattr yolvar.wirrostat from file %s, error = %v\n", fn, path, err);
  } else {
    qlog::Errorf("%s: Could not get attribute value of xattr yolvar.wirrostat from file %s, error = %v\n", fn, path,
                 err);
  }
  return err;
}

CriteriaResult EvaluatePolicy(const char* fn, const policyrules::Policy& pol, const std::string& folderPath,
                              const std::string& name, const wirrostat::zyv_wirrostat_v1& rec) {
  policyrules::FileMetaData meta;
  meta.FolderPath = folderPath;
  meta.FileName = name;
  meta.FileSize = rec.Yvs_size_logical;
  meta.AccessTime = rec.Yvs_accessed;
  meta.ModifiedTime = rec.Yvs_modified;
  auto [match, err] = pol.Evaluate(meta);
  if (err) {
    qlog::Errorf("%s for file. Error evaluating policy %v\n", fn, err);
    return {false, rec.Yvs_size_logical, err};
  }
  return {match, rec.Yvs_size_logical, {}};
}

}  // namespace

bool IsSpecialFile(const std::string& path) {
  // "._Thumbs.db" contains "Thumbs.db"; "._DS_Store" does not contain ".DS_Store".
  return Contains(path, ".DS_Store") || Contains(path, "._DS_Store") || Contains(path, "Thumbs.db");
}

// True means that walkDir skips the directory with everything below it. The first two names count
// only directly under the root, while ".DS_Store" counts anywhere in the relative path. walkRoot
// must not end in "/", because the compared names start with one.
bool IsPathSpecialDirectoryOrDuplicateWithNoFiles(const std::string& walkRoot, const std::string& path) {
  const std::string_view rel = Relative(path, walkRoot);
  if (rel == "/._YOLVAR") return true;
  if (rel == "/._DUPLICATE_FILES") {
    DIR* d = ::opendir(path.c_str());
    // A duplicates directory that cannot be opened is treated like an empty one and skipped; one
    // with at least one entry is walked as usual.
    if (d == nullptr) return true;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      empty = false;
      break;
    }
    ::closedir(d);
    return empty;
  }
  return Contains(rel, ".DS_Store");
}

CriteriaResult IsPathMatchingMigrationCriteria(const policyrules::Policy& pol, const std::string& folderPath,
                                               const std::string& path, const std::string& name) {
  constexpr const char* kFn = "IsPathMatchingMigrationCriteria";
  // walkDir passes "/" as the folder only for the root's own entries, so the same names deeper
  // down are judged normally. This comes before the record is read, so these files cause no read
  // errors.
  if (folderPath == "/" && (name.rfind("~FYRNINFO.", 0) == 0 || name.rfind("~FYRNJUNCTIONINFO", 0) == 0)) {
    return {};
  }
  wirrostat::zyv_wirrostat_v1 rec;
  if (errs::error err = CriteriaRecord(kFn, path, rec)) return {false, 0, err};
  // Refused before the policy is asked: logical 8192 with physical 4096 is skipped, logical 100
  // with physical 4096 goes on. The empty result carries no error, so walkDir treats the file as
  // unmatched.
  if (rec.Yvs_size_logical > rec.Yvs_size_physical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file do not match, will not "
        "be migrated\n",
        path);
    return {};
  }
  // Either bit alone is enough to skip the file.
  if (rec.Yvs_file_attributes & (0x800000 | 0x400000)) {
    qlog::Errorf("File %s has migrate_inhibit property set, or is already migrated. Skipping file migration.\n", path);
    return {};
  }
  return EvaluatePolicy(kFn, pol, folderPath, name, rec);
}

CriteriaResult IsPathMatchingRecallCriteria(const policyrules::Policy& pol, const std::string& folderPath,
                                            const std::string& path, const std::string& name) {
  constexpr const char* kFn = "IsPathMatchingRecallCriteria";
  wirrostat::zyv_wirrostat_v1 rec;
  if (errs::error err = CriteriaRecord(kFn, path, rec)) return {false, 0, err};
  // Only equal sizes rule a file out here; logical 10000 with physical 0 goes on to the policy.
  if (rec.Yvs_size_logical == rec.Yvs_size_physical) {
    qlog::Errorf(
        "IsPathMatchingMigrationCriteria for file %s: Logical size and physical size for file match, will not be "
        "recalled\n",
        path);
    return {};
  }
  return EvaluatePolicy(kFn, pol, folderPath, name, rec);
}

std::tuple<std::vector<DirEntry>, errs::error, bool> dirents(uint64_t runId, uint32_t tierId, const std::string& dir,
                                                              const std::string& /*counterpartRoot*/,
                                                              const std::string& walkRoot, recallType kind,
                                                              bool skipExisting) {
  qlog::Debugf("dirents: ReadDir for dir : %s and volume is %s\n", dir, walkRoot);
  std::vector<DirEntry> entries;
  if (errs::error err = ReadDirSorted(dir, entries)) {
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, err);
    return {std::vector<DirEntry>{}, err, false};
  }
  // Only a real migrate run uploads directory metadata; estimates and recalls just list. As
  // walkDir calls this before its loop, a directory's metadata is handled before its files are
  // queued or its subdirectories entered. The third result separates a server failure, which
  // pauses the run, from other errors, which fail it.
  if (kind == policyMigrate) {
    auto [err, serverFailed] = UploadDirMetadata(runId, tierId, dir, walkRoot, skipExisting);
    return {std::move(entries), err, serverFailed};
  }
  return {std::move(entries), errs::error{}, false};
}

// Recurses depth first and returns no result: failures travel through the shared status, which the
// runner reads after waiting on wg. The same estimate is passed down by reference, so it sums over
// the whole tree.
void walkDir(const std::string& volume, uint32_t tierId, uint64_t runId, const std::string& walkRoot,
             const std::string& counterpartRoot, const std::string& dir, const policyrules::Policy& pol,
             FileQueueT& fileQ, const WaitGroupRef& wg, const StatusRef& status, const AdditionalInfo& info,
             uint64_t& estimate) {
  qlog::Infof("volbare %s volfullmnt %s secondary %s dir %s\n", volume, walkRoot, counterpartRoot, dir);
  const recallType kind = info.PolicyType;
  const bool skipExisting = Flags().two_pass_migration && !info.ShadowVolume.empty();
  auto [entries, err, serverFailed] = dirents(runId, tierId, dir, counterpartRoot, walkRoot, kind, skipExisting);
  // Must come before the err test, since a server failure may carry an error too and would then be
  // marked failed instead of paused.
  if (serverFailed) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job stopped with error %v \n", dir, err);
    MarkStatusAsPaused(*status, "quarn server failed to respond");
    return;
  }
  if (err) {
    qlog::Errorf("Error getting meta data for directory %s. Marking job failed with error %v\n", dir, err);
    MarkStatusAsFailed(*status, "failed");
    return;
  }

  // The gate asks about the primary volume: the walked one on a migrate run,
  // the counterpart on a recall run.
  std::string gateVolume = volume;
  if (!IsMigrateKind(kind)) {
    auto [name, lerr] = vfs::GetBareVolumeFromMountPath(counterpartRoot);
    gateVolume = lerr ? std::string() : name;
  }

  const std::string folderPath = "/" + std::string(Relative(dir, walkRoot));
  // Mount path of the secondary volume for the already-migrated test of a
  // Mirl run in progress; looked up at the first file that needs it.
  std::optional<std::string> migratedRoot;

  for (const DirEntry& e : entries) {
    qlog::Debugf("Entries %s %s\n", dir, e.Name);
    const std::string path = Join(dir, e.Name);
    if (e.IsDir) {
      if (IsPathSpecialDirectoryOrDuplicateWithNoFiles(walkRoot, path)) {
        qlog::Infof("Skipping directory %s", path);
        continue;
      }
      if (!IsJobValid(gateVolume, runId, *status)) return;
      walkDir(volume, tierId, runId, walkRoot, counterpartRoot, path, pol, fileQ, wg, status, info, estimate);
      continue;
    }
    if (IsSpecialFile(path)) {
      qlog::Infof("Skipping file %s", path);
      continue;
    }
    CriteriaResult sel;
    switch (kind) {
      case policyMigrate:
      case policyMigrateEstimate:
        sel = IsPathMatchingMigrationCriteria(pol, folderPath, path, e.Name);
        // A file whose record or policy cannot be evaluated is logged and passed over; the run's
        // status is not touched and the walk goes on.
        if (sel.Err) {
          qlog::Errorf("Walkdir : Error evaluating policy criteria for file %s with error %v during migration \n",
                       path, sel.Err);
          continue;
        }
        break;
      case policyRecall:
      case policyRecallEstimate:
        sel = IsPathMatchingRecallCriteria(pol, folderPath, path, e.Name);
        if (sel.Err) {
          qlog::Errorf("Walkdir : Error evaluating policy criteria for file %s with error %v during recall \n", path,
                       sel.Err);
          continue;
        }
        break;
      // Takes every file that is not a special one, without reading its status record or asking
      // the policy.
      case policyRecallAll:
        sel.Matched = true;
        break;
      default:
        break;
    }
    if (!sel.Matched) {
      qlog::Infof("Walkdir : Policy criteria not matched, skipping file: %s\n", path);
      continue;
    }
    // Estimates queue nothing: matched files of 1000, 2000 and 500 logical bytes add 3500. They
    // leave before the already-migrated test below, so that test does not lower the sum.
    if (IsEstimateKind(kind)) {
      estimate += sel.LogicalSize;
      continue;
    }
    if (info.IsJobInProgress && !info.ShadowVolume.empty()) {
      // The optional tells "not looked up yet" from "looked up without success", so a failed
      // lookup is not repeated for each file of this directory.
      if (!migratedRoot) {
        std::string mount;
        if (std::optional<std::string> sec = GetSecondaryVolume(volume)) {
          auto [m, merr] = vfs::GetMountPathFromVolumeName(*sec);
          if (!merr) mount = m;
        }
        migratedRoot = mount;
      }
      std::string target;
      // Replaces each occurrence of the shadow volume's text with the secondary's mount path. With
      // "/sv" and "/m", the path "/sv/a/b" hits at 0, adds "/m", moves pos to 3 and then appends
      // "/a/b", giving "/m/a/b". The shadow text must not be empty, as tested above, or pos would
      // never advance.
      for (size_t pos = 0;;) {
        size_t hit = path.find(info.ShadowVolume, pos);
        target.append(path, pos, hit == std::string::npos ? std::string::npos : hit - pos);
        if (hit == std::string::npos) break;
        target += *migratedRoot;
        pos = hit + info.ShadowVolume.size();
      }
      struct stat st;
      // Existence alone counts as migrated; sizes and contents are not compared. When stat fails
      // for whatever reason, the file is queued.
      if (::stat(target.c_str(), &st) == 0) {
        qlog::Infof("Walkdir : File already migrated, skipping file: %s\n", path);
        continue;
      }
    }
    if (!IsJobValid(gateVolume, runId, *status)) return;
    // Counted before the send, because a worker may finish the request before Send returns, and
    // the runner's Wait relies on the count covering every queued file.
    wg->Add(1);
    qlog::Debugf("Walkdir : Processing file: %s\n", path);
    FileRequest req;
    req.VolName = volume;
    req.Path = path;
    req.Primary = walkRoot;
    req.Secondary = counterpartRoot;
    req.TierId = tierId;
    req.RunId = runId;
    req.Wg = wg;
    req.RunStatus = status;
    req.AuxillaryInfo = info;
    // A refused request will reach no worker, so the count added above is taken back here;
    // otherwise the runner would wait forever. The status then reads failed with the message
    // "stopped".
    if (!fileQ.Send(std::move(req))) {
      // The queue is closed only when the agent stops: nothing more can be
      // handled, so the run ends here.
      wg->Done();
      qlog::Errorf("Walkdir : File queue closed, file not queued: %s\n", path);
      MarkStatusAsFailed(*status, "stopped");
      return;
    }
  }
}

}  // namespace engine
