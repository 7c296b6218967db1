// Creation and deletion of a tier, driven by its marker and state files.
#include "agent/sockets/sockets.h"
#include "agent/tier/files.h"
#include "agent/tier/internal.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "storage/manage/cluster_resource.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Logs the message and builds the failing result from it. The logging has to come first, since the
// return moves the message away. `warn` lowers only the log level; the caller gets the same kind
// of refusal.
CreateTierResult Refusal(const char* code, std::string message, bool warn = false) {
  if (warn) {
    qlog::Warn(message);
  } else {
    qlog::Error(message);
  }
  return {true, code, std::move(message), {}};
}

// Sets only the name and leaves the failure fields at their defaults. An empty name is how
// CreateTier and ResumeCreation report that the volumes are paired on disk but announcing the pair
// failed.
CreateTierResult Created(const std::string& name) {
  CreateTierResult r;
  r.Resp.Name = name;
  return r;
}

// Undoes what a creation that left a state file but no marker had done, as a
// deletion of that tier would, and removes the state file, so the creation
// that follows starts afresh.
void UndoFailedCreation(Tier& t) {
  qlog::Warnf("Tier state file of volume %s holds an unfinished creation (last state %s): undoing it first",
              t.Primary, t.StateValue);
  // The name comes from a file and would be handed to Delete, so it must be present and usable as
  // one path component. Without such a name nothing can be undone, and an error is logged only if
  // the state suggests that something was made.
  if (t.recordedSecondary.empty() || !platform::IsPathComponent(t.recordedSecondary)) {
    if (t.State > VOL_UNTIERED || t.VornCreatedSecondary) {
      qlog::Errorf("Tier state file of volume %s names no secondary volume: what the earlier creation made stays",
                   t.Primary);
    }
  } else {
    // Works on a copy, so that the recorded secondary and kind do not overwrite what the new
    // request asks for. Delete is called directly because there is no marker from which Init could
    // read the secondary, and the caller already holds the tier lock.
    Tier undo = t;
    undo.Secondary = t.recordedSecondary;
    undo.Mirl = t.recordedMirl;
    if (errs::error err = undo.Delete(undo.Mirl)) {
      qlog::Errorf("Undoing the unfinished tier creation of %s with %s: %v", t.Primary, undo.Secondary, err);
    }
  }
  // Needed even after Delete, which returns early in VOL_UNTIERED without removing the file, and
  // which is not called at all when no usable secondary was recorded.
  t.deleteStateFile();
  // Delete decides by State and VornCreatedSecondary what to take down, so values of the undone
  // tier must not carry over into the one about to be created.
  t.State = VOL_UNTIERED;
  t.StateValue.clear();
  t.VornCreatedSecondary = false;
  t.stateOnFile = false;
  t.recordedSecondary.clear();
}

// The primary's marker names `named`, the secondary this creation asks for:
// only the steps the state file does not show done are run.
CreateTierResult ResumeCreation(Tier& t, const std::string& named, bool mirl) {
  t.Secondary = named;
  t.Mirl = mirl;
  (void)t.getPersistedState();
  // Keeps the state as found on entry. The steps below work on `t` and may move its state, while
  // the decisions about what is still missing must rest on where the earlier creation stopped.
  const int done = t.State;
  qlog::Infof("Tier of %s with %s already exists (last state %s): completing the missing steps", t.Primary, named,
              t.StateValue);
  if (!t.stateOnFile) (void)t.persistState(VOL_UNTIERED);
  // Looked up before any step runs, because ModifyScripts needs the pool's name and whether it is
  // shared; a failure here ends the resume before the pair files are touched.
  auto [pool, perr] = vfs::GetPoolDetailsForVolume(t.Primary);
  if (perr) {
    return Refusal("ErrUplAgentPoolNameFindFailed",
                   gofmt::Sprintf("Error getting pool details for volume: %s with error %s", t.Primary, perr));
  }
  if (done < PAIRING_COMPLETED) {
    if (t.CreatePair(mirl)) {
      return Refusal("ErrInternalError",
                     gofmt::Sprintf("Failed to create tier file with primary = %s, secondary = %s", t.Primary, named),
                     true);
    }
  }
  // A plain tier that stopped at PAIRING_COMPLETED may have failed in its
  // scripts; a Mirl tier ends there when all went well.
  if (done < PAIRING_COMPLETED || (!mirl && done == PAIRING_COMPLETED)) {
    if (ModifyScripts(t, pool.Pool, pool.Shared)) {
      return Refusal("ErrInternalError",
                     gofmt::Sprintf("Failed to create tier file with primary = %s, secondary = %s while modifying scripts",
                                    t.Primary, named),
                     true);
    }
  }
  // Passing `done` lets CompletePairings skip requests that were already accepted. Mirl tiers are
  // not announced to the Wirro and CIFS servers, so they never get here.
  if (!mirl && done < VOL_TIERED) {
    if (CompletePairings(t, done)) {
      qlog::Errorf("Failed to create tier pairing with primary = %s, secondary = %s", t.Primary, named);
      return Created("");
    }
  }
  return Created(named);
}

}  // namespace

