/*
 * Holds one process-wide output descriptor and writes dated lines to it. Print builds the whole
 * line first, then takes the lock, so only the writing is serialised; the descriptor is atomic
 * because SetOutput changes it without that lock.
 */
#include "foundation/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace stdlog {
namespace {

std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_write;  // one line at a time, as Go's logger does

}  // namespace

void SetOutput(int fd) { g_fd.store(fd); }
int Output() { return g_fd.load(); }

std::string Header(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char head[64];
  const size_t n = std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(head, n);
}

void Print(std::string_view msg) {
  std::string line = Header(std::time(nullptr));
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  // The descriptor is read once under the lock, so a line begun on one file also ends there.
  std::lock_guard<std::mutex> lock(g_write);
  const int fd = g_fd.load();
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(fd, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere else to report it
    // A short write resumes at the first unsent byte.
    off += static_cast<size_t>(w);
  }
}

}  // namespace stdlog
