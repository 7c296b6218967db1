/*
 * Keeps the agent's current configuration and the settings derived from it (server addresses, log
 * level, offline mode) in one shared state, and reads and writes the configuration file. An update
 * copies the state, works out the new values outside g_mu and stores them in one step, while
 * g_writer keeps other updates out. Readers get copies under a shared lock. The file functions
 * touch neither lock nor state, so a configuration read from disk takes effect only when a caller
 * passes it to an update.
 */
#include "foundation/acfg/acfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "platform/syserr.h"

namespace acfg {
namespace {

// Go's text of a system error ("no such file or directory").
std::string SysText(int err) { return platform::Errno(err).Error(); }

// 1,048,576 bytes; Readconfigfile accepts a file of exactly this size and refuses a longer one.
constexpr size_t kMaxIpcFile = 1 << 20;

// Serialises the writers (CompareAndUpdate, UpdateOldwithNewConfig,
// ApplyNewConfig); taken before g_mu.
std::mutex g_writer;
// Guards g_state and g_applied_level.
std::shared_mutex g_mu;
// Holds default values until the first update; InitialConfig is not stored here by itself.
State g_state;
// The level name this package last applied (none before the first).
std::optional<std::string> g_applied_level;

// An unset variable and an empty one give the same result, so callers treat both as "not given".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Pairs the fields by position, so both lists must have the same length and order. Unchanged
// fields are listed too, and the numbering starts again at 0 for the second group.
std::string ChangeText(const AgtQuarnInfo& cur, const AgtQuarnInfo& next) {
  std::string text = "Agent config update values";
  auto add = [&text](const std::vector<discovery::FieldView>& a, const std::vector<discovery::FieldView>& b) {
    for (size_t i = 0; i < a.size(); ++i)
      text += gofmt::Sprintf("%d: %s = %v -> %v, ", static_cast<int>(i), a[i].Name, a[i].Value, b[i].Value);
  };
  add(discovery::Fields(cur.Agi), discovery::Fields(next.Agi));
  add(discovery::Fields(cur.Asi), discovery::Fields(next.Asi));
  return text;
}

// Caller holds g_writer. With `replace` the new configuration becomes the
// current one in the same store as the addresses.
void CompareAndUpdateLocked(const AgtQuarnInfo& n, bool replace) {
  // Work goes on in a copy. g_writer keeps another update from changing the state between this
  // read and the store at the end, which would otherwise be lost.
  State next;
  {
    std::shared_lock lock(g_mu);
    next = g_state;
  }
  qlog::Infof("%s", ChangeText(next.Current, n));

  const auto& gateways = n.Asi.GatewayServers;
  if (!gateways || gateways->empty()) {
    qlog::Errorf("Agent configuration names no gateway server; keeping the server addresses %v",
                 std::vector<std::string>{next.AuthServer, next.DataServer});
  } else {
    const std::string& gw = gateways->front();
    // The first gateway serves four roles. With gateways {"g1", "g2"} and data servers {"d1"}, the
    // data address is "d1" and the table {"d1", "g1"}; without data servers they become "g1" and
    // {"g1", ""}.
    next.AuthServer = next.Collector = next.ObjectServer = next.PolicyServer = gw;
    const auto& data = n.Asi.DataServers;
    if (data && !data->empty()) {
      next.DataServer = data->front();
      next.AddressTable = {data->front(), gw};
    } else {
      next.DataServer = gw;
      next.AddressTable = {gw, ""};
    }
  }

  // The environment wins over the configuration, and "Error" is used when both are empty.
  std::string level = Env("LOGLEVEL");
  if (level.empty()) level = n.Asi.LogLvl;
  if (level.empty()) level = "Error";
  std::optional<std::string> applied;
  {
    std::shared_lock lock(g_mu);
    applied = g_applied_level;
  }
  // Applied when it differs from the current configuration's level and from
  // what was applied last, so an empty level does not reset the logger at
  // every push.
  if (level != next.Current.Asi.LogLvl && applied != level) {
    (void)qlog::SetLogLevel(level);
    applied = level;
  }

  std::string offline = Env("RECALL_OFFLINEMODE");
  // The configuration counts only when its value differs from the current one; otherwise offline
  // stays empty and the mode stays as it was. Any value other than "yes", in whatever case, turns
  // the mode off.
  if (offline.empty() && n.Asi.IsOfflineModeActive != next.Current.Asi.IsOfflineModeActive)
    offline = n.Asi.IsOfflineModeActive;
  if (!offline.empty()) next.Offline = Lower(offline) == "yes";

  // Has to follow the comparisons above, which need the old configuration in next.Current.
  if (replace) next.Current = n;
  std::unique_lock lock(g_mu);
  g_state = std::move(next);
  g_applied_level = std::move(applied);
}

// Caller holds g_writer. Addresses, log level and offline mode keep their values.
void UpdateLocked(const AgtQuarnInfo& n) {
  std::unique_lock lock(g_mu);
  g_state.Current = n;
}


}  // namespace

AgtQuarnInfo InitialConfig() {
  AgtQuarnInfo c;
  c.Agi.Version = 1;
  c.Agi.AllowDataInSecure = "no";
  c.Asi.Version = 1;
  return c;
}

namespace {
// One field of the state, copied out under the lock.
template <class T>
T Read(T State::*field) {
  // The value is copied while the lock is held. Two calls in a row may see different updates;
  // Snapshot gives values that belong together.
  std::shared_lock lock(g_mu);
  return g_state.*field;
}
}  // namespace

State Snapshot() {
  std::shared_lock lock(g_mu);
  return g_state;
}
AgtQuarnInfo CurrentConfig() { return Read(&State::Current); }
std::string AuthServerAddress() { return Read(&State::AuthServer); }
std::string CollectorAddress() { return Read(&State::Collector); }
std::string DataServerAddress() { return Read(&State::DataServer); }
std::string ObjectServerAddress() { return Read(&State::ObjectServer); }
std::string PolicyServerAddress() { return Read(&State::PolicyServer); }
std::array<std::string, 2> ServerAddressTable() { return Read(&State::AddressTable); }
bool OfflineMode() { return Read(&State::Offline); }
std::string GetAgtPort() {
  std::shared_lock lock(g_mu);
  return g_state.Current.Asi.AgtPort;
}

// Takes over the derived settings but leaves the current configuration as it was, so later
// comparisons still use the old one.
void CompareAndUpdate(const AgtQuarnInfo& newConfig) {
  std::lock_guard w(g_writer);
  CompareAndUpdateLocked(newConfig, /*replace=*/false);
}

void UpdateOldwithNewConfig(const AgtQuarnInfo& newConfig) {
  std::lock_guard w(g_writer);
  UpdateLocked(newConfig);
}

void ApplyNewConfig(const AgtQuarnInfo& newConfig) {
  std::lock_guard w(g_writer);
  CompareAndUpdateLocked(newConfig, /*replace=*/true);
}

// O_TRUNC is not used: the file is emptied only once it is known to be a regular file with mode
// 0600.
errs::error Writeconfigfile(const AgtQuarnInfo& config) {
  const std::string data = discovery::MarshalAgtQuarnInfo(config);
  const std::string path = platform::Path(platform::kIpcConfFile);
  // In place: the readers watch this inode. No symbolic link is followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errs::New("open " + path + ": " + SysText(errno));
  struct stat st {};
  errs::error err;
  if (::fstat(fd, &st) != 0) {
    err = errs::New("stat " + path + ": " + SysText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = errs::New("open " + path + ": not a regular file");
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    err = errs::New("chmod " + path + ": " + SysText(errno));
  } else if (::ftruncate(fd, 0) != 0) {
    err = errs::New("truncate " + path + ": " + SysText(errno));
  } else {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      // A signal before any byte was written is no failure. A short write moves `done` on and the
      // loop sends the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = errs::New("write " + path + ": " + SysText(errno));
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  // An earlier error is kept in preference to one from close.
  if (::close(fd) != 0 && !err) err = errs::New("close " + path + ": " + SysText(errno));
  return err;
}

std::pair<AgtQuarnInfo, errs::error> Readconfigfile() {
  const std::string path = platform::Path(platform::kIpcConfFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {AgtQuarnInfo{}, errs::New("open " + path + ": " + SysText(errno))};
  std::string data;
  char buf[8192];
  errs::error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errs::New("read " + path + ": " + SysText(errno));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so data does not grow past the limit.
    if (data.size() + static_cast<size_t>(n) > kMaxIpcFile) {
      err = errs::New("read " + path + ": file larger than " + std::to_string(kMaxIpcFile) + " bytes");
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return {AgtQuarnInfo{}, err};
  AgtQuarnInfo cfg;
  // An empty file is reported here and does not reach the parser.
  if (data.empty()) return {cfg, errs::New("unexpected end of JSON input")};
  err = discovery::UnmarshalAgtQuarnInfo(data, cfg);
  return {cfg, err};
}

void ResetForTest() {
  // Same lock order as the updates, g_writer before g_mu; the reverse could deadlock with one.
  std::lock_guard w(g_writer);
  std::unique_lock lock(g_mu);
  g_state = State{};
  g_applied_level.reset();
}

}  // namespace acfg
