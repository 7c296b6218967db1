// The secondary volume: its name, and its creation and removal through the
// file system's management file.
#include <algorithm>
#include <cctype>
#include <thread>

#include "agent/tier/tier.h"
#include "foundation/qlog.h"
#include "platform/native.h"
#include "storage/manage/manage.h"
#include "storage/manage/volume_info.h"
#include "storage/vfs/vfs.h"
#include "storage/xml/goxml.h"

namespace agent {
namespace {

// Names, creates and removes the secondary volume of a tier. uniqueNameForSecondary builds a name
// of at most 15 bytes from the primary and a suffix; CreateShadowQuarnVolume then has
// UniqueVolumeName settle collisions, adds the volume to the primary's pool, waits, and copies the
// primary's attributes. Creation is bracketed by two recorded states, and the final name goes on
// file with the second. Removal records no state.
constexpr size_t kMaxVolumeName = 15;
constexpr size_t kSuffixBytes = 7;
// A name that is still taken after this many candidates is given up on.
constexpr int kMaxCandidates = 10000;

bool Succeeded(const std::string& reply) {
  // A request that went through can still be refused, so the reply text decides; both words must
  // occur, anywhere but in this exact case.
  return reply.find("zOK") != std::string::npos && reply.find("success") != std::string::npos;
}

std::vector<std::string> SplitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t blank = s.find(' ', start);
    // Blanks in a row and an empty input give empty entries, which can match only an empty
    // candidate name. After the last blank the count runs past the end, and substr stops there.
    out.push_back(s.substr(start, blank - start));
    if (blank == std::string::npos) return out;
    start = blank + 1;
  }
}

}  // namespace

std::string Tier::uniqueNameForSecondary(std::string_view suffix) const {
  if (suffix.empty()) return "";
  std::string text(suffix.substr(0, std::min(suffix.size(), kSuffixBytes)));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string name = Primary + text;
  // A name that fits is returned untouched, double underscores included; only a shortened one is
  // tidied below.
  if (name.size() <= kMaxVolumeName) return name;
  // The suffix text is kept whole and the primary's name gives way. For PAYROLL_2024 and
  // "_archive", text is _ARCHIV and the 19 bytes are too many: the first 8 plus text make
  // PAYROLL__ARCHIV, which the loop turns into PAYROLL_ARCHIV.
  name = name.substr(0, kMaxVolumeName - text.size()) + text;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    out.push_back(name[i]);
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') ++i;  // "__" -> "_", left to right
  }
  return out;
}

std::pair<std::string, errs::error> UniqueVolumeName(std::string name, const std::vector<std::string>& existing) {
  for (int i = 0; std::find(existing.begin(), existing.end(), name) != existing.end();) {
    if (i == kMaxCandidates) return {"", errs::New("no free volume name after " + std::to_string(i) + " candidates")};
    const std::string digits = std::to_string(++i);
    // Digits go on the last candidate, not on the first name. With ACCOUNTI_ARCHIV (15 bytes)
    // taken, 1 makes 16 bytes, cut to ACCOUNTI_ARCHI1; if that is taken too, 2 gives
    // ACCOUNTI_ARCHI2.
    name += digits;
    if (name.size() > kMaxVolumeName) name = name.substr(0, kMaxVolumeName - digits.size()) + digits;
  }
  return {name, nullptr};
}

errs::error AddVolume(const std::string& pool, const std::string& name) {
  // Both names are escaped, as a character such as & would break the XML.
  const std::string body = "<volume><addVolume state=\"mounted\"><volumeName>" + goxml::EscapeText(name) +
                           "</volumeName><poolName>" + goxml::EscapeText(pool) +
                           "</poolName><tlvdName></tlvdName><context></context><tlvdPoolName></tlvdPoolName>"
                           "<updateVLDB/></addVolume></volume>";
  std::string reply;
  if (errs::error err = manage::DoTrelmRequest(qlog::kOpListVol, body, &reply)) {
    qlog::Errorf("Failed to create volume: %s in pool: %s with error %v", name, pool, err);
    return err;
  }
  if (!Succeeded(reply)) {
    errs::error err = errs::New("Did not receive zOK for adding new volume");
    qlog::Errorf("Trelm reply doesn't contain success for create tier request, reply: %s and error %s", reply, err);
    return err;
  }
  return nullptr;
}

