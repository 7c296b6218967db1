// The agent port in the host's firewall: read the firewall's configuration,
// open the port with the firewall tool, restart the firewall service. The
// messages go to standard error, not to the log file.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/register/register.h"
#include "foundation/gofmt.h"
#include "foundation/gostrings.h"
#include "platform/paths.h"
#include "platform/subprocess.h"
#include "platform/syserr.h"

namespace agent {
namespace {

constexpr const char* kFirewallConf = "/etc/sysconfig/Peltofirewall2";
constexpr const char* kFirewallTool = "/sbin/Peltofirewall2";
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

// Runs `argv` (no shell), bounded in time and output size; the error has
// Go's texts ("exit status 1", "signal: killed", "fork/exec P: ...").
platform::CommandResult RunTool(const std::vector<std::string>& argv) {
  return platform::RunCommand(argv, {.timeout = kToolTimeout, .max_output = kMaxToolOutput});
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
    for (auto w : gostrings::Fields(value))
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
  platform::CommandResult r = RunTool({platform::Path(kFirewallTool), "open", "EXT", "TCP", port});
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
  platform::CommandResult stop = RunTool({platform::Path(platform::kSystemctl), "stop", kFirewallUnit});
  if (stop.err) {
    Print("Failed to stop firewall after opening port! Error = %s, Cmd output = %s. Please re-start manually.\n",
          stop.err, stop.output);
    return;
  }
  platform::CommandResult start = RunTool({platform::Path(platform::kSystemctl), "start", kFirewallUnit});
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
