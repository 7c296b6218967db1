/*
 * Gets reference answers from an external program and returns them as byte strings. AskOracle
 * turns its rows into lines of tab-separated fields, RunOracle passes that text through temporary
 * files to a child process and collects the output, and each output line is decoded from hex into
 * one answer. The arguments travel as hex so that a tab or newline inside one cannot break the
 * line format. The program's path is read from the environment on every run.
 */
#include "oracle_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace policyrules_test {

std::string OraclePath() {
  const char* p = std::getenv("POLICYRULES_ORACLE");
  return p ? p : "";
}

namespace {

std::string TempFile(const std::string& content) {
  char name[] = "/tmp/policyrules-oracle-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < content.size()) {
    // write may take fewer bytes than offered, so the loop goes on from off until the whole
    // content is stored.
    const ssize_t w = write(fd, content.data() + off, content.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
  return name;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

std::string RunOracle(const std::string& mode, const std::string& input) {
  const std::string oracle = OraclePath();
  if (oracle.empty()) {
    ADD_FAILURE() << "POLICYRULES_ORACLE is not set";
    return "";
  }
  const std::string in = TempFile(input);
  const std::string out = TempFile("");
  const pid_t pid = fork();
  if (pid == 0) {
    const int ifd = open(in.c_str(), O_RDONLY);
    const int ofd = open(out.c_str(), O_WRONLY | O_TRUNC);
    // _exit skips the exit handlers and stdio buffers inherited from the test process. 126 here
    // and 127 below are both non-zero, so the parent reports either as a failed run.
    if (ifd < 0 || ofd < 0) _exit(126);
    dup2(ifd, 0);
    dup2(ofd, 1);
    execl(oracle.c_str(), oracle.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string result = ReadAll(out);
  unlink(in.c_str());
  unlink(out.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "oracle " << oracle << " " << mode << " failed, status " << status;
  }
  return result;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  h.reserve(s.size() * 2);
  for (unsigned char c : s) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return h;
}

std::string Unhex(const std::string& h) {
  std::string s;
  // The bound i + 1 < size skips an unpaired last digit: "4a0" gives the single byte 0x4a.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return s;
}

std::vector<std::string> AskOracle(const std::vector<Row>& rows) {
  std::string input;
  for (const Row& r : rows) {
    input += r.op;
    for (const auto& a : r.args) input += "\t" + Hex(a);
    input += "\n";
  }
  std::vector<std::string> answers;
  std::istringstream lines(RunOracle("rows", input));
  for (std::string line; std::getline(lines, line);) answers.push_back(Unhex(line));
  // An empty answer still takes up a line, so the counts match when each row was answered.
  if (answers.size() != rows.size()) {
    ADD_FAILURE() << "the oracle answered " << answers.size() << " of " << rows.size() << " rows";
    answers.clear();
  }
  return answers;
}

std::string Show(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace policyrules_test
