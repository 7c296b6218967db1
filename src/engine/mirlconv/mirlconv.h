// Conversion of a Mirl shadow-volume pair into an ordinary Quarn tier.
//
// A primary volume paired with a Mirl shadow volume keeps its older files on
// the shadow; earlier Mirl jobs uploaded shadow files and left their stubs on
// a cloud-backed volume (named by the primary's ".vol.mirl" marker). The
// conversion reconciles the cloud-backed volume with the shadow by two walks
// (stubs renamed or removed, never-migrated files moved back to the primary,
// folders of unsigned stubs written to a verify report), rewrites the tier
// markers as a plain tier and reports the outcome to the server's policy
// service.
//
// Data safety:
//   - a file moved back to the primary never replaces a file there;
//   - path components the metadata service sends are refused unless each is
//     a plain name, and every path built is checked to stay below its root;
//   - a metadata service that cannot be reached stops the reconciliation
//     (as a 5xx does): a migrated file is never taken for an unknown one;
//   - one conversion per primary at a time, holding the primary's TierLock
//     for its whole run, so no tier operation on that primary interleaves.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/items.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/gojson.h"
#include "storage/fileattribs.h"

namespace engine {

// ---- Records ------------------------------------------------------------------

inline constexpr std::string_view kMirlStatusPath = "/api/v1/policy/jobs/agent_update_mirl_migration_status";
inline constexpr std::string_view kUpdateMetadataMirlPath = "/api/v1/metadata/updatemetadatamirl";

// The status report's body (keys in this order).
struct MirlToQuarnMigrationStatus {
  bool Completed = false;
  std::string ErrorString;
  uint32_t TierID = 0;
  uint32_t PolicyID = 0;
  std::string Schedule;
  static constexpr auto GoJsonFields() {
    using S = MirlToQuarnMigrationStatus;
    return gojson::Record<S>("main.MirlToQuarnMigrationStatus", gojson::Field("completed", &S::Completed),
                             gojson::Field("errorstring", &S::ErrorString), gojson::Field("tierid", &S::TierID),
                             gojson::Field("policyid", &S::PolicyID), gojson::Field("schedule", &S::Schedule));
  }
};

// The body of "updatemetadatamirl": an entry's new name and parent (the new
// name travels under the key "type").
struct UpdateMetadataReq {
  std::string Name;
  std::string ParentID;
  bool IsFile = false;
  std::string FileID;
  static constexpr auto GoJsonFields() {
    using U = UpdateMetadataReq;
    return gojson::Record<U>("main.UpdateMetadataReq", gojson::Field("type", &U::Name),
                             gojson::Field("parentid", &U::ParentID), gojson::Field("isfile", &U::IsFile),
                             gojson::Field("fileid", &U::FileID));
  }
};
gofmt::Value GoValue(const UpdateMetadataReq& r);

// The body of an accepted request: {"submitted":true}.
struct MirlToQuarnMigrationResponseT {
  bool Submitted = false;
  static constexpr auto GoJsonFields() {
    return gojson::Record<MirlToQuarnMigrationResponseT>(
        "main.MirlToQuarnMigrationResponseT", gojson::Field("submitted", &MirlToQuarnMigrationResponseT::Submitted));
  }
};

// ---- The request ----------------------------------------------------------------

struct MirlConversionRequest {
  std::string PrimaryVolume;
  std::string ShadowVolume;  // mount path of the shadow volume
  std::string Epoch;
  uint64_t RunID = 0;
  uint32_t TierID = 0;
  uint32_t PolicyID = 0;
  std::string Schedule;
};

struct MirlConversionAcceptance {
  bool accepted = false;
  std::string message;  // the refusal's text
};

// Checks the request and, when it passes, starts the conversion task and
// returns at once. Refused (logged at error level, the text in `message`):
//   - the console "wirrocon volume <primary>" cannot be run, fails or outlives
//     its time limit: "Cannot find status of volume <its failure>";
//   - its output (line feed + tab read as a blank) still holds the shadow
//     mount path: "Mirl Shadow should be removed for volume <primary> using Admora";
//   - the shadow path is not the mount path of a mounted Trelm volume other
//     than the primary and its cloud-backed secondary;
//   - a conversion of this primary is running already.
MirlConversionAcceptance StartMirlConversion(const MirlConversionRequest& req);

// The conversion task (runs in the caller's thread): holds the primary's
// TierLock, reconciles, rewrites the markers, and reports with NotifyServer.
void StartEFLSync(const std::string& shadowPath, const std::string& epoch, const std::string& primary,
                  uint64_t runId, uint32_t tierId, uint32_t policyId, const std::string& schedule);

// Posts the status report, retrying as the policy service wants: a transport
// failure at once, at most 5 attempts; 503 or 504 after a pause of a second,
// at most 8 attempts. Only logged when undelivered.
void NotifyServer(bool completed, const std::string& errText, uint32_t tierId, uint32_t policyId,
                  const std::string& schedule);

// Conversion tasks that have not ended yet.
size_t RunningMirlConversions();
// Waits for every conversion task to end (tests, process exit).
void WaitMirlConversions();

// ---- The reconciliation ----------------------------------------------------------

// The error text with which the metadata service's unavailability (a 5xx
// answer, or no answer at all) ends the reconciliation.
inline constexpr std::string_view kMetadataUnavailable = "Metadata Service Unavailable";

// What one reconciliation found besides its outcome.
struct SyncReport {
  // Entries whose new place "updatemetadatamirl" did not accept (their
  // shadow paths); the walk went on without it.
  std::vector<std::string> metadataNotUpdated;
  std::string verifyReport;  // the verify report written ("" for none)
};

// The reconciliation of the shadow (`shadowRoot`, a mount path) with the
// cloud-backed volume of `primary`: success or the first fatal error.
errs::error SyncWithoutEFL(const std::string& primary, const std::string& shadowRoot, SyncReport* report = nullptr);

// One entry of a directory, with its lstat record.
struct Dirent {
  std::string name;
  struct stat st{};
  bool IsDir() const { return S_ISDIR(st.st_mode); }
};
// The entries of `dir` sorted by name ("." and ".." left out), each with its
// lstat record; an error (logged) when the folder cannot be read.
std::pair<std::vector<Dirent>, errs::error> direntsForFlip(const std::string& dir);

// True when the path's ".cbvsig" has a size of at least one byte.
bool IsCBVSigPresent(const std::string& path);

// The path below the metadata service's volume root where the file or folder
// `path` lies (its components joined with "/"), and its identity. Errors: a
// missing identity ("Filed id is nil"), a refused component, a 3xx/4xx answer
// ("Error while retrieving from metadata"), a 5xx answer or no answer
// (kMetadataUnavailable), an answer that does not decode.
std::tuple<std::string, std::string, errs::error> GetFileInfoFromMetadata(const std::string& path);

// Tells the metadata service that the entry `id` now lies at `rel` (below
// both roots; its parent's identity is read from the shadow folder). Success
// also for an answer other than 200, which sets *accepted to false.
errs::error RenameFileInMetadata(const std::string& rel, const std::string& cbvRoot, const std::string& shadowRoot,
                                 const std::string& id, bool* accepted = nullptr);

// Moves the shadow file `shadowPath` to `primaryPath` (never over a file)
// and puts `stamps` on it.
errs::error movefilesetatime(const std::string& shadowPath, const std::string& primaryPath,
                             const shared::FileTimeStampsT& stamps);

// Writes the verify report of `gaps` (cloud-backed folder -> identity of the
// shadow folder) for `primary` in the agent's log folder, from a store of
// its own, under a name no other report has. *path is the file written.
errs::error CreateMetaFileUtil(const std::map<std::string, std::string>& gaps, const std::string& primary,
                               std::string* path = nullptr);

// ---- Seams --------------------------------------------------------------------------

struct MirlConversionHooks {
  // The pause before a status report is sent again after 503 or 504.
  std::function<void(std::chrono::milliseconds)> pause;
};
void SetMirlConversionHooks(MirlConversionHooks hooks);

// Shared by the conversion's own files.
namespace mirlconv_detail {
// Replies read whole are short records; more than this is not one.
inline constexpr size_t kReplyCap = 1 << 20;
// A root path without trailing "/" ("/" itself stays).
std::string TrimRoot(std::string r);
}  // namespace mirlconv_detail

}  // namespace engine
