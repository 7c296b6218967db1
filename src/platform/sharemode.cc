/*
 * Guards files with two independent claims: an entry in a TDB database that other processes see,
 * and an in-memory set of paths for the workers of this process. LockFile and UnlockFile hold g_mu
 * throughout and hand over to lock_file and unlock_file, which take the record's chain lock, read
 * it with FetchLive, change the list and write it back with Store. A database must have been
 * opened first, or both return kNotOpen. The set has its own mutex, so claiming a path does not
 * wait for the database.
 */
#include "platform/sharemode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <tdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/paths.h"
#include "platform/sharemode_record.h"

namespace sharemode {
namespace {

using record::DecodeEntries;
using record::EncodeEntries;
using record::EncodeKey;
using record::Entry;
using record::Key;

// --- process-wide state ------------------------------------------------------

std::mutex g_mu;                               // serialises every database call
TDB_CONTEXT* g_tdb = nullptr;                  // GUARDED_BY(g_mu)
// Set by every open, even a failed one, so samba_db_open does not try again.
bool g_open_tried = false;                     // GUARDED_BY(g_mu)
// The transparent comparator lets UnlockFile search with a string_view without building a string.
std::map<std::string, Key, std::less<>> g_locked_keys;  // GUARDED_BY(g_mu): path -> key it was locked under

std::mutex g_use_mu;
std::set<std::string, std::less<>> g_files_in_use;  // GUARDED_BY(g_use_mu)

bool ProcessAlive(uint32_t pid) {
  // kill(0, 0) would address the caller's own process group and succeed, so pid 0 is ruled out
  // first.
  if (pid == 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it exists, owned by someone else
}

// Reads the live entries of `key`. False when the record cannot be read.
bool FetchLive(const Key& key, std::vector<Entry>& live, bool& pruned) {
  // `tk` only points into `k`, so `k` must live until the last use of `tk`.
  std::string k = EncodeKey(key);
  TDB_DATA tk{reinterpret_cast<unsigned char*>(k.data()), k.size()};
  TDB_DATA val = tdb_fetch(g_tdb, tk);
  live.clear();
  pruned = false;
  if (val.dptr == nullptr) {
    // A file without a record is a normal case: success with an empty list. Other errors must not
    // look like "nobody has it open".
    return tdb_error(g_tdb) == TDB_ERR_NOEXIST || tdb_error(g_tdb) == TDB_SUCCESS;
  }
  auto entries = DecodeEntries(val.dptr, val.dsize);
  // tdb_fetch returns a malloc'ed copy that the caller owns; the decoded entries hold their own
  // strings, so it can go now.
  free(val.dptr);
  if (!entries) return false;
  for (Entry& e : *entries) {
    if (ProcessAlive(e.pid)) live.push_back(std::move(e));
    else pruned = true;
  }
  return true;
}

// Stores `entries` as the record of `key` (deleting it when empty).
bool Store(const Key& key, const std::vector<Entry>& entries) {
  std::string k = EncodeKey(key);
  TDB_DATA tk{reinterpret_cast<unsigned char*>(k.data()), k.size()};
  if (entries.empty()) {
    // A record that is already gone is the state wanted, so it counts as success.
    return tdb_delete(g_tdb, tk) == 0 || tdb_error(g_tdb) == TDB_ERR_NOEXIST;
  }
  std::string v = EncodeEntries(entries);
  TDB_DATA tv{reinterpret_cast<unsigned char*>(v.data()), v.size()};
  return tdb_store(g_tdb, tk, tv, TDB_REPLACE) == 0;
}

// The caller holds g_mu. The old handle is closed first because TDB refuses to open one file twice
// in a process. Remembered keys are dropped since they belong to the database just replaced.
int OpenLocked(const std::string& path) {
  if (g_tdb != nullptr) {
    tdb_close(g_tdb);
    g_tdb = nullptr;
  }
  g_open_tried = true;
  g_tdb = tdb_open(path.c_str(), 0, TDB_DEFAULT, O_RDWR | O_CREAT, 0644);
  g_locked_keys.clear();
  return 0;
}

// Takes the entry for `path`; the caller holds g_mu. `key_out` is written only when the result is
// kLockOk.
int lock_file(const std::string& path, Key& key_out) {
  if (g_tdb == nullptr) return kNotOpen;
  if (path.empty() || path.front() != '/') return kLockNoStatus;
  struct stat st;
  // lstat does not follow a symbolic link, so a link is locked under its own inode and not its
  // target's.
  if (lstat(path.c_str(), &st) != 0) return kLockNoStatus;

  Key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
  struct timeval now;
  gettimeofday(&now, nullptr);
  Entry mine;
  mine.pid = static_cast<uint32_t>(getpid());
  mine.share_access = 0;
  mine.access_mask = 3;
  mine.open_sec = static_cast<uint64_t>(now.tv_sec);
  mine.open_usec = 0;
  // Only the low 32 bits fit: inode 0x100000005 is stored as 5.
  mine.file_id = static_cast<uint32_t>(key.ino & 0xffffffffu);
  mine.name = path;

  std::string k = EncodeKey(key);
  TDB_DATA tk{reinterpret_cast<unsigned char*>(k.data()), k.size()};
  // Held from the read to the write, so that two processes cannot both find the record empty and
  // both store an entry.
  if (tdb_chainlock(g_tdb, tk) != 0) return kLockEntryLock;

  int result = kLockOk;
  std::vector<Entry> live;
  bool pruned = false;
  if (!FetchLive(key, live, pruned)) {
    result = kLockRead;
  } else if (live.empty()) {
    // Dead entries vanish here too, as the stored list holds just ours.
    live.push_back(mine);
    result = Store(key, live) ? kLockOk : kLockCreate;
  } else {
    // One foreign live entry is enough for kLockBusy. With our pid 700, a record of [700] is a
    // success and gets no second entry, while [700, 812] is busy. Locks therefore do not nest:
    // after two LockFile calls one UnlockFile removes the entry.
    for (const Entry& e : live) {
      if (e.pid != mine.pid) {
        result = kLockBusy;
        break;
      }
    }
    if (result == kLockOk && pruned) Store(key, live);  // tidy only; our entry is there
  }
  tdb_chainunlock(g_tdb, tk);
  if (result == kLockOk) key_out = key;
  return result;
}

int unlock_file(const Key& key) {
  if (g_tdb == nullptr) return kNotOpen;
  std::string k = EncodeKey(key);
  TDB_DATA tk{reinterpret_cast<unsigned char*>(k.data()), k.size()};
  if (tdb_chainlock(g_tdb, tk) != 0) return kUnlockEntryLock;

  std::vector<Entry> live;
  bool pruned = false;
  int result = kUnlockOk;
  if (!FetchLive(key, live, pruned)) {
    result = kUnlockDelete;  // an unreadable record is left exactly as it is
  } else {
    const uint32_t me = static_cast<uint32_t>(getpid());
    // Pruned entries alone are reason enough to write the record back, even when none of ours is
    // found; that case still returns kUnlockOk.
    bool changed = pruned;
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->pid == me) {
        live.erase(it);
        changed = true;
        break;
      }
    }
    if (changed && !Store(key, live)) result = kUnlockDelete;
  }
  // A failed release is reported only when nothing went wrong before it, so the earlier error is
  // kept.
  if (tdb_chainunlock(g_tdb, tk) != 0 && result == kUnlockOk) result = kUnlockRelease;
  return result;
}

}  // namespace

