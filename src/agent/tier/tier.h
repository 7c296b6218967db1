// Tiers: a primary Trelm volume paired with a secondary volume that receives
// the stubs.
//
// A tier exists only as files and volumes: the two marker files ("._YOLVAR/
// .vol.quarn" on the primary and "._YOLVAR/.sec.quarn" on the secondary, or
// ".vol.mirl" / ".sec.mirl" for a tier of a Mirl shadow volume), each holding
// "<primary> <secondary>" without a line end; the state file "._YOLVAR/
// .vol.quarn.state" on the primary, to which every step of a creation
// appends its state name, so that a deletion undoes exactly the steps that
// were done; and the secondary volume itself when the agent created it. The
// Tier record is rebuilt from them for every operation.
//
// Marker and state files are replaced whole through a temporary file and a
// rename, so a crash leaves the old or the new file, never a part of one.
// Besides its state lines the state file records, in a line "SECONDARY
// <name> <quarn|mirl>" written with the next state line, which secondary and
// which kind of markers the steps belong to; readers take the last state line
// as the current state and pass over these lines.
//
// The server creates and deletes tiers through CreateTier and DeleteTier
// (behind the RPC method TierHandler). Other operations on one primary take
// its TierLock, so two of them never interleave their state lines or leave
// markers that disagree with the state file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/items.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"

namespace agent {

// Tier states, in the order creation passes them.
enum TierState : int {
  VOL_UNTIERED = 0,
  VOL_CREATE_STARTED = 1,
  VOL_CREATE_COMPLETED = 2,
  PAIRING_STARTED = 3,
  PAIRING_COMPLETED = 4,
  WIRRO_PAIR_STARTED = 5,
  WIRRO_PAIR_COMPLETED = 6,
  CIFS_PAIR_STARTED = 7,
  CIFS_PAIR_COMPLETED = 8,
  VOL_TIERED = 9,
};
// "VOL_UNTIERED" ... "VOL_TIERED"; "" outside 0..9.
std::string_view TierStateName(int state);

// The marker and state files of a volume below its mount path.
inline constexpr const char* kQuarnPrimaryMarker = "/._YOLVAR/.vol.quarn";
inline constexpr const char* kQuarnSecondaryMarker = "/._YOLVAR/.sec.quarn";
inline constexpr const char* kMirlPrimaryMarker = "/._YOLVAR/.vol.mirl";
inline constexpr const char* kMirlSecondaryMarker = "/._YOLVAR/.sec.mirl";
inline constexpr const char* kTierStateFile = "/._YOLVAR/.vol.quarn.state";

// The working record of one tier, built afresh for every operation.
struct Tier {
  std::string Primary;
  std::string Secondary;
  int State = VOL_UNTIERED;
  std::string StateValue;
  bool VornCreatedSecondary = false;  // a "VOL_CREATE_COMPLETED" line is on file
  bool Mirl = false;                  // the kind of markers the steps write

  // Filled by getPersistedState: whether the state file holds a state line,
  // and the secondary and kind it records ("" when none).
  bool stateOnFile = false;
  std::string recordedSecondary;
  bool recordedMirl = false;

  // Primary from the argument, secondary from the primary's marker, state
  // from the state file.
  errs::error Init(const std::string& primary, bool mirl);
  // Appends the state's line (with the SECONDARY line when the file does not
  // name this secondary and kind yet).
  errs::error persistState(int state);
  // Reads State, StateValue and VornCreatedSecondary from the state file (a
  // missing file reads as empty); only a failed mount-path lookup is an error.
  errs::error getPersistedState();
  // Primary + the first 7 bytes of the suffix upper-cased, cut to 15 bytes.
  std::string uniqueNameForSecondary(std::string_view suffix) const;
  // Creates the secondary volume Secondary (made unique among the server's
  // volumes first) in the primary's pool with the primary's attributes.
  errs::error CreateShadowQuarnVolume();
  errs::error DeleteShadowQuarnVolume();
  // Removes the state file (a failure is only logged).
  void deleteStateFile();
  // Undoes what State says was done, in reverse order, then removes the
  // state file. The error of the last undo step that ran.
  errs::error Delete(bool mirl);
  // The cluster scripts of a shared pool for a removed tier.
  errs::error deleteFromPool();

