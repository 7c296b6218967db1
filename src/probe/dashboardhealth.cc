#include "probe/dashboardhealth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>

#include "foundation/gofmt.h"
#include "foundation/gostrings.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace dashboardhealth {
namespace {

// A tool that takes longer is stopped; its answer then counts as missing.
constexpr auto kToolTimeout = std::chrono::seconds(30);
constexpr size_t kMaxToolOutput = 64 * 1024;

// A process number as systemctl prints it: decimal digits only.
bool IsProcessNumber(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// strconv.Atoi: an optional sign and decimal digits; anything else is 0.
int64_t AtoiOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && end == s.data() + s.size() && !s.empty()) ? v : 0;
}

// The start time of process `pid` from ps, or 0 when ps cannot tell.
int64_t StartTime(const Host& host, std::string_view pid) {
  if (!IsProcessNumber(pid)) return 0;  // ps would refuse it as well
  const platform::CommandResult ps = host.run({host.ps, "-p", std::string(pid), "-o", "etimes"});
  if (ps.err) return 0;
  // The heading, then the elapsed seconds.
  const auto fields = gostrings::Fields(ps.output);
  if (fields.size() < 2) return 0;
  return host.now() - AtoiOrZero(fields[1]);
}

}  // namespace

std::vector<ServiceStatus> ServiceTable() {
  return {
      {"Quarn Migration Agent", "tepra-quarn-agent"},
      {"Quarn Scanner Agent", "tepra-quarn-scanner"},
      {"Quarn Recall Agent", "tepra-quarn-recall-agent"},
  };
}

Host SystemHost() {
  Host h;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kToolTimeout) /
                       platform::SandboxTimeScale();
  const platform::CommandOptions limits{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout), .max_output = kMaxToolOutput};
  h.run = [limits](const std::vector<std::string>& argv) { return platform::RunCommand(argv, limits); };
  h.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  h.systemctl = platform::Path(platform::kSystemctl);
  h.ps = platform::Path(platform::kPs);
  return h;
}

int CheckServiceHealth(std::vector<ServiceStatus>& services, const Host& host) {
  int result = kHealthy;
  for (ServiceStatus& s : services) {
    const platform::CommandResult enabled = host.run({host.systemctl, "is-enabled", s.ServiceName});
    if (!enabled.exited) {
      // No answer at all (no service manager, or it hung): the daemon cannot
      // be shown to run.
      s.Status = kNotActive;
      result = kNotActive;
      continue;
    }
    const std::string_view state = gostrings::TrimSpace(enabled.output);
    if (state == "disabled") {
      s.Status = kDisabled;
      result = kDisabled;
      continue;
    }
    if (state != "enabled") continue;  // static, masked, unknown unit: left healthy

    const platform::CommandResult active = host.run({host.systemctl, "is-active", s.ServiceName});
    if (gostrings::TrimSpace(active.output) != "active") {
      s.Status = kNotActive;
      result = kNotActive;
      continue;
    }
    const platform::CommandResult show = host.run({host.systemctl, "show", s.ServiceName, "--property", "MainPID"});
    if (show.err) {
      result = kNotActive;
      continue;
    }
    const std::string_view pid = gostrings::Trim(gostrings::TrimSpace(show.output), "MainPID=");
    s.Uptime = StartTime(host, pid);
  }
  return result;
}

std::vector<ServiceHealth> ToServiceHealth(const std::vector<ServiceStatus>& services) {
  std::vector<ServiceHealth> out;
  out.reserve(services.size());
  for (const ServiceStatus& s : services) {
    ServiceHealth h;
    h.ServiceName = s.DisplayName;
    h.Status = s.Status == kHealthy ? "Healthy" : "Unhealthy";
    h.Uptime = s.Uptime;
    if (s.Status == kNotActive || s.Status == kDisabled)
      h.AdditionalInfo = std::vector<std::string>{s.DisplayName, kMessageKey};
    out.push_back(std::move(h));
  }
  return out;
}

namespace {

// The folder of `path` ("." for a bare name) and its last element.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Writes all of `data` to `fd`; Go's text of the failure.
errs::error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errs::New("write " + path + ": " + platform::Errno(n < 0 ? errno : EIO).Error());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// A new file beside `path` for the next content; -1 with errno on failure.
int CreateSibling(const std::string& path, mode_t mode, std::string* tmp) {
  const auto [dir, base] = SplitPath(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

errs::error ToDashboardView(const std::string& serviceName, const std::string& status, int64_t uptime,
                            std::optional<std::vector<std::string>> additionalInfo,
                            std::optional<std::vector<ServiceHealth>> children, const std::string& path) {
  ServiceHealth top{serviceName, status, uptime, std::move(additionalInfo), std::move(children)};
  std::string json;
  if (errs::error err = gojson::MarshalIndent(top, "", "  ", json)) {
    return errs::New(gofmt::Sprintf("Unable to Write Health to file %s with error %v", path, err));
  }

  struct stat st {};
  bool exists = true;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return errs::New(gofmt::Sprintf("Error getting file info for %s", path));
    exists = false;
  }
  std::string tmp;
  const int fd = CreateSibling(path, exists ? (st.st_mode & 07777) : 0666, &tmp);
  if (fd < 0) return errs::New(gofmt::Sprintf(exists ? "Error Opening %s" : "Error Creating %s", path));
  if (exists) {
    // The new file takes the place of the old one with its owner and mode
    // (the creation mask does not apply to them).
    if (::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
    (void)::fchmod(fd, st.st_mode & 07777);
  }
  errs::error err = WriteAll(fd, json, path);
  if (!err && ::fsync(fd) != 0) err = errs::New("sync " + path + ": " + platform::Errno(errno).Error());
  if (::close(fd) != 0 && !err) err = errs::New("close " + path + ": " + platform::Errno(errno).Error());
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = errs::New("rename " + tmp + " " + path + ": " + platform::Errno(errno).Error());
  if (err) {
    ::unlink(tmp.c_str());
    return errs::New(gofmt::Sprintf("Unable to Write Health to file %s with error %v", path, err));
  }
  return nullptr;
}

}  // namespace dashboardhealth
