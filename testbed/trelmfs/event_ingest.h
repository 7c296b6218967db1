// The management-file emulator's side of the volumes' event journals (see
// event_journal.h): new journal lines become events of the active epochs.
#pragma once

#include <string>

#include "model.h"

namespace trelmfs {

// Adds the events of the journal's lines that are new since the last call
// to every epoch active now. A rename also moves the current path (realName)
// of the epoch's earlier events of the renamed entry and of everything below
// it. A volume without a journal, or a journal that cannot be read, is left
// as it is; an incomplete last line waits for the next call.
void IngestJournal(Volume& v);

// One "file" element of an event list; with `action`, the event's action.
std::string FileElement(const FileEvent& e, bool action);

// The "file" elements of listAllFiles: each entry named by the events of
// the volume's epochs, once, by its current path, in the order first seen.
std::string ListAllFilesBody(const Volume& v);

}  // namespace trelmfs
