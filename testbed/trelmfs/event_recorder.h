// The volume's side of the event journal (see event_journal.h): trelmvol
// records each file operation made on the volume as one journal line.
#pragma once

#include <cstdint>
#include <string>

namespace trelmvol {

// Opens the journal for appending (created when missing). Without a call,
// or when it fails, nothing is recorded.
bool OpenEventJournal(const std::string& path);

// Records an operation on `path` (the volume's path, "/dir/name"; for a
// rename also `newPath`), after it succeeded; `backing` is the backing path
// of the entry to take its inode from (the old one, read before a deletion
// or rename, is passed as `ino`, when not 0).
void RecordEvent(int64_t action, const char* path, const char* newPath, const std::string& backing, bool directory,
                 uint64_t ino = 0);

// A data change through an open handle is recorded once per handle.
void RecordWrite(uint64_t handle, const char* path, const std::string& backing);
void ForgetHandle(uint64_t handle);

}  // namespace trelmvol
