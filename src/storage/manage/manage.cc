/*
 * Carries one XML request to a management file and brings back the reply, with layers of envelopes
 * on top. Transport does the file work for every entry point here; the public functions differ in
 * the path, prefix, reply limit and short-write text they give it. DoVolumeRequest builds on
 * DoTrelmRequest, which builds on doCmdRequest, so a volume request is wrapped from the inside out
 * and its reply unwrapped from the outside in. Each layer clears its output first and fills it
 * only on success.
 */
#include "storage/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/qlog.h"
#include "foundation/vornerr.h"
#include "platform/paths.h"
#include "storage/manage/replies.h"
#include "storage/manage/internal.h"

namespace manage {
namespace {

constexpr size_t kReadBlock = 4096;

// The transport with the texts of its short-write error.
errs::error Transport(std::string_view system_path, Qlogop op, std::string_view request, std::string_view prefix,
                      std::string_view short_write_text, size_t max_reply, std::string* reply) {
  reply->clear();
  const qlog::LogFields log = detail::LogFor(op);
  const std::string path = platform::Path(system_path);
  detail::File f;
  // Without O_CREAT a missing management file is an error; creating one would leave an ordinary
  // file that merely hands the request back as its reply.
  if (errs::error err = f.Open(path, O_RDWR)) {
    log.Errorf("Open file %s failed, error = %s", path, err);
    return err;
  }
  std::string text;
  text.reserve(prefix.size() + request.size());
  // Prefix and request are joined in one buffer because they must reach the file in the same
  // write.
  text.append(prefix).append(request);
  size_t written = 0;
  if (errs::error err = f.WriteOnce(text, &written)) {
    log.Errorf("write file %s failed, error = %s", path, err);
    return err;
  }
  if (written < text.size()) {
    log.Errorf("%s: %s, written: %d, requested: %d", short_write_text, path, written, text.size());
    return vornerr::New(vornerr::ErrInternalError, std::string(short_write_text));
  }
  // The write left the offset behind the request, and the reply is read from offset 0 of the same
  // handle.
  f.Rewind();  // a failed rewind shows in the read
  std::string out;
  char buf[kReadBlock];
  for (;;) {
    size_t n = 0;
    errs::error err = f.Read(buf, sizeof buf, &n);
    if (err) {
      log.Errorf("read file %s failed, error = %s", path, err);
      return err;
    }
    if (n == 0) break;
    // Checked before appending, so the buffer never grows past the limit. A reply of exactly
    // max_reply bytes passes; one more byte fails the whole call, and the part already read is
    // dropped.
    if (out.size() + n > max_reply) {
      errs::error too_long = errs::New(gofmt::Sprintf("reply from %s exceeds %d bytes", path, max_reply));
      log.Errorf("read file %s failed, error = %s", path, too_long);
      return too_long;
    }
    out.append(buf, n);
  }
  *reply = std::move(out);
  return nullptr;
}

// The content is inserted without escaping, so it must already be well-formed XML. The 5 in the
// reservation counts the brackets and the slash: "volume" around 10 bytes needs 10 + 12 + 5 = 27.
std::string Wrap(std::string_view element, std::string_view content) {
  std::string s;
  s.reserve(content.size() + 2 * element.size() + 5);
  s.append("<").append(element).append(">").append(content).append("</").append(element).append(">");
  return s;
}

}  // namespace

errs::error doCmdRequest(std::string_view path, Qlogop op, std::string_view request, std::string_view prefix,
                         std::string* reply) {
  return Transport(path, op, request, prefix, "Error writing request to file", kMaxReplyBytes, reply);
}

errs::error doCmdRequestBounded(std::string_view path, Qlogop op, std::string_view request, std::string_view prefix,
                                size_t max_reply, std::string* reply) {
  return Transport(path, op, request, prefix, "Error writing request to file", max_reply, reply);
}

// No envelope is added or removed here, so the caller supplies the complete request and decodes
// the reply from its outermost element.
errs::error DoVFSRequest(Qlogop op, std::string_view request, std::string* reply) {
  return Transport(platform::kClusterConfigCmd, op, request, kVirtualIOPrefix, "Error writing request to VFS file",
                   kMaxReplyBytes, reply);
}

errs::error DoTrelmRequest(Qlogop op, std::string_view xml, std::string* content) {
  content->clear();
  const qlog::LogFields log = detail::LogFor(op);
  const std::string request = Wrap("trelmRequest", xml);
  log.Infof("Sending request %s", request);
  std::string reply;
  // A transport failure has already been logged by Transport, so it is passed on without a second
  // line; only decode errors are logged here.
  if (errs::error err = doCmdRequest(platform::kManageCmd, op, request, kVirtualIOPrefix, &reply)) return err;
  envelopeReplyT r;
  if (errs::error err = DecodeEnvelope(reply, "trelmReply", r)) {
    log.Errorf("Error decoding trelm reply, err: %s, data: %s", err, reply);
    return err;
  }
  *content = std::move(r.Data);
  return nullptr;
}

errs::error DoHaldoRequest(std::string_view path, Qlogop op, std::string_view xml, std::string* content) {
  content->clear();
  const qlog::LogFields log = detail::LogFor(op);
  std::string reply;
  if (errs::error err = doCmdRequest(path, op, Wrap("haldoRequest", xml), kVirtualIOPrefix, &reply)) return err;
  envelopeReplyT r;
  if (errs::error err = DecodeEnvelope(reply, "haldoReply", r)) {
    log.Errorf("Error decoding haldo reply, err: %s, data: %s", err, reply);
    return err;
  }
  *content = std::move(r.Data);
  return nullptr;
}

errs::error DoVolumeRequest(Qlogop op, std::string_view xml, std::string* content) {
  content->clear();
  const qlog::LogFields log = detail::LogFor(op);
  std::string reply;
  // The volume element sits inside the trelmRequest that DoTrelmRequest adds, and the reply
  // arrives here with trelmReply already removed, leaving the inner volume element to decode.
  if (errs::error err = DoTrelmRequest(op, Wrap("volume", xml), &reply)) return err;
  envelopeReplyT r;
  if (errs::error err = DecodeEnvelope(reply, "volume", r)) {
    log.Errorf("Error decoding trelm volume reply, err: %s, data: %s", err, reply);
    return err;
  }
  *content = std::move(r.Data);
  return nullptr;
}

}  // namespace manage