// Adds the tier to the cluster script of the resource that owns a shared pool; for a pool that is
// not shared it succeeds without doing anything. Failures are logged here and returned with the
// full message, which both creation paths replace by a general refusal.
errs::error ModifyScripts(const Tier& tier, const std::string& pool, bool shared) {
  if (!shared) return nullptr;
  auto [resource, rerr] = vfs::GetResourceNameForSharedPool(pool);
  if (rerr) {
    const std::string msg = gofmt::Sprintf(
        "Resource script not updated for tier %s:%s, Error fetching resource name for pool(%s) with error %v",
        tier.Primary, tier.Secondary, pool, rerr);
    qlog::Warn(msg);
    return errs::New(msg);
  }
  // A failed update may have changed the script in part, so the entry is removed again. The result
  // of that removal is ignored, and the caller gets the error of the failed update.
  if (errs::error err = manage::UpdateClusterScriptForCreateTier(resource, tier.Primary, tier.Secondary)) {
    (void)manage::UpdateClusterScriptForRemoveTier(resource, tier.Primary, tier.Secondary);
    const std::string msg =
        gofmt::Sprintf("Failed to update resource script for add tier, resource: %s, tier: %s-%s with error %v",
                       resource, tier.Primary, tier.Secondary, err);
    qlog::Warn(msg);
    return errs::New(msg);
  }
  return nullptr;
}

