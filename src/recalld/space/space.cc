/*
 * Asks the object server over HTTPS which volume holds a file, then judges whether that volume has
 * room for it. The two steps share no state: the task sends its result through a one-shot channel,
 * and the volume name in that result is the input of the check. A failed lookup leaves the name
 * empty, which the check takes as no objection.
 */
#include "recalld/space/space.h"

#include <sys/statfs.h>

#include <cerrno>

#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "storage/metasvc/filepath.h"

namespace recalld {
namespace {

constexpr const char* kName = "GetFileNameTaskT::Execute";
// A reply over 1 MiB (1,048,576 bytes) ends the lookup at once, since BodyTooLarge is not retried.
constexpr size_t kReplyCap = 1 << 20;

}  // namespace

std::string GetFileNameTaskT::LogForm() const { return gofmt::Sprintf("GetFileNameTaskT{file %s}", arg.FileID); }

void GetFileNameTaskT::Execute() {
  qlog::Debugf("%s: start get file name for file id %v\n", kName, arg.FileID);
  GetFileNameOutputT out;
  const std::string file = arg.FileID.String();
  const qlog::LogFields lf{qlog::kRecallAgent, qlog::kOpQuarnDownload, nullptr};
  // Only logs and records the error; it neither replies nor leaves the loop, so each caller in the
  // loop breaks afterwards to reach the one Send at the end.
  auto fail = [&](int32_t code, std::string text) {
    lf.Errorf("%s: %s\n", kName, text);
    out.Err = objstore::ErrorT(code, std::move(text));
  };
  const std::string body = metasvc::EncodeFilePathReq({file, true});
  const std::string host = env_->object_server();
  if (!arg.Client || host.empty()) {
    fail(objstore::kErrLocal, gofmt::Sprintf("Error preparing new get file name request for fileID: %s, err: %s\n",
                                             file, !arg.Client ? "no HTTPS client" : "no object-server address"));
  } else {
    const std::string url = "https://" + host + std::string(metasvc::kGetFilePathPath);
    std::string reply;
    https::Response resp;
    for (int attempt = 1;; ++attempt) {
      https::BodySink sink = https::BodySink::String(&reply, kReplyCap);
      errs::error err = arg.Client->Do(https::Request::JSON(url, body, arg.AuthToken), sink, &resp);
      // The status counts only when Do succeeded: resp is shared by all attempts and may still
      // hold an earlier one's status.
      const bool busy = !err && (resp.status == 503 || resp.status == 504);
      if (err || busy) {
        const auto* te = err.As<https::TransportError>();
        const bool retriable = busy || te == nullptr || !te->BodyTooLarge();
        // The pause is counted in before it is taken: with 60 ms left and a 100 ms pause, the
        // lookup gives up now. With maxAttempts 20, attempt 19 may still be followed by another,
        // attempt 20 may not.
        if (retriable && attempt < limits_.maxAttempts &&
            std::chrono::steady_clock::now() + limits_.retryPause < limits_.deadline) {
          if (busy) {
            qlog::Debugf("%s: Will retry sending request to Quarn, received 504 (Gateway Timeout) error. \n", kName);
          } else {
            qlog::Debugf("%s: Will retry sending request to Quarn, received err: %s\n", kName, err);
          }
          env_->pause(limits_.retryPause);
          continue;
        }
        if (busy) {
          fail(objstore::kErrContactingVorn,
               gofmt::Sprintf("Error occurred processing query chunks request, get chunk request failed for fileID: "
                              "%s, err: %d\n",
                              file, resp.status));
        } else {
          fail(objstore::kErrContactingVorn,
               gofmt::Sprintf("Error sending get file name request for fileID: %s, err: %s\n", file, err));
        }
        break;
      }
      if (resp.status != 200) {
        fail(objstore::kErrContactingVorn,
             gofmt::Sprintf("Error occurred processing query chunks request, get chunk request failed for fileID: %s, "
                            "err: %d\n",
                            file, resp.status));
        break;
      }
      metasvc::FilePathResp fp;
      if (errs::error derr = metasvc::DecodeFilePathResp(reply, fp)) {
        fail(objstore::kErrContactingVorn,
             gofmt::Sprintf("Error occurred processing get file name request, get chunk request failed for fileID: %s, "
                            "err: %d\n",
                            file, resp.status));
        break;
      }
      out.Volume = fp.Volume;
      qlog::Errorf("The volume is %v", fp);
      break;
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kName, out.Err);
  // Every path ends here, so the receiver gets a reply on failure too. The log line comes first
  // because the move empties out.
  repChan.Send(std::move(out));
}

bool NoSpace(const objstore::UUID& fileID, uint64_t fileSize, const std::string& volume, const Runtime& rt) {
  qlog::Debugf("Volume is %s", volume);
  if (volume.empty()) return false;
  std::string mount;
  // Without a mountPath hook the path stays empty as well, so a named volume is then refused.
  if (rt.mountPath) mount = rt.mountPath(volume).first;
  struct statfs fs {};
  // A volume missing from the mount table leaves the path empty, which statfs refuses.
  if (::statfs(mount.c_str(), &fs) != 0) {
    qlog::Errorf("Statfs for volume %s failed, error = %v", volume, platform::Errno(errno));
    return true;
  }
  // 128 bits keep the product from wrapping: 2^52 blocks of 4096 bytes make 2^64, which would be 0
  // in 64 bits.
  const unsigned __int128 avail = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  // An exact fit is refused: 1000 free blocks of 4096 bytes take a file of 4,095,999 bytes but not
  // one of 4,096,000.
  if (avail <= fileSize) {
    qlog::Errorf("Insufficient space in primary volume to move file %v, will not migrate. Skipping.", fileID);
    return true;
  }
  return false;
}

}  // namespace recalld
