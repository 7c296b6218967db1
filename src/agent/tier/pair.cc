// Marker files and the pairings with the Wirro and CIFS servers.
#include <unistd.h>

#include <cerrno>

#include "agent/sockets/sockets.h"
#include "agent/tier/files.h"
#include "agent/tier/internal.h"
#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/syserr.h"
#include "storage/fileattribs.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Writes and removes a tier's two marker files and announces the tier to the Wirro and CIFS
// servers. The building steps record one state as they start and another once they are through, so
// the state file shows how far a creation got; the removing steps record nothing. CompletePairings
// runs the Wirro step, then the CIFS step. Results of persistState are dropped, so a failed state
// write stops no step.
constexpr const char* kMetadataAttr = "yolvar.metadata2";

// Mount path of a volume; an empty one counts as not found.
std::pair<std::string, errs::error> MountOf(const std::string& volume) {
  auto [mount, err] = vfs::GetMountPathFromVolumeName(volume);
  if (!err && mount.empty()) err = errs::New("no mount path for volume " + volume);
  return {mount, err};
}

// Removes a marker file; an absent one gives the "not exist" error.
errs::error RemoveMarker(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  return errs::New("remove " + path + ": " + platform::Errno(errno).Error());
}

}  // namespace

errs::error Tier::CreatePair(bool mirl) {
  // Set before the first persistState, which writes this flag into the SECONDARY line as the
  // marker kind.
  Mirl = mirl;
  (void)persistState(PAIRING_STARTED);
  const std::string content = Primary + " " + Secondary;
  std::string mounts[2];
  const std::string* names[2] = {&Primary, &Secondary};
  // Both mount paths are looked up before either marker is written, so an unknown secondary adds
  // no marker to the primary.
  for (int i = 0; i < 2; ++i) {
    auto [mount, err] = MountOf(*names[i]);
    if (err) {
      qlog::Errorf("Could not get volume information from /etc/mtab file %s , error = %s\n", *names[i], err);
      return err;
    }
    mounts[i] = mount;
  }
  const std::string files[2] = {mounts[0] + (mirl ? kMirlPrimaryMarker : kQuarnPrimaryMarker),
                                mounts[1] + (mirl ? kMirlSecondaryMarker : kQuarnSecondaryMarker)};
  // If the second write fails, the primary's marker is not rolled back and the last state remains
  // PAIRING_STARTED.
  for (const std::string& file : files) {
    bool opened = false;
    if (errs::error err = tierfiles::Replace(file, content, 0, &opened)) {
      qlog::Errorf("Could not write tier information in config file %s , error = %s\n", file, err);
      return err;
    }
  }
  errs::error copy = shared::CopyXattr(mounts[0], mounts[1], kMetadataAttr);
  if (copy) {
    qlog::Errorf("Failed to copy trustees from Primary volume path %s to Secondary volume path %s, error = %s\n",
                 mounts[0], mounts[1], copy);
  }
  (void)persistState(PAIRING_COMPLETED);
  return copy;
}

errs::error Tier::DeletePair(bool mirl) {
  // A marker whose volume has no mount path cannot be reached: the primary's
  // is passed over, the secondary's is an error.
  auto [pmount, perr] = MountOf(Primary);
  if (perr) {
    qlog::Errorf("Could not get mount path of primary volume %s, error = %s", Primary, perr);
  } else {
    const std::string file = pmount + (mirl ? kMirlPrimaryMarker : kQuarnPrimaryMarker);
    // Passing over an absent marker lets a deletion be repeated after the secondary's part failed:
    // the primary's marker is gone by then, and the call still reaches the secondary.
    if (tierfiles::Exists(file)) {
      if (errs::error err = RemoveMarker(file)) {
        qlog::Errorf("Failed to delete tier configuration file for Primary volume = %s, error = %s", Primary, err);
        return err;
      }
    }
  }
  auto [smount, smerr] = MountOf(Secondary);
  if (smerr) {
    qlog::Errorf("Failed to delete tier configuration file for Secondary volume = %s, error = %s", Secondary, smerr);
    return smerr;
  }
  const std::string file = smount + (mirl ? kMirlSecondaryMarker : kQuarnSecondaryMarker);
  if (!tierfiles::Exists(file)) return errs::New("stat " + file + ": " + platform::Errno(ENOENT).Error());
  if (errs::error err = RemoveMarker(file)) {
    qlog::Errorf("Failed to delete tier configuration file for Secondary volume = %s, error = %s", Secondary, err);
    return err;
  }
  return nullptr;
}

errs::error Tier::SendAddTierEventToWirro() {
  // Looked up before WIRRO_PAIR_STARTED is recorded, so a failed lookup leaves the state as it
  // was.
  auto [mount, merr] = MountOf(Secondary);
  if (merr) {
    qlog::Errorf("Could not get mount path of volume %s, error = %s", Secondary, merr);
    return merr;
  }
  const std::string payload = EncodeAddTierEvent(Primary, Secondary, mount);
  qlog::Debugf("Sending add tier event to Wirro %v, %s", *this, mount);
  (void)persistState(WIRRO_PAIR_STARTED);
  // On failure the state stays at WIRRO_PAIR_STARTED (5), below WIRRO_PAIR_COMPLETED (6), so
  // CompletePairings called with that state sends the event again.
  if (errs::error err = SendEventToWirro(kWirroAddTier, 1, payload)) {
    qlog::Errorf("Could not send create tier event to Wirro, err: %s", err);
    return err;
  }
  (void)persistState(WIRRO_PAIR_COMPLETED);
  return nullptr;
}

errs::error Tier::SendEventToCIFS(bool remove) {
  std::string mount;
  if (!remove) {
    // Without a mount path the path fields stay zero.
    mount = MountOf(Secondary).first;
    (void)persistState(CIFS_PAIR_STARTED);
  }
  const CifsOutcome out = SendCifsRequest(remove ? kCifsUnpair : kCifsPair, Primary, Secondary, mount);
  if (out.err) return out.err;
  // A request can go through without being accepted: that returns no error, but
  // CIFS_PAIR_COMPLETED is not recorded.
  if (!remove && out.accepted) (void)persistState(CIFS_PAIR_COMPLETED);
  return nullptr;
}

// `from` is the last state reached. With CIFS_PAIR_STARTED (7), Wirro is skipped as 7 is not below
// 6, and CIFS runs as 7 is below 8; with WIRRO_PAIR_STARTED (5) neither is skipped.
errs::error CompletePairings(Tier& tier, int from) {
  if (from < WIRRO_PAIR_COMPLETED) {
    if (errs::error err = tier.SendAddTierEventToWirro()) {
      const std::string msg = gofmt::Sprintf("Could not send tier creation information to Wirro with error %v", err);
      qlog::Error(msg);
      return vornerr::New(vornerr::ErrUplAgentSendToCIFSFailed, msg);
    }
  }
  if (from < CIFS_PAIR_COMPLETED) {
    if (errs::error err = tier.SendEventToCIFS(false)) {
      qlog::Errorf("Could not send tier creation information to CIFS with error %v", err);
    }
  }
  (void)tier.persistState(VOL_TIERED);
  return nullptr;
}

// The tier is a copy, so state changes made here reach the state file but not the caller's record.
// VOL_UNTIERED (0) lies below both thresholds.
errs::error AddTierPairings(Tier tier) { return CompletePairings(tier, VOL_UNTIERED); }

}  // namespace agent
