// Requests to the Wirro server (add and remove a tier) and to the CIFS
// server (pair and unpair).
#include <unistd.h>

#include <mutex>

#include "agent/sockets/local.h"
#include "agent/sockets/sockets.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "storage/vfs/vfs.h"

namespace agent {
namespace {

// Runs short exchanges with two local servers: connect, write a header and a body, read one reply,
// close. SendEventToWirro does this for a given verb, and RemovePairFromWirro builds the payload
// for one such event. SendCifsRequest also binds a client path, so it holds a lock for the whole
// exchange. The time limits are shared state, copied in and out under this mutex, which is not
// held during socket work.
std::mutex g_limits_mu;
SocketLimits g_limits;  // GUARDED_BY(g_limits_mu)

// The client path is one fixed name: exchanges of this process take turns.
std::mutex g_cifs_mu;

constexpr size_t kReplyMax = 1024;

}  // namespace

SocketLimits Limits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

void SetLimits(const SocketLimits& limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}

errs::error SendEventToWirro(uint32_t verb, uint32_t version, std::string_view payload) {
  // The head announces the payload's length, so both must come from the same payload and go out in
  // this order.
  const std::string head = EncodeWirroHead(verb, version, static_cast<uint32_t>(payload.size()));
  int fd = -1;
  if (errs::error err = local::Connect(platform::SocketName(platform::kWirroRequestSocket), "", Limits().requestIo, &fd)) {
    qlog::Errorf("Could not connect to Wirro, err: %s", err);
    return err;
  }
  if (errs::error err = local::WriteAll(fd, head)) {
    ::close(fd);
    qlog::Errorf("Could not write header to Wirro, err: %s", err);
    return err;
  }
  if (errs::error err = local::WriteAll(fd, payload)) {
    ::close(fd);
    qlog::Errorf("Could not write to Wirro, err: %s", err);
    return err;
  }
  std::string reply;
  // A peer that closes without answering gives an empty reply and no error; the length check on
  // the head then rejects it.
  errs::error rerr = local::ReadOnce(fd, kReplyMax, &reply);
  ::close(fd);
  if (rerr) {
    qlog::Errorf("Could not read from Wirro, err: %s", rerr);
    return rerr;
  }
  ReplyHead h;
  if (!DecodeReplyHead(reply, &h)) {
    qlog::Error("Incorrect response from Wirro, reply-size: ", reply.size());
    return errs::New("Invalid reply length from Wirro");
  }
  qlog::Infof("Wirro response received : %s", reply);
  // The server's number goes to the log only; the caller gets a general error.
  if (h.Err != 0) {
    qlog::Errorf("Wirro request failed for msgVerb %d, err: %d", verb, h.Err);
    return errs::New("Wirro request failed for msg");
  }
  return nullptr;
}

errs::error RemovePairFromWirro(const std::string& primary, const std::string& secondary, bool force) {
  // The path sent is that of the secondary. It is looked up first, so a failure here leaves the
  // server uncontacted.
  auto [mount, merr] = vfs::GetMountPathFromVolumeName(secondary);
  if (merr) {
    qlog::Errorf("Could not get mount path of volume %s, error = %s", secondary, merr);
    return merr;
  }
  const std::string payload = EncodeRemoveTierEvent(force, primary, secondary, mount);
  if (errs::error err = SendEventToWirro(kWirroRemoveTier, 1, payload)) {
    qlog::Errorf("Could not send remove tier event to Wirro, err: %s", err);
    return err;
  }
  qlog::Debug("Successfully sent remove tier event to Wirro");
  return nullptr;
}

// The outcome separates transport from verdict: {err, false} means the exchange broke, {nullptr,
// false} that the reply was too short or carried a non-zero Err, and {nullptr, true} that the
// request succeeded.
CifsOutcome SendCifsRequest(uint32_t cmd, const std::string& primary, const std::string& secondary,
                            const std::string& mountPath) {
  const std::string header = EncodeCifsHeader();
  // Commands other than kCifsPair send an empty mount path, which the encoder fills with zeros.
  const std::string msgbuf = EncodeCifsMsgbuf(cmd, primary, secondary, cmd == kCifsPair ? mountPath : "");
  const std::string client = platform::SocketName(platform::kCifsClientPath);
  std::lock_guard turn(g_cifs_mu);
  // Closing a socket leaves its bound path behind, and the next bind to that path would fail. So
  // each way out after the connect attempt calls this, still under the lock.
  auto remove_client = [&] { ::unlink(client.c_str()); };
  int fd = -1;
  if (errs::error err = local::Connect(platform::SocketName(platform::kCifsRequestSocket), client,
                                       Limits().requestIo, &fd)) {
    qlog::Errorf("Could not connect to CIFS : %s\n", err);
    // Exchanges of this process take turns, so a path that made the bind
    // fail is a stale one of an earlier process: removing it lets the next
    // exchange bind.
    remove_client();
    return {err, false};
  }
  errs::error err = local::WriteAll(fd, header);
  if (!err) err = local::WriteAll(fd, msgbuf);
  if (err) {
    ::close(fd);
    qlog::Errorf("Could not write to CIFS : %s\n", err);
    remove_client();
    return {err, false};
  }
  std::string reply;
  err = local::ReadOnce(fd, kReplyMax, &reply);
  ::close(fd);
  if (err) {
    qlog::Errorf("Could not read from CIFS : %s\n", err);
    remove_client();
    return {err, false};
  }
  ReplyHead h;
  remove_client();
  if (!DecodeReplyHead(reply, &h)) {
    qlog::Error("Incorrect response from CIFS, reply-size: ", reply.size());
    return {nullptr, false};
  }
  if (h.Err != 0) {
    qlog::Errorf("CIFS request failed, err: %d", h.Err);
    return {nullptr, false};
  }
  return {nullptr, true};
}

}  // namespace agent
