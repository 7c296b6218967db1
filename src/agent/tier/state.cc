// The tier state file, the per-primary lock and the settings of the library.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>

#include "agent/tier/files.h"
#include "agent/tier/tier.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Keeps the progress of a tier in a state file on its primary volume, and holds the per-primary
// locks and the settings. persistState reads the whole file, appends to the text and replaces the
// file; getPersistedState goes through the same lines and lets the last state line win. Reading
// and replacing are separate steps, so callers need the primary's TierLock, or two writers could
// lose a line.
constexpr std::string_view kStateNames[] = {
    "VOL_UNTIERED",     "VOL_CREATE_STARTED",   "VOL_CREATE_COMPLETED", "PAIRING_STARTED", "PAIRING_COMPLETED",
    "WIRRO_PAIR_STARTED", "WIRRO_PAIR_COMPLETED", "CIFS_PAIR_STARTED",    "CIFS_PAIR_COMPLETED", "VOL_TIERED"};

constexpr std::string_view kSecondaryLine = "SECONDARY ";

std::mutex g_hooks_mu;
TierHooks g_hooks;  // GUARDED_BY(g_hooks_mu)

// One mutex per primary, alive while some operation holds it.
std::mutex g_locks_mu;
std::map<std::string, std::weak_ptr<std::mutex>>& Locks() {  // GUARDED_BY(g_locks_mu)
  static auto* locks = new std::map<std::string, std::weak_ptr<std::mutex>>;
  return *locks;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The state file of the primary, or an error when its mount path is unknown:
// a path is never built from an empty mount path.
std::pair<std::string, errs::error> StateFilePath(const std::string& primary) {
  auto [mount, err] = vfs::GetMountPathFromVolumeName(primary);
  if (err) return {"", err};
  if (mount.empty()) return {"", errs::New("no mount path for volume " + primary)};
  return {mount + kTierStateFile, nullptr};
}

std::string SecondaryLine(const std::string& secondary, bool mirl) {
  return std::string(kSecondaryLine) + secondary + (mirl ? " mirl" : " quarn") + "\n";
}

// Calls `fn` for each line of `content`; a last line without a line end
// counts, an empty remainder after the last line end does not.
template <class Fn>
void ForEachLine(std::string_view content, Fn fn) {
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    fn(content.substr(0, nl));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last line would come round for ever.
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string_view TierStateName(int state) {
  if (state < VOL_UNTIERED || state > VOL_TIERED) return "";
  // The table is indexed by the state value, so its order must follow the TierState enum.
  return kStateNames[state];
}

gofmt::Value GoValue(const Tier& t) {
  return gofmt::Value::Record("agent.Tier", {{"Primary", gofmt::Value::String(t.Primary)},
                                             {"Secondary", gofmt::Value::String(t.Secondary)},
                                             {"State", gofmt::Value::Int(t.State)},
                                             {"StateValue", gofmt::Value::String(t.StateValue)},
                                             {"VornCreatedSecondary", gofmt::Value::Bool(t.VornCreatedSecondary)}});
}

TierLock::TierLock(std::string_view primary) {
  {
    std::lock_guard lock(g_locks_mu);
    auto& locks = Locks();
    for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
    // A new name gets an empty slot, whose lock() gives null. The map holds only weak references;
    // the TierLock objects, waiting ones included, own the mutex, so a later arrival finds the
    // same one.
    std::weak_ptr<std::mutex>& slot = locks[Upper(primary)];
    mu_ = slot.lock();
    if (!mu_) {
      mu_ = std::make_shared<std::mutex>();
      slot = mu_;
    }
  }
  // Waits outside g_locks_mu, so a long operation on one primary does not hold up the others.
  // lock_ is declared after mu_ and is therefore destroyed first, unlocking the mutex while it
  // still exists.
  lock_ = std::unique_lock<std::mutex>(*mu_);
}

TierHooks GetTierHooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

void SetTierHooks(const TierHooks& hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = hooks;
}

errs::error Tier::persistState(int state) {
  // The record moves on before the file does: State holds the new value even when the write fails.
  State = state;
  StateValue = std::string(TierStateName(state));
  auto [file, perr] = StateFilePath(Primary);
  if (perr) {
    qlog::Errorf("Could not open config file for writing %s , error = %s\n", file, perr);
    return perr;
  }
  std::string content;
  bool exists = false;
  // A read error ends the call, since replacing the file without its old content would drop the
  // earlier state lines.
  if (errs::error err = tierfiles::Read(file, &content, &exists)) {
    qlog::Errorf("Could not open config file for writing %s , error = %s\n", file, err);
    return err;
  }
  // Keeps the new state from being joined to an unfinished last line.
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  // The secondary goes on file with the first state that belongs to it.
  std::string recorded;
  ForEachLine(content, [&](std::string_view line) {
    if (line.substr(0, kSecondaryLine.size()) == kSecondaryLine) recorded = std::string(line) + "\n";
  });
  // Compared as a whole line, so a changed name or kind adds a new one. With Secondary DATA_ARC, a
  // file holding VOL_CREATE_STARTED gains "SECONDARY DATA_ARC quarn" and then
  // VOL_CREATE_COMPLETED; the next state adds its own line only.
  if (!Secondary.empty() && recorded != SecondaryLine(Secondary, Mirl)) content += SecondaryLine(Secondary, Mirl);
  content += StateValue + "\n";
  bool opened = false;
  errs::error werr = tierfiles::Replace(file, content, 0644, &opened);
  if (werr && !opened) {
    qlog::Errorf("Could not open config file for writing %s , error = %s\n", file, werr);
    return werr;
  }
  qlog::Infof("Writing to file %s %d %s\n", file, state, StateValue);
  if (werr) {
    qlog::Errorf("Could not write to file %s , error = %s\n", file, werr);
    return werr;
  }
  return nullptr;
}

errs::error Tier::getPersistedState() {
  // Cleared before the path lookup, so a failed lookup does not leave values of an earlier read.
  State = VOL_UNTIERED;
  StateValue.clear();
  VornCreatedSecondary = false;
  stateOnFile = false;
  recordedSecondary.clear();
  recordedMirl = false;
  auto [file, perr] = StateFilePath(Primary);
  if (perr) return perr;
  std::string content;
  bool exists = false;
  if (errs::error err = tierfiles::Read(file, &content, &exists)) {
    qlog::Errorf("Could not read tier state file %s , error = %s", file, err);
  }
  ForEachLine(content, [&](std::string_view line) {
    if (line.substr(0, kSecondaryLine.size()) == kSecondaryLine) {
      std::string_view rest = line.substr(kSecondaryLine.size());
      // The kind follows the last blank, so a name with blanks stays whole: "A B mirl" gives "A B"
      // and true. Without a blank, all of it is the name and the kind is not Mirl.
      const size_t blank = rest.rfind(' ');
      recordedSecondary = std::string(rest.substr(0, blank));
      recordedMirl = blank != std::string_view::npos && rest.substr(blank + 1) == "mirl";
      return;
    }
    stateOnFile = true;
    StateValue = std::string(line);
    // Not reset by later lines, so a file ending in VOL_TIERED still tells that the secondary was
    // created and not just paired.
    if (line == kStateNames[VOL_CREATE_COMPLETED]) VornCreatedSecondary = true;
  });
  qlog::Debugf("Read value %s  %s\n", file, StateValue);
  // Unknown text on file leaves State at VOL_UNTIERED, while StateValue keeps the text as read and
  // stateOnFile is true.
  for (int s = VOL_UNTIERED; s <= VOL_TIERED; ++s) {
    if (StateValue == kStateNames[s]) State = s;
  }
  return nullptr;
}

void Tier::deleteStateFile() {
  auto [file, perr] = StateFilePath(Primary);
  if (perr) return;
  if (!tierfiles::Exists(file)) return;
  if (::unlink(file.c_str()) != 0) {
    qlog::Errorf("Failed to delete tier state file for Primary volume = %s, error = %s", Primary,
                 platform::Errno(errno));
  }
}

}  // namespace agent
