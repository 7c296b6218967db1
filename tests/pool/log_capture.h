// Test helper: points qlog at a temporary file and reads the lines back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/qlog.h"

namespace pooltest {

struct LogLine {
  std::string level;
  std::string msg;
};

// Reads one value of a key=value line at `pos`: bare, or double-quoted with
// Go's escapes.
inline std::string ReadValue(std::string_view s, size_t pos) {
  std::string out;
  if (pos >= s.size() || s[pos] != '"') {
    while (pos < s.size() && s[pos] != ' ' && s[pos] != '\n') out += s[pos++];
    return out;
  }
  for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
    if (s[pos] != '\\') {
      out += s[pos];
      continue;
    }
    const char e = s[++pos];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x': out += static_cast<char>(std::strtol(std::string(s.substr(pos + 1, 2)).c_str(), nullptr, 16)); pos += 2; break;
      default: out += e; break;  // \" and \\ (the only others our lines hold)
    }
  }
  return out;
}

class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug") {
    char tmpl[] = "/tmp/pooltest-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    qlog::ResetForTest();
    qlog::QlogInit(qlog::Logger{fd_, level, "TEST"});
  }
  ~LogCapture() {
    qlog::ResetForTest();
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Raw() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    std::istringstream in(Raw());
    for (std::string line; std::getline(in, line);) {
      LogLine l;
      if (auto p = line.find("level="); p != std::string::npos) l.level = ReadValue(line, p + 6);
      if (auto p = line.find(" msg="); p != std::string::npos) l.msg = ReadValue(line, p + 5);
      out.push_back(std::move(l));
    }
    return out;
  }

  // Lines of `level` whose message is exactly `msg`.
  int Count(std::string_view level, std::string_view msg) const {
    int n = 0;
    for (const auto& l : Lines()) n += (l.level == level && l.msg == msg);
    return n;
  }
  // Lines whose message contains `part`.
  int CountContaining(std::string_view part) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.msg.find(part) != std::string::npos;
    return n;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Polls `pred` until it holds or 20 s pass.
template <class Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pooltest
