/*
 * Appends a journal line for each reported file operation once OpenEventJournal has stored a
 * descriptor. Until then RecordEvent returns without using up an event number. RecordWrite passes
 * on only the first data change of a handle, and ForgetHandle clears that mark.
 */
#include "event_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "event_journal.h"

namespace trelmvol {
namespace {

std::atomic<int> g_fd{-1};
std::atomic<int64_t> g_seq{0};
std::mutex g_mu;                          // guards g_written
std::unordered_set<uint64_t> g_written;  // handles whose data change is recorded

std::string Relative(const char* path) {
  std::string p = path ? path : "";
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return p;
}

uint64_t Ino(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
std::string Parent(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool OpenEventJournal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  g_fd.store(fd);
  return true;
}

void RecordEvent(int64_t action, const char* path, const char* newPath, const std::string& backing, bool directory,
                 uint64_t ino) {
  const int fd = g_fd.load();
  if (fd < 0) return;
  trelmfs::JournalEvent e;
  e.action = action;
  e.directory = directory;
  e.name = Relative(path);
  if (newPath != nullptr) e.newName = Relative(newPath);
  // lstat finds nothing once the entry is gone and the id becomes 0, so a caller recording a
  // deletion afterwards must pass ino.
  e.id1 = static_cast<int64_t>(ino != 0 ? ino : Ino(backing));
  e.id2 = static_cast<int64_t>(Ino(Parent(backing)));
  e.id3 = ++g_seq;
  const std::string line = trelmfs::FormatJournalLine(e);
  (void)!::write(fd, line.data(), line.size());  // one append: lines of concurrent operations never mix
}

void RecordWrite(uint64_t handle, const char* path, const std::string& backing) {
  {
    std::lock_guard lk(g_mu);
    // The lock ends before RecordEvent, so its lstat calls and the append do not hold up other
    // handles.
    if (!g_written.insert(handle).second) return;
  }
  RecordEvent(3, path, nullptr, backing, false);
}

// Without this, a later file given the same handle number would have its first write taken for a
// repeat and left out.
void ForgetHandle(uint64_t handle) {
  std::lock_guard lk(g_mu);
  g_written.erase(handle);
}

}  // namespace trelmvol