errs::error RemoveVolume(const std::string& name) {
  const std::string body = "<volume><removeVolume><volumeName>" + goxml::EscapeText(name) +
                           "</volumeName><context/><updateVLDB/></removeVolume></volume>";
  std::string reply;
  if (errs::error err = manage::DoTrelmRequest(qlog::kOpListVol, body, &reply)) {
    qlog::Errorf("Failed to remove volume: %s", name);
    return err;
  }
  if (!Succeeded(reply)) {
    qlog::Errorf("Trelm reply doesn't contain success for remove tier request, reply: %s", reply);
    return errs::New("Did not get zOK for removing volume");
  }
  return nullptr;
}

errs::error Tier::CreateShadowQuarnVolume() {
  {
    // The name is not final before the collision rule ran: it goes on file
    // with the next state.
    std::string wanted = std::move(Secondary);
    // A moved-from string has no guaranteed content; clearing it makes sure persistState writes no
    // SECONDARY line.
    Secondary.clear();
    (void)persistState(VOL_CREATE_STARTED);
    Secondary = std::move(wanted);
  }
  std::vector<std::string> existing;
  vfs::GetAllVolumesForLocalPools(existing);
  qlog::Debugf("Existing volume names = %v\n", existing);
  for (std::string& v : SplitBlanks(platform::GetAllClusterVols().value_or(""))) existing.push_back(std::move(v));

  auto [unique, uerr] = UniqueVolumeName(Secondary, existing);
  if (uerr) {
    qlog::Errorf("No free name for the secondary volume of %s: %v", Primary, uerr);
    return uerr;
  }
  // The final name has to be in the record before VOL_CREATE_COMPLETED is recorded, because that
  // write puts it on file.
  Secondary = unique;

  manage::VolumeInfoT info;
  // The primary supplies both the pool for the new volume and the attributes copied to it; reading
  // them first means a failure here creates no volume.
  if (errs::error err = manage::GetVolumeInfo(qlog::kOpTierCreate, Primary, &info)) {
    qlog::Errorf("Error getting pool details for volume: %s : %s ", Primary, err);
    return err;
  }
  qlog::Infof("Adding new Secondary volume = %s\n", Secondary);
  if (errs::error err = AddVolume(info.PoolName, Secondary)) {
    qlog::Errorf("Volume creation failed for volume: %s", Secondary);
    return err;
  }
  std::this_thread::sleep_for(GetTierHooks().volumeSettle);
  manage::SetVolumeAttributesFlagsT flags;
  flags.SetVolumeEncrypted = flags.SetReadonly = flags.SetSalvage = flags.SetCompression = true;
  flags.SetDirectoryQuota = flags.SetUserQuota = flags.SetFlushFiles = flags.SetMfl = true;
  flags.SetBackup = flags.SetShredding = flags.SetUserTransaction = flags.SetMigration = true;
  flags.SetVolumeAdEnabled = true;
  flags.SetSnapshot = false;
  if (errs::error err = manage::SetVolumeInfo(qlog::kOpTierCreate, Secondary, info.Attributes, flags)) {
    qlog::Errorf("Attribute copy failed for Secondary volume: %s", Secondary);
    return err;
  }
  (void)persistState(VOL_CREATE_COMPLETED);
  return nullptr;
}

errs::error Tier::DeleteShadowQuarnVolume() {
  if (errs::error err = RemoveVolume(Secondary)) {
    // The cause goes to the log only; the caller gets this fixed text with the volume name.
    errs::error out = errs::New(gofmt::Sprintf("Volume deletion failed for volume: %s", Secondary));
    qlog::Errorf("Could not delete shadow volume, err: %s %s", out, err);
    return out;
  }
  qlog::Infof("Sucessfully deleted volume : %s", Secondary);
  return nullptr;
}

}  // namespace agent
