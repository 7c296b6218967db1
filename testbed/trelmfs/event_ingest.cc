/*
 * Turns new journal lines into events in a volume's active epochs and renders those events as XML.
 * IngestJournal reads from the volume's stored offset and hands each parsed line to Add, which
 * also keeps the current paths of earlier events up to date. The XML functions then work from
 * those stored paths.
 */
#include "event_ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "event_journal.h"
#include "xmldom.h"

namespace trelmfs {
namespace {

bool Below(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

void Add(Volume& v, const JournalEvent& j) {
  FileEvent e;
  e.name = j.name;
  e.newName = j.newName;
  e.realName = j.action == 5 ? j.newName : j.name;
  e.action = j.action;
  e.directory = j.directory;
  e.id1 = j.id1;
  e.id2 = j.id2;
  e.id3 = j.id3;
  for (const std::string& epoch : v.active) {
    std::vector<FileEvent>& list = v.events[epoch];
    if (j.action == 5) {
      for (FileEvent& earlier : list) {
        const std::string& now = earlier.realName.empty() ? earlier.name : earlier.realName;
        // Renaming "a" to "b" turns "a/x" into "b/x" but leaves "ab/x", as Below demands a slash.
        // This runs before the push, so the rename's own event is not rewritten.
        if (Below(now, j.name)) earlier.realName = j.newName + now.substr(j.name.size());
      }
    }
    list.push_back(e);
  }
}

}  // namespace

void IngestJournal(Volume& v) {
  if (v.eventJournal.empty()) return;
  const int fd = ::open(v.eventJournal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(v.journalOffset + data.size()));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t pos = 0;
  for (;;) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;
    JournalEvent j;
    if (ParseJournalLine(std::string_view(data).substr(pos, nl - pos), j)) Add(v, j);
    pos = nl + 1;
  }
  // Moves only past the last newline: after "abc\nde" pos is 4, so "de" is read again next time.
  // Lines that fail to parse are passed over for good.
  v.journalOffset += pos;
}

std::string FileElement(const FileEvent& e, bool action) {
  std::string s = "<file><name>" + Esc(e.name) + "</name><newName>" + Esc(e.newName) + "</newName><realName>" +
                  Esc(e.realName.empty() ? e.name : e.realName) + "</realName><id1>" + std::to_string(e.id1) +
                  "</id1><id2>" + std::to_string(e.id2) + "</id2><id3>" + std::to_string(e.id3) + "</id3>" +
                  (e.directory ? "<directory/>" : "");
  if (action) s += "<action>" + std::to_string(e.action) + "</action>";
  return s + "</file>";
}

std::string ListAllFilesBody(const Volume& v) {
  std::string body;
  std::set<std::string> seen;
  for (const auto& [epoch, list] : v.events) {
    for (const FileEvent& e : list) {
      const std::string& now = e.realName.empty() ? e.name : e.realName;
      // The first event with a given current path supplies the element; later ones are dropped
      // even if their ids differ.
      if (seen.insert(now).second) body += FileElement(e, false);
    }
  }
  return body;
}

}  // namespace trelmfs
