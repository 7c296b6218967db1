/*
 * Keeps a mutex-guarded map from text to text in memory and moves it to and from gob-encoded
 * report files. Both save routines encode under the lock, release it, write a synced temporary
 * file beside the target and only then give it its final name: Save replaces what is there,
 * SaveNew looks for a free name. Load goes the other way and decodes into a map of its own before
 * it touches the shared one, so a bad file changes nothing. The last functions build the file name
 * for a verify report.
 */
#include "storage/db/filedb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/syserr.h"
#include "wire/gob/gob.h"

namespace db {

namespace {

using platform::PathError;

// write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated, and empty data returns without any call.
errs::error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// "/r/a.log" gives "/r", "/a.log" gives "/" and a bare "a.log" gives ".", so the result can always
// be opened as a folder.
std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void SyncDirectory(const std::string& path) {
  const int dfd = open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);  // a rename or link is durable once the folder is; best effort
    close(dfd);
  }
}

// Writes `pieces` into a new temporary file beside `path`, synced; its name
// goes to *tmp.
errs::error WriteTemporary(const std::string& path, const std::vector<std::string_view>& pieces, std::string* tmp) {
  *tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the X letters inside the string's own buffer, so from here on *tmp is the
  // real file name.
  const int fd = mkostemp(tmp->data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  errs::error err;
  // After the first error the later steps are skipped, but the descriptor is still closed and the
  // file removed below. The error returned is the first one.
  for (size_t i = 0; i < pieces.size() && !err; ++i) err = WriteAll(fd, *tmp, pieces[i]);
  // mkostemp creates the file for its owner alone; fchmod sets the exact mode whatever the umask
  // is.
  if (!err && fchmod(fd, 0644) != 0) err = PathError("chmod", *tmp, errno);
  // The sync must come before the caller's rename, or a crash could leave the final name on a file
  // whose data never reached the disk.
  if (!err && fsync(fd) != 0) err = PathError("sync", *tmp, errno);
  if (close(fd) != 0 && !err) err = PathError("close", *tmp, errno);
  if (err) unlink(tmp->c_str());
  return err;
}

// Writes `pieces` as the whole content of `path`: a temporary file beside it,
// synced, then renamed over it, then the folder synced.
errs::error ReplaceFile(const std::string& path, const std::vector<std::string_view>& pieces) {
  std::string tmp;
  if (errs::error err = WriteTemporary(path, pieces, &tmp)) return err;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int e = errno;
    unlink(tmp.c_str());
    return PathError("rename", path, e);
  }
  SyncDirectory(path);
  return nullptr;
}

// `path` with "_<n>" before its extension (n > 1), or `path` itself.
std::string Candidate(const std::string& path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, not to an extension. With n = 2, "/r/a.log"
  // becomes "/r/a_2.log", while "/r.d/a" becomes "/r.d/a_2".
  const size_t at = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path.size() : dot;
  return path.substr(0, at) + "_" + std::to_string(n) + path.substr(at);
}

// Gives the complete temporary file `tmp` the name `target` unless that name
// is taken (EEXIST).
int LinkNoReplace(const std::string& tmp, const std::string& target) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes lead to the hard link. Others, EEXIST among them, go back to the caller,
  // who decides whether to try another name.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (link(tmp.c_str(), target.c_str()) != 0) return errno;
  // After link the file has two names; this drops the temporary one, which the rename above does
  // by itself.
  unlink(tmp.c_str());
  return 0;
}

errs::error ReadFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return PathError("stat", path, e);
  }
  // Refuses a large regular file before reading it. Other kinds of file have no useful size here,
  // so the loop below counts the bytes as well, which also covers a file that grows meanwhile.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxReportBytes) {
    close(fd);
    return errs::New("read " + path + ": report file larger than " + std::to_string(kMaxReportBytes) + " bytes");
  }
  out->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    // Checked before the append, so *out never holds more than the limit; exactly kMaxReportBytes
    // is still accepted.
    if (out->size() + static_cast<size_t>(n) > kMaxReportBytes) {
      close(fd);
      return errs::New("read " + path + ": report file larger than " + std::to_string(kMaxReportBytes) + " bytes");
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return nullptr;
}

}  // namespace

FileDb::FileDb() : directory_map_(std::make_shared<DirectoryMap>()) {}

void FileDb::Add(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mux_);
  directory_map_->try_emplace(key, value);
}

