// The journal through which a volume (trelmvol) tells the management-file
// emulator (trelmfs) of the file operations made on it, so that the volume's
// event-file-list epochs hold real events.
//
// trelmvol appends one line per operation, with one write, to the journal
// file (trelmvol --events FILE); trelmfs reads the lines that are new each
// time it answers a request on the volume's FileEvents.xml (model key
// "eventJournal") and adds each event to every epoch that is active at that
// moment. A line: action, directory flag, id1, id2, id3, the name and the
// new name in hexadecimal, separated by tabs. Names are paths relative to
// the volume root ("dir/file.txt").
//
// Recorded: creations (files, folders, links) as 1, deletions as 2, data
// changes (first write on a handle, truncation) as 3, mode and owner changes
// as 4, renames as 5 (name the old path, new name the new path). Attribute
// and time-stamp writes are not recorded, so the scanner's own identity
// writes do not come back as changes. id1 is the inode, id2 the parent
// folder's inode, id3 the volume's running event number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelmfs {

struct JournalEvent {
  int64_t action = 0;
  bool directory = false;
  int64_t id1 = 0, id2 = 0, id3 = 0;
  std::string name, newName;
};

// One journal line, newline included.
std::string FormatJournalLine(const JournalEvent& e);
// Parses one line (without its newline); false when it is not a journal line.
bool ParseJournalLine(std::string_view line, JournalEvent& e);

}  // namespace trelmfs
