// Share-mode lock and files-in-use set.
//
// While the agent migrates, recalls or checks a file, two guards keep others
// away from it:
//   - a share-mode entry in the file server's share-mode database, so that SMB
//     clients find the file held (and the agent finds files they hold);
//   - the files-in-use set, so that two of the agent's own workers never work
//     on one path at once.
//
// The share-mode database is a TDB file ("/var/lib/samba/locking.tdb"). Each
// record is keyed by the file's (device, inode, extended id) and holds the
// list of entries of the processes that have the file open. The TDB chain
// lock of a record is the per-file entry lock; every call into the database
// runs under one process-wide mutex, since TDB's chain locks are per process.
// Entries of processes that no longer exist are ignored and pruned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sharemode {

// Results of LockFile.
inline constexpr int kLockOk = 0;
inline constexpr int kLockNoStatus = -1;      // link status unreadable, or path not absolute
inline constexpr int kLockEntryLock = -2;     // entry lock could not be taken
inline constexpr int kLockBusy = -3;          // another process holds an entry
inline constexpr int kLockCreate = -4;        // creating the entry failed
inline constexpr int kNotOpen = -5;           // database not open
inline constexpr int kLockRead = -6;          // reading the file's entries failed
// Results of UnlockFile.
inline constexpr int kUnlockOk = 0;
inline constexpr int kUnlockEntryLock = -2;
inline constexpr int kUnlockDelete = -3;
inline constexpr int kUnlockRelease = -4;

// Opens the share-mode database once per process (further calls do nothing).
// Always returns 0: a failed open shows as kNotOpen from every lock call.
int samba_db_open();
// Opens the database at `path` in place of the fixed one (tests); replaces a
// handle already open. Returns 0.
int OpenDatabaseAt(const std::string& path);
// Closes the handle (tests).
void CloseDatabaseForTest();

// Puts an entry of this process on the file at `path` (absolute). The device
// and inode arguments are not used: the path's own link status gives the key,
// which is remembered for the path so that UnlockFile releases the same
// entry even when the path now names another file.
int LockFile(std::string_view path, uint64_t dev, uint64_t ino);

// Deletes this process's entry of the file locked under `path`; when the
// path was not locked through LockFile, the key is (dev, ino).
int UnlockFile(std::string_view path, uint64_t dev, uint64_t ino);

// The files-in-use set: true when `path` was free and is now claimed.
bool UseFile(std::string_view path);
void FreeFile(std::string_view path);

}  // namespace sharemode
