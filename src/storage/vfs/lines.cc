/*
 * Reads text files line by line and gives lookups the means to split and compare what they read. A
 * caller opens the file with OpenRead, passes it to ForEachLine and must close it itself. The
 * views given to the callback point into one reused buffer, so text needed after the callback
 * returns must be copied.
 */
#include "storage/vfs/lines.h"

#include <cerrno>
#include <cstdlib>

#include "platform/syserr.h"

namespace vfs::detail {
namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::pair<std::FILE*, errs::error> OpenRead(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {nullptr, errs::New("open " + path + ": " + platform::Errno(errno).Error())};
  return {f, nullptr};
}

errs::error ForEachLine(std::FILE* f, const std::function<bool(std::string_view)>& fn) {
  char* buf = nullptr;
  size_t cap = 0;
  errs::error err;
  for (;;) {
    // Cleared so that an older errno is not reported as this read's error; EIO stands in when none
    // was set.
    errno = 0;
    const ssize_t n = ::getline(&buf, &cap, f);
    if (n < 0) {
      if (std::ferror(f)) err = platform::Errno(errno != 0 ? errno : EIO);
      break;
    }
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) break;
  }
  std::free(buf);
  return err;
}

// Blanks in a row give empty fields: "a  b" becomes "a", "", "b", and an empty text gives one
// empty field.
std::vector<std::string_view> SplitBlank(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t b = s.find(' ', start);
    if (b == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, b - start));
    start = b + 1;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace vfs::detail
