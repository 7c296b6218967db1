/*
 * Builds the XML requests for event epochs, sends each through the volume's own management file
 * and interprets the answers. DoFileEvent checks the volume name and then takes one of two routes:
 * the event list is streamed to disk by CopyReplyToFile, while the other kinds go through
 * doCmdRequest and are stripped of two nested envelopes. What remains is the text that
 * GetEpochNumber, GetInactiveEpoch and IsEpochActive parse, so the output must go to the parser
 * that fits the kind sent. Those parsers return a fallback instead of an error.
 */
#include "storage/manage/efl_epoch.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/paths.h"
#include "storage/manage/replies.h"
#include "storage/manage/internal.h"
#include "storage/xml/goxml.h"

namespace manage {
namespace {

// The epoch lands inside a quoted attribute, so it is escaped to keep a quote or angle bracket
// from changing the request's structure. The element name is inserted as is and must be a fixed
// literal.
std::string EpochRequest(const char* element, std::string_view epoch) {
  return std::string("<fileEventList><") + element + " epochNumber=\"" + goxml::EscapeText(epoch) +
         "\"/></fileEventList>";
}

std::string RequestContent(int kind, std::string_view epoch) {
  switch (kind) {
    case kStartEventEpoch: return "<fileEventList><startEventEpoch/></fileEventList>";
    case kListFileEvents: return EpochRequest("listFileEvents", epoch);
    case kPingEpoch: return EpochRequest("pingEpoch", epoch);
    case kRemoveEventEpoch: return EpochRequest("removeEventEpoch", epoch);
    case kGetInactiveEpochInterval: return "<fileEventList><getInactiveEpochInterval/></fileEventList>";
    case kListEpochs: return "<fileEventList><listEpochs/></fileEventList>";
    case kChangeEventEpoch: return EpochRequest("changeEventEpoch", epoch);
    default: return "";
  }
}

// Kind 1: the reply is streamed into a file of the agent's configuration
// folder, envelope and all, without being read.
errs::error CopyReplyToFile(const qlog::LogFields& log, const std::string& path, std::string_view request,
                            std::string_view volume, std::string* out) {
  detail::File mgmt;
  if (errs::error err = mgmt.Open(path, O_RDWR)) {
    log.Errorf("Open file %s failed, error = %s", path, err);
    return err;
  }
  size_t written = 0;
  // The request has to arrive in a single write, so a short count is treated as a failure below
  // and the rest is not sent separately.
  if (errs::error err = mgmt.WriteOnce(request, &written)) {
    log.Errorf("write file %s failed, error = %s", path, err);
    return err;
  }
  if (written < request.size()) {
    log.Errorf("%s: %s, written: %d, requested: %d", "Error writing request to file", path, written, request.size());
    return vornerr::New(vornerr::ErrInternalError, "Error writing request to file");
  }
  mgmt.Rewind();
  const std::string copy_path = platform::Path(platform::kAgentConfDir) + "/" + std::string(volume) + ".xml";
  detail::File copy;
  // The copy is opened only once the request has been accepted, so a request that fails earlier
  // leaves the previous copy untouched.
  if (errs::error err = copy.Open(copy_path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644)) {
    log.Errorf("write file %s failed, error = %s", copy_path, err);
    return err;
  }
  // Only one block is held at a time, so kMaxReplyBytes does not apply on this route. With full
  // reads, a 10000-byte reply passes through as 4096, 4096 and 1808 bytes, and a read of 0 ends
  // the loop.
  char buf[4096];
  for (;;) {
    size_t n = 0;
    if (errs::error err = mgmt.Read(buf, sizeof buf, &n)) {
      log.Errorf("read file %s failed, error = %s", path, err);
      return err;
    }
    if (n == 0) break;
    if (errs::error err = copy.WriteAll(std::string_view(buf, n))) {
      log.Errorf("write to file %s failed, error = %s", copy_path, err);
      return err;
    }
  }
  *out = copy_path;
  return nullptr;
}

}  // namespace

// A NUL is refused because the path is later passed to open as a C string, which would end at that
// byte and name a different file.
bool ValidVolumeName(std::string_view volume) {
  return !volume.empty() && volume != "." && volume != ".." && volume.find('/') == std::string_view::npos &&
         volume.find('\0') == std::string_view::npos;
}

errs::error DoFileEvent(Qlogop op, int kind, std::string_view volume, std::string_view epoch, std::string* out) {
  out->clear();
  const qlog::LogFields log = detail::LogFor(op);
  if (!ValidVolumeName(volume)) {
    errs::error err = errs::New(gofmt::Sprintf("invalid volume name %q", volume));
    log.Errorf("Refusing file event request: %s", err);
    return err;
  }
  const std::string system_path = std::string(platform::kManageVolumeDir) + "/" + std::string(volume) + "/FileEvents.xml";
  const std::string path = platform::Path(system_path);
  log.Infof("Sending request to file %s", path);
  const std::string request = "<trelmRequest>" + RequestContent(kind, epoch) + "</trelmRequest>";
  log.Infof("Sending request %s", request);
  // This route opens the file itself and so needs the resolved path; doCmdRequest below takes the
  // system path because it resolves it on its own.
  if (kind == kListFileEvents) return CopyReplyToFile(log, path, request, volume, out);

  std::string reply;
  if (errs::error err = doCmdRequest(system_path, op, request, "", &reply)) return err;
  envelopeReplyT trelm;
  if (errs::error err = DecodeEnvelope(reply, "trelmReply", trelm)) {
    log.Errorf("Error decoding trelm reply, err: %s, data: %s", err, reply);
    return err;
  }
  envelopeReplyT efl;
  // The outer envelope's raw content is itself XML, so it can be decoded a second time to reach
  // the inner element.
  if (errs::error err = DecodeEnvelope(trelm.Data, "fileEventList", efl)) {
    const std::string line = gofmt::Sprintf("Error decoding trelm reply, err: %s, data: %s", err, reply) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    return err;
  }
  *out = std::move(efl.Data);
  return nullptr;
}

std::string GetEpochNumber(std::string_view content) {
  // The decode error is tested first, so the result is looked at only after a successful read. A
  // reply without a result element reads as 0 and therefore counts as success.
  startEventEpochT r;
  if (DecodeStartEventEpoch(content, r) || r.Result.Value != 0) return "";
  return r.NewEpoch.Value;
}

int64_t GetInactiveEpoch(std::string_view content) {
  getInactiveEpochIntervalT r;
  if (DecodeGetInactiveEpochInterval(content, r) || r.Result.Value != 0) return kDefaultInactiveEpochSeconds;
  int64_t seconds = 0;
  // ParseInt reports failure with a true value: "3600" gives 3600, while "1h" gives the default.
  if (goxml::ParseInt(r.Interval.Value, seconds)) return kDefaultInactiveEpochSeconds;
  return seconds;
}

bool IsEpochActive(std::string_view content, std::string_view epoch) {
  listEpochsT r;
  if (DecodeListEpochs(content, r)) return false;
  for (const valueT& e : r.ActiveEpochs) {
    if (e.Value == epoch) return true;
  }
  return false;
}

}  // namespace manage