  // ---- Also called by the Mirl-to-Quarn conversion ----
  // The caller holds TierLock(Primary) while it calls these.

  // Records PAIRING_STARTED, writes the primary's and then the secondary's
  // marker of the given kind, copies the primary root's "yolvar.metadata2"
  // attribute to the secondary root and records PAIRING_COMPLETED. A failed
  // mount-path lookup or marker write is returned at once; a failed copy is
  // returned after PAIRING_COMPLETED was recorded.
  errs::error CreatePair(bool mirl);
  // Removes the primary's marker of the given kind, then the secondary's. An
  // absent primary marker is passed over; an absent secondary marker is an
  // error (its "not exist" error).
  errs::error DeletePair(bool mirl);

  // Announces the tier to the Wirro server (WIRRO_PAIR_STARTED / _COMPLETED)
  // and the CIFS server (CIFS_PAIR_STARTED / _COMPLETED).
  errs::error SendAddTierEventToWirro();
  errs::error SendEventToCIFS(bool remove);
};

// "%v" prints {Primary Secondary State StateValue VornCreatedSecondary}.
gofmt::Value GoValue(const Tier& t);

// ---- Also called by the Mirl-to-Quarn conversion ----

// Serialises the tier operations of one primary volume (names compared
// without regard to case). Held for the whole of a creation, a deletion or a
// conversion step.
class TierLock {
 public:
  explicit TierLock(std::string_view primary);
  TierLock(const TierLock&) = delete;
  TierLock& operator=(const TierLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};

// Announces a paired tier to the Wirro server and then the CIFS server and
// records VOL_TIERED. A failed Wirro request returns an ErrUplAgentSendToCIFSFailed
// record ("Could not send tier creation information to Wirro with error
// ..."); a failed CIFS request is only logged. The caller holds
// TierLock(tier.Primary).
errs::error AddTierPairings(Tier tier);

// ---- Tier creation and deletion (the server's requests) ----

// The answer of a creation (JSON keys in this order).
struct mapper_resp {
  bool VolumeExists = false;
  std::string Name;
  static constexpr auto GoJsonFields() {
    return gojson::Record<mapper_resp>("agent.mapper_resp", gojson::Field("volumeExists", &mapper_resp::VolumeExists),
                                       gojson::Field("secVolName", &mapper_resp::Name));
  }
};

// The outcome of CreateTier: a refusal (Code and Message of the reply, status
// 500) or the answer.
struct CreateTierResult {
  bool Err = false;
  std::string Code;
  std::string Message;
  mapper_resp Resp;
};

// Creates a tier of `primary` with the volume `secondary`, or with a new
// volume named from `suffix` when `secondary` is empty. `info.ShadowVolume`
// set makes it a Mirl tier. Takes TierLock(primary).
//
// A primary whose marker names another secondary is refused; one whose
// marker names this secondary gets the missing steps only. A state file
// without a marker, left by a failed creation, is undone as a deletion would
// undo it before the creation starts afresh.
CreateTierResult CreateTier(const std::string& primary, const std::string& secondary, const std::string& suffix,
                            const engine::AdditionalInfo& info);

// Deletes the tier of `primary` (Mirl markers when `mirl`). Takes
// TierLock(primary). On failure the message for the reply and the error.
std::pair<std::string, errs::error> DeleteTier(const std::string& primary, bool mirl);

// The cluster scripts of a shared pool for a new tier.
errs::error ModifyScripts(const Tier& tier, const std::string& pool, bool shared);

// `name` made unique among `existing`: while the candidate is taken, the
// decimal text of a counter (1, 2, ...) is appended to it, and a candidate
// over 15 bytes keeps its first 15 - len(digits) bytes and the digits, so the
// candidates run NAME, NAME1, NAME12, NAME123. An error when no free name
// turns up.
std::pair<std::string, errs::error> UniqueVolumeName(std::string name, const std::vector<std::string>& existing);

// Volume creation and removal through the file system's management file.
errs::error AddVolume(const std::string& pool, const std::string& name);
errs::error RemoveVolume(const std::string& name);

// ---- Seams ----

struct TierHooks {
  // The pause between creating a volume and setting its attributes.
  std::chrono::milliseconds volumeSettle{2000};
};
TierHooks GetTierHooks();
void SetTierHooks(const TierHooks& hooks);

}  // namespace agent