// Creates a tier or finishes one begun earlier. The primary's marker decides: with the same
// secondary the creation is resumed, with another one or a marker of the other kind it is refused.
// With no marker, leftovers in the state file are undone first, then the steps run in order: state
// file, secondary volume, pair files, cluster script, announcements.
CreateTierResult CreateTier(const std::string& primary, const std::string& secondary, const std::string& suffix,
                            const engine::AdditionalInfo& info) {
  // Held until return, so ResumeCreation and UndoFailedCreation run under it too, and a DeleteTier
  // of the same primary cannot come between the marker check and the steps that depend on it.
  TierLock lock(primary);
  const bool mirl = !info.ShadowVolume.empty();
  Tier t;
  t.Primary = primary;
  t.Mirl = mirl;

  // What an earlier creation left behind.
  if (auto [mount, merr] = vfs::GetMountPathFromVolumeName(primary); !merr && !mount.empty()) {
    const std::string marker = mount + (mirl ? kMirlPrimaryMarker : kQuarnPrimaryMarker);
    if (tierfiles::Exists(marker)) {
      // Without an explicit secondary the name is derived from the suffix, so a repeated request
      // resumes only when that derivation gives the name the marker holds.
      const std::string wanted = secondary.empty() ? t.uniqueNameForSecondary(suffix) : secondary;
      auto [named, nerr] = vfs::GetSecondaryName(primary, mirl);
      if (nerr || !platform::IsPathComponent(named)) {
        return Refusal("ErrInternalError",
                       gofmt::Sprintf("Primary volume %s is already tiered: its tier marker %s cannot be read (%v)",
                                      primary, marker, nerr));
      }
      if (named != wanted) {
        // Pairing it anew would leave the stubs on the first secondary unreachable.
        return Refusal("ErrInternalError", gofmt::Sprintf("Primary volume %s is already tiered with secondary volume %s",
                                                          primary, named));
      }
      return ResumeCreation(t, named, mirl);
    }
    // A marker of the other kind: the primary is paired already, and the
    // state file is that tier's.
    const std::string other = mount + (mirl ? kQuarnPrimaryMarker : kMirlPrimaryMarker);
    if (tierfiles::Exists(other)) {
      auto [named, nerr] = vfs::GetSecondaryName(primary, !mirl);
      return Refusal("ErrInternalError", gofmt::Sprintf("Primary volume %s is already tiered with secondary volume %s",
                                                        primary, nerr ? std::string("(unreadable marker)") : named));
    }
    (void)t.getPersistedState();
    if (t.stateOnFile || !t.recordedSecondary.empty()) UndoFailedCreation(t);
  }

  // Written before anything is made. If the process dies before the marker exists, the next
  // CreateTier finds this file and undoes the leftovers.
  if (errs::error err = t.persistState(VOL_UNTIERED)) {
    return Refusal("ErrUplAgentVolumeCreateFailed",
                   gofmt::Sprintf("Error creating a new tier for volume: %s with error %s", primary, err));
  }
  t.Secondary = secondary.empty() ? t.uniqueNameForSecondary(suffix) : secondary;
  qlog::Infof("Creating tier with %s %s", primary, t.Secondary);

  auto [pool, perr] = vfs::GetPoolDetailsForVolume(primary);
  if (perr) {
    return Refusal("ErrUplAgentPoolNameFindFailed",
                   gofmt::Sprintf("Error getting pool details for volume: %s with error %s", primary, perr));
  }
  // A secondary named by the caller has to be an existing volume whose pool can be found; it may
  // lie in a different pool, which is only logged. Otherwise a new volume is created under the
  // derived name.
  if (!secondary.empty()) {
    auto [spool, serr] = vfs::GetPoolDetailsForVolume(secondary);
    if (serr) {
      return Refusal("ErrUplAgentPoolNameFindFailed",
                     gofmt::Sprintf("Error getting pool details for secondary volume: %s", secondary));
    }
    if (spool.Pool != pool.Pool) {
      qlog::Infof("primary volume(%s) pool(%s) is different from secondary volume(%s) pool(%s)", primary, pool.Pool,
                  secondary, spool.Pool);
    }
  } else if (errs::error err = t.CreateShadowQuarnVolume()) {
    return Refusal("ErrUplAgentVolumeCreateFailed", gofmt::Sprintf("Error creating new volume with error %s", err));
  }

  qlog::Infof("Creating tier with primary = %s, uniqueName = %s", primary, t.Secondary);
  if (t.CreatePair(mirl)) {
    return Refusal("ErrInternalError",
                   gofmt::Sprintf("Failed to create tier file with primary = %s, secondary = %s", primary, t.Secondary),
                   true);
  }
  if (ModifyScripts(t, pool.Pool, pool.Shared)) {
    return Refusal("ErrInternalError",
                   gofmt::Sprintf("Failed to create tier file with primary = %s, secondary = %s while modifying scripts",
                                  primary, t.Secondary),
                   true);
  }
  // For a Mirl tier the test stops at `!mirl`, so AddTierPairings is not called and the creation
  // ends with the cluster script.
  if (!mirl && AddTierPairings(t)) {
    qlog::Errorf("Failed to create tier pairing with primary = %s, secondary = %s", primary, t.Secondary);
    return Created("");
  }
  return Created(t.Secondary);
}

// Loads an existing tier: the marker gives the secondary's name, then the state file gives the
// progress. Secondary is set only once the name has passed the check, so a marker holding "a/b"
// leaves it unset and fails before the state is read.
errs::error Tier::Init(const std::string& primary, bool mirl) {
  Primary = primary;
  Mirl = mirl;
  auto [secondary, serr] = vfs::GetSecondaryName(primary, mirl);
  if (!serr && !platform::IsPathComponent(secondary)) serr = errs::New("invalid secondary volume name in tier marker");
  if (serr) {
    qlog::Errorf("Failed to get secondary volume info for volume %s with error %v", primary, serr);
    return serr;
  }
  Secondary = secondary;
  if (errs::error err = getPersistedState()) {
    qlog::Errorf("Failed to get tier state info for volume %s with error %v", primary, err);
    return err;
  }
  qlog::Debugf("Tier record %+v", *this);
  return nullptr;
}

