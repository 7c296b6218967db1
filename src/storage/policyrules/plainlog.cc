#include "storage/policyrules/plainlog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace policyrules::plainlog {

void Print(std::string_view msg) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char head[32];
  const size_t n = strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(head, n).append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere else to report it
    off += static_cast<size_t>(w);
  }
}

}  // namespace policyrules::plainlog
