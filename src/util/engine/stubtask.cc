// The steps of a file task: verify a stub, or repair it from its row.
#include "util/engine/stubtask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "engine/stub/paths.h"
#include "engine/stub/stub.h"
#include "foundation/gofmt.h"
#include "foundation/stdlog.h"
#include "platform/syserr.h"
#include "platform/wirrostat.h"
#include "storage/db/filedb.h"
#include "storage/fileattribs.h"
#include "util/engine/signature.h"
#include "util/engine/stubfs.h"

namespace quarnutil::enginedetail {
namespace {

using engine::stubpath::FdPath;

std::string StubPath(const Folder& f, const MetadataInfo& row) { return f.cbvPath + "/" + row.Name; }

// The row's value of `name` as text; nullopt when the row lacks it.
std::optional<std::string> RowValue(const MetadataInfo& row, const char* name) {
  auto it = row.Metadata.find(name);
  if (it == row.Metadata.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

// Verify mode: the folder goes into the report, the stub into the count.
void Record(const Folder& f) {
  ++affectedCount();
  db::FileDB().Add(f.id, f.cbvPath + "/");
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A name for a stub being made in its folder: short, hidden and unique.
std::string TempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[48];
  std::snprintf(buf, sizeof buf, ".quarnutil-%016llx.tmp", static_cast<unsigned long long>(rng()));
  return buf;
}

// The stub as it was found before a repair: its status and times.
struct OldStub {
  struct stat st {};
  shared::FileTimeStampsT times;
  bool regular = false;
};

// Moves the finished stub `tmp` to `name` without ever replacing an entry.
// `old` (when given) is removed first, only while it is still the entry that
// was examined. On failure the new stub is removed, unless the old one is
// gone already: then it stays under its temporary name, which is logged.
errs::error PutInPlace(const Folder& f, const std::string& tmp, const std::string& name, const OldStub* old,
                       const std::string& path) {
  auto drop_tmp = [&] { ::unlinkat(f.dirfd, tmp.c_str(), 0); };
  if (old) {
    EntryState now = Examine(f.dirfd, name);
    if (now.presence == Presence::kPresent) {
      if (!SameFile(now.st, old->st)) {
        drop_tmp();
        return errs::New(gofmt::Sprintf("%s changed while it was repaired; left as it is", path));
      }
      if (S_ISDIR(now.st.st_mode)) {
        drop_tmp();
        return errs::New(gofmt::Sprintf("%s is a folder; left as it is", path));
      }
      if (::unlinkat(f.dirfd, name.c_str(), 0) != 0) {
        const int e = errno;
        drop_tmp();
        return platform::PathError("remove", path, e);
      }
    } else if (now.presence == Presence::kError) {
      drop_tmp();
      return now.err;
    }
  }
  int rc = ::renameat2(f.dirfd, tmp.c_str(), f.dirfd, name.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No exclusive rename here: a hard link never replaces either.
    rc = ::linkat(f.dirfd, tmp.c_str(), f.dirfd, name.c_str(), 0);
    if (rc == 0) drop_tmp();
  }
  if (rc != 0) {
    const int e = errno;
    if (old) {
      return errs::New(gofmt::Sprintf("%v; the new stub is kept as %s", platform::PathError("rename", path, e),
                                      f.cbvPath + "/" + tmp));
    }
    drop_tmp();
    return platform::PathError("rename", path, e);
  }
  if (::fsync(f.dirfd) != 0) {
    stdlog::Println("Could not sync folder", f.cbvPath, platform::Errno(errno));
  }
  return nullptr;
}

// Makes the stub of `row` under a temporary name and moves it into place
// (replacing `old` when given). On success the stub is counted.
errs::error createStub(const Folder& f, const MetadataInfo& row, const OldStub* old) {
  const std::string path = StubPath(f, row);
  const std::optional<std::string> sig = RowValue(row, engine::kCbvsigAttr);
  if (!sig) {
    stdlog::Println("Missing .cbvsig information for the file: ", path);
    return errs::New(gofmt::Sprintf("Missing .cbvsig information for the file: %v", path));
  }
  auto [blob, serr] = processCbvSig(*sig);
  if (serr) {
    stdlog::Println(serr);
    return serr;
  }

  const std::string tmp = TempName();
  Fd fd(::openat(f.dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.ok()) {
    errs::error err = platform::PathError("open", f.cbvPath + "/" + tmp, errno);
    stdlog::Println(err);
    return err;
  }
  auto fail = [&](errs::error err) {
    stdlog::Println(err);
    fd = Fd();
    ::unlinkat(f.dirfd, tmp.c_str(), 0);
    return err;
  };
  if (::ftruncate(fd.get(), static_cast<off_t>(blob.FileSize)) != 0) {
    return fail(platform::PathError("truncate", path, errno));
  }
  // Who may read the file once it is back stays as it was.
  if (old && old->regular) {
    if (::fchown(fd.get(), old->st.st_uid, old->st.st_gid) != 0 || ::fchmod(fd.get(), old->st.st_mode & 07777) != 0) {
      return fail(errs::New(gofmt::Sprintf("could not give the new stub of %s the owner and mode of the old one: %v",
                                           path, platform::Errno(errno))));
    }
  }
  for (const auto& [name, value] : row.Metadata) {
    if (errs::error err = SetAttr(fd.get(), name, std::string_view(reinterpret_cast<const char*>(value.data()),
                                                                   value.size()))) {
      return fail(errs::New(gofmt::Sprintf("setting %s of %s: %v", name, path, err)));
    }
  }
  if (errs::error err = wirrostat::SetMigrateBit(FdPath(fd.get()), true)) {
    return fail(err);
  }
  if (old && old->regular) (void)shared::SetFileTimeStampsFd(fd.get(), &old->times);
  if (::fsync(fd.get()) != 0) return fail(platform::PathError("sync", path, errno));
  fd = Fd();
  if (errs::error err = PutInPlace(f, tmp, row.Name, old, path)) {
    stdlog::Println(err);
    return err;
  }
  ++affectedCount();
  stdlog::Println("Restored file. ", path);
  return nullptr;
}

// Signature-only repair of the open stub `fd`, whose attributes were `had`.
void ResetSignature(const Folder& f, const MetadataInfo& row, int fd, const AttrMap& had,
                    const shared::FileTimeStampsT& times) {
  const std::string path = StubPath(f, row);
  const std::optional<std::string> sig = RowValue(row, engine::kCbvsigAttr);
  if (!sig) {
    stdlog::Println("Missing .cbvsig information for the file from db: ", path);
    return;
  }
  if (errs::error err = SetAttr(fd, engine::kCbvsigAttr, *sig)) {
    stdlog::Printf("Error setting cbvsig for file %s with err %s", path, err);
    return;
  }
  stdlog::Printf("Set %s attribute for file %s", engine::kCbvsigAttr, path);
  for (const auto& [name, value] : row.Metadata) {
    if (name == engine::kCbvsigAttr || had.count(name)) {
      stdlog::Printf("Attribute %s already exists for file %s. Skipping", name, path);
      continue;
    }
    if (errs::error err =
            SetAttr(fd, name, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))) {
      stdlog::Printf("Error setting %s for file %s with err %s ", name, path, err);
    } else {
      stdlog::Printf("Set %s attribute for file %s", name, path);
    }
  }
  (void)shared::SetFileTimeStampsFd(fd, &times);
  ++affectedCount();
}

}  // namespace

FileProcess::~FileProcess() { Finish(); }

void FileProcess::Finish() {
  if (finished_) return;
  finished_ = true;
  folder_->slots->release();
  folder_->wg.Done();
}

void FileProcess::Execute() {
  if (folder_->options->fixIfBroken) {
    reCreateStubFile(*folder_, row_);
  } else {
    verifyStubFile(*folder_, row_);
  }
  Finish();
}

std::string FileProcess::LogForm() const { return "FileProcess " + folder_->cbvPath + "/" + row_.Name; }

void verifyStubFile(const Folder& f, const MetadataInfo& row) {
  const WalkOptions& o = *f.options;
  const std::string path = StubPath(f, row);
  stdlog::Println("Verifying stub file", path);
  const EntryState e = Examine(f.dirfd, row.Name);
  if (e.presence != Presence::kPresent) {
    if (e.presence == Presence::kError) stdlog::Println("Error examining stub file", path, e.err);
    if (o.restoreLostFiles) {
      stdlog::Println("File not found. ", path);
      Record(f);
    }
    return;
  }
  if (!S_ISREG(e.st.st_mode)) {
    // A link, folder or device in a stub's place is no stub.
    stdlog::Println("File attributes mismatched. ", path);
    Record(f);
    return;
  }
  auto [fd, oerr] = OpenExamined(f.dirfd, row.Name, e.st);
  bool equal = false;
  if (o.quarnCheck) {
    std::string have;
    errs::error err = oerr;
    if (!err) std::tie(have, err) = getCbvsigAttribute(fd.get());
    if (err) {
      stdlog::Println(".cbvsig attributes corrupted", path);
      Record(f);
      return;
    }
    equal = have == RowValue(row, engine::kCbvsigAttr).value_or("");
  } else {
    AttrMap attrs;
    errs::error err = oerr;
    if (!err) std::tie(attrs, err) = getFileAttributes(fd.get());
    if (err) {
      stdlog::Println("File attributes corrupted. ", path);
      Record(f);
      return;
    }
    equal = metadataIsEqual(attrs, row.Metadata);
  }
  if (!equal) {
    stdlog::Println("File attributes mismatched. ", path);
    Record(f);
  }
}

void reCreateStubFile(const Folder& f, const MetadataInfo& row) {
  const WalkOptions& o = *f.options;
  const std::string path = StubPath(f, row);
  const EntryState e = Examine(f.dirfd, row.Name);
  if (e.presence == Presence::kAbsent) {
    if (o.restoreLostFiles) (void)createStub(f, row, nullptr);
    return;
  }
  if (e.presence == Presence::kError) {
    // What cannot be examined is never replaced.
    stdlog::Println("Error examining stub file", path, e.err);
    return;
  }

  OldStub old;
  old.st = e.st;
  old.regular = S_ISREG(e.st.st_mode);
  if (!old.regular) {
    if (o.quarnCheck) {
      stdlog::Println("Not a regular file, its signature is left as it is:", path);
      return;
    }
    (void)createStub(f, row, &old);
    return;
  }

  auto [fd, err] = OpenExamined(f.dirfd, row.Name, e.st);
  if (!err) err = shared::GetFileTimeStampsFd(fd.get(), &old.times);
  AttrMap attrs;
  if (!err) std::tie(attrs, err) = getFileAttributes(fd.get());
  bool broken = static_cast<bool>(err);
  if (!broken) {
    if (o.quarnCheck) {
      auto it = attrs.find(engine::kCbvsigAttr);
      broken = (it == attrs.end() ? std::string() : it->second) != RowValue(row, engine::kCbvsigAttr).value_or("");
    } else {
      broken = !metadataIsEqual(attrs, row.Metadata);
    }
  }
  if (!broken) return;
  if (o.quarnCheck) {
    if (err) {
      stdlog::Println(".cbvsig attributes corrupted", path, err);
      return;
    }
    ResetSignature(f, row, fd.get(), attrs, old.times);
    return;
  }
  fd = Fd();
  (void)createStub(f, row, &old);
}

}  // namespace quarnutil::enginedetail