errs::error Tier::deleteFromPool() {
  auto [ppool, perr] = vfs::GetPoolDetailsForVolume(Primary);
  auto [spool, serr] = vfs::GetPoolDetailsForVolume(Secondary);
  // Both lookups are made before either is judged, so the message can show both results.
  if (perr || serr) {
    errs::error err = errs::New(gofmt::Sprintf("Failed to get pool details for volumes %s %s, error = %s %s", Primary,
                                               Secondary, perr, serr));
    qlog::Error(err.Error());
    return err;
  }
  if (ppool.Pool != spool.Pool) {
    qlog::Infof("Primary volume(%s) pool(%s) is different from Secondary volume(%s) pool(%s)", Primary, ppool.Pool,
                Secondary, spool.Pool);
    return nullptr;
  }
  if (!ppool.Shared) return nullptr;
  auto [resource, rerr] = vfs::GetResourceNameForSharedPool(ppool.Pool);
  if (rerr) {
    qlog::Warnf("Resource script not updated for remove tier %s:%s, Error fetching resource name for pool(%s)", Primary,
                Secondary, ppool.Pool);
    return rerr;
  }
  if (errs::error err = manage::UpdateClusterScriptForRemoveTier(resource, Primary, Secondary)) {
    qlog::Warnf("Failed to update cluster script for remove tier for Primary volume %s, error = %s", Primary, err);
    return err;
  }
  return nullptr;
}

// Takes a tier down in the reverse order of its creation, running a step only if the recorded
// state lies beyond that step's start. In VOL_TIERED the CIFS pairing goes first, then the Wirro
// pairing, the pair files and, where it applies, the secondary volume. A failing step is logged
// and the later ones still run.
errs::error Tier::Delete(bool mirl) {
  qlog::Infof("Current state of tier is %d with value %s", State, StateValue);
  // Nothing is recorded as done, so there is nothing to undo; the state file is not touched on
  // this path.
  if (State == VOL_UNTIERED) return nullptr;
  (void)deleteFromPool();
  errs::error last;
  if (State > CIFS_PAIR_STARTED) {
    last = SendEventToCIFS(true);
    if (last) qlog::Errorf("Failed to remove cifs pairing for Primary volume %s in CIFS, error = %s", Primary, last);
    qlog::Info("CIFS unpairing completed ");
  }
  if (State > WIRRO_PAIR_STARTED) {
    last = RemovePairFromWirro(Primary, Secondary, true);
    if (last) qlog::Errorf("Failed to remove wirro pairing for volume %s , error = %s", Primary, last);
    qlog::Info("Wirro unpairing completed ");
  }
  if (State > PAIRING_STARTED) {
    last = DeletePair(mirl);
    if (last) qlog::Errorf("Failed to delete tier information files for Primary volume %s, error = %s", Primary, last);
    qlog::Info(".vol.quarn and .sec.quarn files deleted ");
  }
  // The flag protects a secondary that the caller supplied: only a volume recorded as made for
  // this tier is deleted, and only after the pairings that use it have been dealt with.
  if (State > VOL_CREATE_STARTED && VornCreatedSecondary) {
    last = DeleteShadowQuarnVolume();
    if (last) qlog::Errorf("Failed to delete the secondary volume of %s, error = %s", Primary, last);
    qlog::Infof("Volume deleted %s ", Secondary);
  }
  deleteStateFile();
  qlog::Info("Completed tier deletion succesfully ");
  return last;
}

// Holds the primary's lock across both loading and deleting, so the state that Delete acts on
// cannot be changed by a CreateTier in between. Success gives an empty message and no error; a
// failure gives a general message for the caller, while the cause goes into the log and the
// returned error.
std::pair<std::string, errs::error> DeleteTier(const std::string& primary, bool mirl) {
  TierLock lock(primary);
  Tier t;
  (void)t.Init(primary, mirl);  // logged inside; the tier then stays in state 0
  if (errs::error err = t.Delete(mirl)) {
    const std::string msg = gofmt::Sprintf("Failed to delete Quarn tier with given primary volume %s", primary);
    qlog::Errorf("%s: %v", msg, err);
    return {msg, err};
  }
  return {"", nullptr};
}

}  // namespace agent
