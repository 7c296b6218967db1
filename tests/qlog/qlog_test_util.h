// Helpers of the qlog tests: temporary files, child processes whose standard
// output and error are captured, and the reference line printer.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qlogtest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines without their '\n'; a last piece without '\n' is kept as a line too.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// A fresh file under TMPDIR, opened for appending; removed on destruction.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/qlog_test_XXXXXX";
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open failed");
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string Content() const { return ReadAll(path_); }
  std::vector<std::string> Lines() const { return SplitLines(Content()); }
  void Truncate() const {
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct ChildResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;       // its standard output
  std::string err;       // its standard error
};

// Runs `fn` in a forked child whose standard output and error go to files.
// The child ends with status 0 when `fn` returns, 3 when it throws.
inline ChildResult RunInChild(const std::function<void()>& fn) {
  TempFile out, err;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out.fd(), STDOUT_FILENO);
    ::dup2(err.fd(), STDERR_FILENO);
    int status = 0;
    try {
      fn();
    } catch (...) {
      status = 3;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult r;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = out.Content();
  r.err = err.Content();
  return r;
}

// The key=value items of a log line in order; quoted values keep their quotes
// and escapes. An item that does not parse ends the list with key "?".
inline std::vector<std::pair<std::string, std::string>> Items(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t eq = line.find('=', pos);
    if (eq == std::string::npos) {
      items.emplace_back("?", line.substr(pos));
      break;
    }
    std::string key = line.substr(pos, eq - pos);
    size_t end = eq + 1;
    if (end < line.size() && line[end] == '"') {
      for (++end; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\') ++end;
      }
      if (end >= line.size()) {
        items.emplace_back("?", line.substr(pos));
        break;
      }
      ++end;
    } else {
      end = std::min(line.find(' ', end), line.size());
    }
    items.emplace_back(key, line.substr(eq + 1, end - eq - 1));
    if (end < line.size() && line[end] != ' ') {
      items.emplace_back("?", line.substr(end));
      break;
    }
    pos = end + 1;
  }
  return items;
}

// The value of `key` in a line, quotes and all; "" when absent.
inline std::string Item(const std::string& line, const std::string& key) {
  for (const auto& [k, v] : Items(line)) {
    if (k == key) return v;
  }
  return "";
}

// The keys of a line joined by blanks: "time level msg".
inline std::string Keys(const std::string& line) {
  std::string keys;
  for (const auto& [k, v] : Items(line)) keys += (keys.empty() ? "" : " ") + k;
  return keys;
}

// "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+07:00".
inline bool IsTimeStamp(const std::string& t) {
  const std::string shape = t.size() == 20 ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:dd:dd*dd:dd";
  if (t.size() != 20 && t.size() != 25) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char want = shape[i];
    if (want == 'd' ? !(t[i] >= '0' && t[i] <= '9') : want == '*' ? !(t[i] == '+' || t[i] == '-') : t[i] != want) {
      return false;
    }
  }
  return true;
}

inline std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return h;
}

// Runs the reference printer (tests/qlog/oracle) over `requests` with the
// time zone `tz` and returns its output lines.
inline std::vector<std::string> RunOracle(const std::string& requests, const std::string& tz = "UTC") {
  const char* build = std::getenv("QUARN_BUILD_DIR");
  if (!build) throw std::runtime_error("QUARN_BUILD_DIR is not set");
  std::string exe = std::string(build) + "/go/qlog_oracle";
  TempFile in, out;
  if (::write(in.fd(), requests.data(), requests.size()) != static_cast<ssize_t>(requests.size())) {
    throw std::runtime_error("writing oracle requests failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("TZ=", 0) != 0) env_store.emplace_back(*e);
  }
  env_store.push_back("TZ=" + tz);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + exe);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("oracle failed");
  return out.Lines();
}

}  // namespace qlogtest