bool FileDb::Contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mux_);
  return directory_map_->count(key) != 0;
}

bool FileDb::HasValues() const {
  std::lock_guard<std::mutex> lock(mux_);
  return !directory_map_->empty();
}

std::shared_ptr<const DirectoryMap> FileDb::GetVolumeMap() const {
  std::lock_guard<std::mutex> lock(mux_);
  if (directory_map_->empty()) return nullptr;
  return directory_map_;
}

errs::error FileDb::Reset() {
  std::lock_guard<std::mutex> lock(mux_);
  // The old map is let go, not cleared, so a reader holding it from GetVolumeMap keeps its
  // entries.
  directory_map_ = std::make_shared<DirectoryMap>();
  return nullptr;
}

errs::error FileDb::Save(const std::string& path) const {
  // Declared outside the locked block because its pieces are written after the lock is released;
  // Add and Contains need not wait for the disk.
  gob::Encoder enc;
  {
    std::lock_guard<std::mutex> lock(mux_);
    if (errs::error err = enc.Encode(*directory_map_)) return err;
  }
  return ReplaceFile(path, enc.Pieces());
}

errs::error FileDb::SaveNew(const std::string& path, std::string* saved) const {
  gob::Encoder enc;
  {
    std::lock_guard<std::mutex> lock(mux_);
    if (errs::error err = enc.Encode(*directory_map_)) return err;
  }
  std::string tmp;
  if (errs::error err = WriteTemporary(path, enc.Pieces(), &tmp)) return err;
  constexpr int kMaxSuffix = 1000;
  // Tries `path` itself at n = 1, then "_2" up to "_1000". All candidates lie in the temporary
  // file's folder, so the rename or link stays within one file system.
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const std::string target = Candidate(path, n);
    const int e = LinkNoReplace(tmp, target);
    if (e == 0) {
      SyncDirectory(target);
      *saved = target;
      return nullptr;
    }
    // Only a taken name moves on to the next candidate; another failure would most likely repeat
    // for each of them.
    if (e != EEXIST) {
      unlink(tmp.c_str());
      return PathError("rename", target, e);
    }
  }
  unlink(tmp.c_str());
  return PathError("rename", Candidate(path, kMaxSuffix), EEXIST);
}

errs::error FileDb::Load(const std::string& path) {
  std::string data;
  if (errs::error err = ReadFile(path, &data)) return err;
  gob::MemorySource src(data);
  gob::DecoderLimits limits;
  limits.max_message = kMaxReportBytes;
  gob::Decoder dec(&src, limits);
  // Decoding fills this local map without the lock, so an error return leaves the store as it was.
  DirectoryMap loaded;
  if (errs::error err = dec.Decode(&loaded)) return err;
  std::lock_guard<std::mutex> lock(mux_);
  if (directory_map_->empty()) {
    directory_map_->swap(loaded);
  } else {
    // Here the file's value wins over a present one, unlike Add, where the first value stays.
    for (auto& [k, v] : loaded) directory_map_->insert_or_assign(k, std::move(v));
  }
  return nullptr;
}

FileDb& FileDB() {
  static FileDb* store = new FileDb();  // lives as long as the process
  return *store;
}

errs::error VerifyReportName(std::string_view volume, const std::tm& t, std::string* name) {
  if (volume.find('/') != std::string_view::npos || volume.find('\0') != std::string_view::npos)
    return errs::New("volume name \"" + std::string(volume) + "\" cannot be part of a report file name");
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  // Go prints a month out of range as "%!Month(13)".
  const std::string month = (t.tm_mon >= 0 && t.tm_mon < 12) ? months[t.tm_mon]
                                                             : "%!Month(" + std::to_string(t.tm_mon + 1) + ")";
  char tail[160];
  // March 5, 2026 at 07:08:09 for "vol1" gives "verify-vol1-report-2026March5-789.log". The volume
  // is joined outside the buffer, so a long name is not cut.
  std::snprintf(tail, sizeof tail, "-report-%d%s%d-%d%d%d.log", t.tm_year + 1900, month.c_str(), t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  *name = "verify-" + std::string(volume) + tail;
  return nullptr;
}

errs::error VerifyReportName(std::string_view volume, std::time_t t, std::string* name) {
  std::tm local{};
  localtime_r(&t, &local);
  return VerifyReportName(volume, local, name);
}

}  // namespace db
