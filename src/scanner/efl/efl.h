// The scanner's client of a volume's event file list.
//
// While an epoch is active, the Trelm file system records every file event
// of the volume (creations, deletions, data and metadata changes, renames,
// undeletes) under it. The scanner's incremental runs use it: the full walk
// of an incremental run starts an epoch and the next run replays the events
// recorded since. Each operation is one XML request written to the volume's
// management file "/_admin/Manage_TRELM/Volume/<volume>/FileEvents.xml",
// whose reply is read back from the same open file; every request opens the
// file afresh, so requests from several threads never share a handle.
//
// The handle EFL keeps the names of the volume's active and inactive epochs;
// it belongs to one run task at a time (copies go to the keeper tasks).
//
// The agent keeps epochs of its own on Mirl shadow volumes through the same
// file. The scanner tells its epochs apart by a list of the epochs it started
// on a volume, kept in the ".scanepochs" attribute of the volume's root
// (a JSON list of epoch names; it moves with the volume between cluster
// nodes): CleanEpochs removes only the epochs on that list and the two that
// the server's checkpoint names (the server only knows epochs the scanner
// posted), never another program's.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/acfg/clock.h"
#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "storage/manage/replies.h"

namespace scanner::efl {

// Request kinds; the text is the name of the request's element.
enum class ReqType : uint8_t {
  kChangeEventEpoch = 0,
  kGetEFLNameSpaceID = 1,
  kGetInactiveEpochInterval = 2,
  kListAllFiles = 3,
  kListEpochs = 4,
  kListFileEvents = 5,
  kPingEpoch = 6,
  kRemoveEventEpoch = 7,
  kResetEventList = 8,
  kSetEFLNameSpaceID = 9,
  kSetInactiveEpochInterval = 10,
  kStartEventEpoch = 11,
  kStopEventEpoch = 12,
};
// "" for a value outside the table.
std::string_view ReqTypeText(ReqType t);

// File event kinds: 1 "Create", 2 "Delete", 3 "Modified Data", 4 "Modified
// Metadata", 5 "Rename", 6 "UnDelete"; "" for any other value.
std::string_view ActionText(uint8_t action);

struct Request {
  ReqType Type = ReqType::kPingEpoch;
  std::string Epoch;  // attribute "epochNumber", written when not empty
  std::string ID;     // attribute "id"
  std::string Value;  // attribute "value"
};
// The request's XML form: trelmRequest > fileEventList > the kind's element,
// with start and end tags. A kind outside the table gives the error
// "Unknown file event command".
std::pair<std::string, errs::error> EncodeRequest(const Request& r);

// The reply's "result": "value" (0 is success) and "description".
using Result = manage::eflResultT;
// A result that is not 0 as an error: "Value: %d\tDescription: %s".
errs::error ResultError(const Result& r);

struct File {
  std::string Name, NewName, RealName;
  int64_t ID1 = 0, ID2 = 0, ID3 = 0;
  bool Directory = false;  // the element "directory" is present
};
struct FileEvent : File {
  uint8_t Action = 0;
};

// A reply: the parts that the request's kind reads.
struct Reply {
  Result Res;
  std::string Epoch;     // "epoch" value
  std::string NewEpoch;  // "newEpoch" value
  std::string Interval;  // "interval" value
  std::vector<File> Files;
  std::vector<FileEvent> Events;
  std::vector<std::string> ActiveEpochs, UsedEpochs;
};
// Parses the content of a reply's fileEventList as the reply to `type`; its
// first element must be the kind's element.
errs::error ParseReply(ReqType type, std::string_view content, Reply* out);

// The largest reply read: an event list grows with the changes of a volume.
inline constexpr size_t kMaxReplyBytes = 512u << 20;

// The error StopEventEpoch gives while an inactive epoch is held.
inline constexpr std::string_view kInactiveEpochPresent = "Inactive epoch is present";
bool IsInactiveEpochPresent(const errs::error& err);

// The name of the volume-root attribute that lists the scanner's own epochs.
inline constexpr std::string_view kOwnEpochsAttr = ".scanepochs";

class EFL {
 public:
  std::string VolName;
  std::string ActiveEpoch;    // the epoch that records now; "" when none
  std::string InactiveEpoch;  // the stopped epoch still to be replayed; "" when none

  // One request and its reply. Errors: an invalid volume name, the request's
  // encoding, the management file's open, write and read, and the reply's
  // parse. The result inside is not judged here.
  errs::error Do(const Request& req, Reply* reply) const;

  // Starts an epoch (refused while one is active) and puts it on the
  // volume's list of the scanner's epochs.
  std::pair<std::string, errs::error> StartEventEpoch();
  // Stops the active epoch, which becomes the inactive one (refused while
  // one is inactive).
  errs::error StopEventEpoch();
  // Stops the active epoch and starts a new one in one request.
  std::pair<std::string, errs::error> ChangeEventEpoch();
  // Removes `epoch` from the volume (and from the scanner's list); clears
  // ActiveEpoch whichever epoch it was.
  errs::error RemoveEventEpoch(const std::string& epoch);
  std::pair<int64_t, errs::error> GetInactiveEpochInterval() const;
  std::pair<std::vector<File>, errs::error> ListAllFiles() const;
  std::pair<std::vector<FileEvent>, errs::error> ListFileEvents(const std::string& epoch) const;
  // The used epochs, then the active ones.
  std::tuple<std::vector<std::string>, std::vector<std::string>, errs::error> ListEpochs() const;
  // Keeps the volume's active epochs alive; "Could not get response on epoch"
  // when the result is not 0.
  errs::error PingEpoch() const;
  // The keeper's loop: asks the inactive-epoch interval, then pings every
  // interval less 30 seconds (at once when that is not positive) until a
  // ping fails or `stop` is requested; returns the error that ended it.
  errs::error ManageEpoch(std::stop_token stop = {}, acfg::Clock* clock = nullptr) const;
  // Removes the volume's epochs that are the scanner's: those on its list
  // and the two given by the server's checkpoint, active ones first; other
  // programs' epochs stay. Never fails (each failure is logged). Clears both
  // epochs of the handle and ends the volume's keeper task.
  void CleanEpochs(const std::string& active, const std::string& inactive);

  gofmt::Value GoValue() const;
};

// The scanner's list of its own epochs on `volume` (empty when it cannot be read).
std::vector<std::string> OwnEpochs(const std::string& volume);

// Epoch keeper tasks: at most one per volume. Starting one for a volume
// whose keeper still runs replaces it (the older one is stopped and joined),
// so keepers never pile up; a keeper also ends when its ping fails, when
// the volume's epochs are cleaned, and by the calls below. The task works on
// a copy of the handle. Waits go through `clock` (nullptr: the system clock).
void StartEpochKeeper(const EFL& handle, acfg::Clock* clock = nullptr);
void StopEpochKeeper(const std::string& volume);
void StopAllEpochKeepers();
// Keeper tasks that have not ended.
size_t RunningEpochKeepers();

}  // namespace scanner::efl
