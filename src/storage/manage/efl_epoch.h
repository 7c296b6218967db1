// Event-file-list epochs, agent side: requests to a volume's event-file-list
// management file ("/_admin/Manage_TRELM/Volume/<volume>/FileEvents.xml",
// written without the virtualIO prefix) and the parsers of their replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "storage/manage/manage.h"

namespace manage {

// Request kinds of DoFileEvent.
enum FileEventKind : int {
  kStartEventEpoch = 0,
  kListFileEvents = 1,
  kPingEpoch = 2,
  kRemoveEventEpoch = 3,
  kGetInactiveEpochInterval = 4,
  kListEpochs = 5,
  kChangeEventEpoch = 6,
};

// What GetInactiveEpoch answers when the reply gives no usable interval
// (14 days, in seconds).
inline constexpr int64_t kDefaultInactiveEpochSeconds = 1209600;

// True when `volume` can name a volume's folder: not empty, not "." or "..",
// no "/" and no NUL. Volume names arrive from the network; a name that fails
// this never reaches a path.
bool ValidVolumeName(std::string_view volume);

// Sends one request of `kind` (epoch used by kinds 1, 2, 3 and 6) for
// `volume`. For kind 1 the reply is copied byte for byte into
// "/etc/opt/halvern/quarnagent/<volume>.xml" (created with mode 0644,
// replacing an earlier file; a symbolic link there is refused) and *out is
// that file's path; for the other kinds *out is the raw content of the
// reply's "fileEventList" element. The result inside is not interpreted. An
// invalid volume name fails before anything is opened.
errs::error DoFileEvent(Qlogop op, int kind, std::string_view volume, std::string_view epoch, std::string* out);

// The new epoch's number from a start-epoch reply content, or "" when the
// reply cannot be read or its result is not 0.
std::string GetEpochNumber(std::string_view content);

// The inactive-epoch interval in seconds, or kDefaultInactiveEpochSeconds
// when the reply cannot be read, its result is not 0 or the interval is not
// a decimal 64-bit integer.
int64_t GetInactiveEpoch(std::string_view content);

// True when `epoch` is listed, byte for byte, among the active epochs of a
// list-epochs reply content.
bool IsEpochActive(std::string_view content, std::string_view epoch);

}  // namespace manage
