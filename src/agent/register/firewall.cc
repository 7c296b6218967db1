// The agent port in the host's firewall: read the firewall's configuration,
// open the port with the firewall tool, restart the firewall service. The
// messages go to standard error, not to the log file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agent/register/register.h"
#include "foundation/gofmt.h"
#include "platform/paths.h"
#include "platform/syserr.h"

extern char** environ;

namespace agent {
namespace {

constexpr const char* kFirewallConf = "/etc/sysconfig/Peltofirewall2";
constexpr const char* kFirewallTool = "/sbin/Peltofirewall2";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kFirewallUnit = "Peltofirewall2.service";
// A line and its line end fit in 64 KiB, as in Go's line scanner.
constexpr size_t kMaxLine = 64 * 1024;
// A tool that runs longer is killed; its output is read up to this size.
constexpr auto kToolTimeout = std::chrono::seconds(120);
constexpr size_t kMaxToolOutput = 1 << 20;

template <class... A>
void Print(std::string_view format, const A&... args) {
  const std::string line = gofmt::Sprintf(format, args...);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct ToolResult {
  errs::error err;     // Go's texts: "exit status 1", "signal: killed", "fork/exec P: ..."
  std::string output;  // standard output
};

// Runs `argv` (no shell), standard input from /dev/null, standard error
// dropped, standard output collected; bounded in time and output size.
ToolResult RunTool(const std::vector<std::string>& argv) {
  ToolResult r;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.err = errs::New("pipe: " + platform::Errno(errno).Error());
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    r.err = errs::New("fork/exec " + argv[0] + ": " + platform::Errno(rc).Error());
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  bool killed = false;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || r.output.size() > kMaxToolOutput) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = errs::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.err = errs::New(std::string("signal: ") + (killed ? "killed" : ::strsignal(WTERMSIG(status))));
  }
  return r;
}

// Only a plain decimal port number from 1 to 65535 reaches the firewall tool.
bool IsPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Go's strings.Fields (ASCII white space).
std::vector<std::string_view> Fields(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool IsPortOpen(const std::string& port) {
  const std::string path = platform::Path(kFirewallConf);
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    const std::string err = "open " + path + ": " + platform::Errno(errno).Error();
    Print("Error opening file %s: error = %s\n. Can not open agent port %s. Configure firewall manually", path, err,
          port);
    return true;
  }
  bool found = false;
  std::string line;
  int c;
  bool tooLong = false;
  auto consider = [&](const std::string& l) {
    if (l.find("FW_SERVICES_EXT_TCP=") == std::string::npos) return;
    std::string_view value(l);
    value = value.substr(value.find('=') + 1);
    if (value.size() < 2) return;  // too short for the two quotes
    // The value without its first character and without the line's last.
    value = value.substr(1, value.size() - 2);
    for (auto w : Fields(value))
      if (w == port) found = true;
  };
  while (!found && (c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      consider(line);
      line.clear();
      continue;
    }
    if (line.size() + 1 >= kMaxLine) {
      tooLong = true;
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  const bool readError = std::ferror(f) != 0;
  if (!found && !tooLong && !readError && !line.empty()) {
    if (line.back() == '\r') line.pop_back();
    consider(line);
  }
  std::fclose(f);
  if (found) return true;
  if (tooLong) {
    Print("Error scanning file %s: error = %s\n", path, std::string("bufio.Scanner: token too long"));
  } else if (readError) {
    Print("Error scanning file %s: error = %s\n", path, std::string("read error"));
  }
  return false;
}

bool OpenPort(const std::string& port) {
  if (!IsPortNumber(port)) {
    Print("Agent port %q is not a port number from 1 to 65535. Please configure firewall manually.\n", port);
    return false;
  }
  ToolResult r = RunTool({platform::Path(kFirewallTool), "open", "EXT", "TCP", port});
  if (r.err) {
    Print("Failed to open agent port %s. Error = %s, cmd output = %s\n. Please configure firewall manually.\n", port,
          r.err, r.output);
    return false;
  }
  Print("Added agent port %s to firewall configuration.\n", port);
  return true;
}

bool IsFirewallActive() { return !RunTool({platform::Path(kFirewallTool), "status"}).err; }

void RestartFirewall() {
  ToolResult stop = RunTool({platform::Path(kSystemctl), "stop", kFirewallUnit});
  if (stop.err) {
    Print("Failed to stop firewall after opening port! Error = %s, Cmd output = %s. Please re-start manually.\n",
          stop.err, stop.output);
    return;
  }
  ToolResult start = RunTool({platform::Path(kSystemctl), "start", kFirewallUnit});
  if (start.err)
    Print("Failed to start firewall !! Error = %s, Cmd output = %s. Please start manually.\n", start.err,
          start.output);
}

void OpenAgentPortIfNeeded(const std::string& port) {
  if (!IsPortNumber(port)) {
    Print("Agent port %q is not a port number from 1 to 65535. Please configure firewall manually.\n", port);
    return;
  }
  if (IsPortOpen(port)) return;
  if (OpenPort(port) && IsFirewallActive()) RestartFirewall();
}

}  // namespace agent