int samba_db_open() {
  std::lock_guard<std::mutex> lock(g_mu);
  // OpenDatabaseAt sets the flag too, so a database chosen by a test is not replaced here.
  if (g_open_tried) return 0;
  return OpenLocked(platform::Path(platform::kShareModeDb));
}

int OpenDatabaseAt(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mu);
  return OpenLocked(path);
}

void CloseDatabaseForTest() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_tdb != nullptr) tdb_close(g_tdb);
  g_tdb = nullptr;
  // Lets the next samba_db_open open the database again.
  g_open_tried = false;
  g_locked_keys.clear();
}

int LockFile(std::string_view path, uint64_t /*dev*/, uint64_t /*ino*/) {
  std::string p(path);
  std::lock_guard<std::mutex> lock(g_mu);
  Key key;
  int rc = lock_file(p, key);
  if (rc == kLockOk) g_locked_keys[p] = key;
  return rc;
}

int UnlockFile(std::string_view path, uint64_t dev, uint64_t ino) {
  std::lock_guard<std::mutex> lock(g_mu);
  Key key{dev, ino, 0};
  auto it = g_locked_keys.find(path);
  // The remembered key wins over the arguments: locked as (5, 100) and unlocked with (5, 200), the
  // entry of (5, 100) is removed.
  if (it != g_locked_keys.end()) key = it->second;
  int rc = unlock_file(key);
  // After a failure the key stays remembered, so a repeated call aims at the same record.
  if (rc == kUnlockOk && it != g_locked_keys.end()) g_locked_keys.erase(it);
  return rc;
}

bool UseFile(std::string_view path) {
  std::lock_guard<std::mutex> lock(g_use_mu);
  // Does not wait: a path already in the set gives false at once.
  return g_files_in_use.emplace(path).second;
}

// No owner is recorded, so only the worker whose UseFile returned true may call this. An unknown
// path is ignored.
void FreeFile(std::string_view path) {
  std::lock_guard<std::mutex> lock(g_use_mu);
  auto it = g_files_in_use.find(path);
  if (it != g_files_in_use.end()) g_files_in_use.erase(it);
}

}  // namespace sharemode
