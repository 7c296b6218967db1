/*
 * Sends the four kinds of reply to the kernel module as pool tasks. Each Execute builds its record
 * with the encoders, opens the device through DeviceFile, writes the record with one writev and
 * sends an output that carries any failure. The three fixed-size replies share WriteRecord, while
 * the chunk write checks the chunk's length itself and adds its bytes as a second part. QueueAfter
 * submits a task to a pool after a delay.
 */
#include "recalld/device/replies.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/pool/forward.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "recalld/device/records.h"

namespace recalld {
namespace {

using objstore::ErrorT;

// A descriptor opened write-only on the device for one record.
class DeviceFile {
 public:
  // err_ means something only when the open failed, so ok() has to be asked before OpenError().
  explicit DeviceFile(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), err_(errno) {}
  ~DeviceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  errs::error OpenError() const { return platform::Errno(err_); }

  // One write call of the whole record; a short write is an error.
  errs::error Write(std::span<const iovec> parts) {
    size_t want = 0;
    for (const iovec& v : parts) want += v.iov_len;
    ssize_t n;
    // A call interrupted after writing some bytes returns their count, not EINTR, so repeating it
    // here cannot send part of a record twice.
    do {
      n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::Errno(errno);
    // A short count is reported, not continued: 1,000 of 1,068 bytes gives an error, and the
    // remaining 68 are not sent in another call.
    if (static_cast<size_t>(n) != want) {
      return errs::New(gofmt::Sprintf("short write: %d of %d bytes", n, want));
    }
    return nullptr;
  }

 private:
  // Must stay declared before err_: members are initialized in declaration order, and err_ has to
  // take errno after the open.
  int fd_;
  int err_;
};

// iovec has no const form, but writev only reads the bytes. The result borrows `p`, which must
// outlive the write.
iovec Part(const void* p, size_t n) { return iovec{const_cast<void*>(p), n}; }

// Writes one fixed-size record on an open of its own; `what` names it in the
// texts ("Error writing <what> to file, err: ...", "Wrote <what>, length: ...").
errs::error WriteRecord(const std::string& device, std::span<const uint8_t> rec, std::string_view what) {
  // Closed when this function returns, hence before the caller sends its reply.
  DeviceFile dev(device);
  if (!dev.ok()) return errs::New(gofmt::Sprintf("Error opening device file: %s, err: %s", device, dev.OpenError()));
  const iovec parts[] = {Part(rec.data(), rec.size())};
  if (errs::error err = dev.Write(parts)) {
    return errs::New(gofmt::Sprintf("Error writing %s to file, err: %s", what, err));
  }
  qlog::Debugf("Wrote %s, length: %d\n", what, rec.size());
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- FunID 1

std::string WriteChunkTaskT::LogForm() const {
  return gofmt::Sprintf("WriteChunkTaskT{file %s, chunk %s, index %d}", arg.fileID, arg.chunkID, arg.chunkOffsetInd);
}

void WriteChunkTaskT::Execute() {
  constexpr const char* kName = "WriteChunkTaskT::Execute";
  qlog::Debugf("%s: start, fileID: %s, chunkID: %s, offset: %d\n", kName, arg.fileID, arg.chunkID, arg.chunkOffsetInd);
  // The identities are filled in before anything can fail, so a failure reply also says which
  // chunk it is about.
  objstore::WriteChunkOutputT out;
  out.FileID = arg.fileID;
  out.ReqID = arg.reqID;
  out.ChunkOffsetInd = arg.chunkOffsetInd;
  out.ChunkID = arg.chunkID;
  const uint64_t length = objstore::ExpectedChunkLength(arg.chunkOffsetInd, arg.chunkSize, arg.fileSize);
  {
    // This block closes the device before the reply goes out, so whoever receives the reply never
    // finds this descriptor still open.
    DeviceFile dev(device_);
    // A lambda called on the spot: its returns leave only the lambda, so every refusal still
    // reaches the reply and the release of the buffer below.
    [&] {
      if (!dev.ok()) {
        out.Err = ErrorT(objstore::kErrContactingDevice,
                         gofmt::Sprintf("Error opening device file: %s, err: %s", device_, dev.OpenError()));
        return;
      }
      // Checked before the sizes are compared, since an empty chunk would otherwise match a length
      // of 0 and a bare header would be written.
      if (length == 0) {
        out.Err = ErrorT(objstore::kErrShort, gofmt::Sprintf("write chunk task: no chunk %d in a file of %d bytes",
                                                             arg.chunkOffsetInd, arg.fileSize));
        return;
      }
      // The index becomes a byte offset: index 3 with chunks of 1,000 bytes starts at byte 3,000.
      const auto hdr = EncodeChunkRecord(kFunChunkWrite, arg.fileID, arg.chunkOffsetInd * arg.chunkSize, length);
      // A view, not a copy, so Data must stay open until the write is done.
      const std::string_view data = arg.Data.Remaining();
      // The record is exactly its header and the chunk's length: a chunk that
      // is short or long is never handed to the kernel module.
      if (data.size() < length) {
        out.Err = ErrorT(objstore::kErrShort, gofmt::Sprintf("write chunk task Chunk data size is smaller: %d than "
                                                             "expected: %d",
                                                             data.size(), length));
        return;
      }
      if (data.size() > length) {
        out.Err = ErrorT(objstore::kErrShort, gofmt::Sprintf("write chunk task Chunk data size is larger: %d than "
                                                             "expected: %d",
                                                             data.size(), length));
        return;
      }
      // Gathering header and data in one writev keeps them one record without copying the chunk
      // behind the header.
      const iovec parts[] = {Part(hdr.data(), hdr.size()), Part(data.data(), data.size())};
      if (errs::error err = dev.Write(parts)) {
        out.Err = ErrorT(objstore::kErrChunkWrite,
                         gofmt::Sprintf("Error writing write chunk request response to file, err: %s", err));
        return;
      }
      qlog::Debugf("Write chunk data response successful, length: %d\n", hdr.size() + data.size());
    }();
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kName, out.Err);
  // Moves `out` away, so the log line that uses it has to come first.
  repChan.Send(std::move(out));
  // Data goes before the buffer, which may hold the bytes it reads from. Both come after the
  // reply, so its receiver cannot count on the buffer being back in the pool.
  arg.Data.Close();
  arg.ChksumBuf.Release();
}

// ---------------------------------------------------------------- FunID 2

std::string ReadResponseTaskT::LogForm() const {
  return gofmt::Sprintf("ReadResponseTaskT{file %s, request %s}", arg.fileID, arg.reqID);
}

void ReadResponseTaskT::Execute() {
  constexpr const char* kName = "ReadResponseTaskT::Execute";
  qlog::Debugf("%s: start, fileID: %s, reqID: %s, read-offset: %d, read-size: %d, Errorcode: %d\n", kName, arg.fileID,
               arg.reqID, arg.readOffset, arg.readSize, arg.errorCode);
  ReadResponseOutputT out{arg.fileID, arg.reqID, nullptr};
  // Only the two identities and the status are sent; the read offset and size serve the log line
  // above.
  out.Err = WriteRecord(device_, EncodeReadResponse(arg.fileID, arg.reqID, arg.errorCode), "file read response header");
  qlog::Debugf("%s: Sending reply through channel, fileID: %s, reqID: %s, err: %s\n", kName, arg.fileID, arg.reqID,
               out.Err);
  repChan.Send(std::move(out));
}

// ---------------------------------------------------------------- FunID 3

std::string FileDownloadProcessedTaskT::LogForm() const {
  return gofmt::Sprintf("FileDownloadProcessedTaskT{file %s, status %d}", arg.fileID, arg.err.ErrCode);
}

void FileDownloadProcessedTaskT::Execute() {
  constexpr const char* kName = "FileDownloadProcessedTaskT::Execute";
  qlog::Debugf("%s: start, fileID: %s, reqID: %s, errorcode: %d, err: %s\n", kName, arg.fileID, arg.reqID,
               arg.err.ErrCode, arg.err.ErrStr);
  FileDownloadProcessedOutputT out{arg.fileID, arg.reqID, nullptr};
  // The request identity is not part of this record; it goes back to the caller in the output
  // alone.
  out.Err = WriteRecord(device_, EncodeFileDownloadResponse(arg.fileID, arg.err.ErrCode, arg.modTime, arg.modId),
                        "file download response");
  qlog::Debugf("%s: Sending reply through channel, fileID: %s, err: %s\n", kName, arg.fileID, out.Err);
  repChan.Send(std::move(out));
}

// ---------------------------------------------------------------- FunID 4

std::string ChunkAlreadyDownloadedResponseTaskT::LogForm() const {
  return gofmt::Sprintf("ChunkAlreadyDownloadedResponseTaskT{file %s, index %d}", arg.fileID, arg.chunkOffsetInd);
}

void ChunkAlreadyDownloadedResponseTaskT::Execute() {
  constexpr const char* kName = "ChunkAlreadyDownloadedResponseTaskT::Execute";
  qlog::Debugf("%s: start, fileID: %s, reqID: %s, chunkOffsetIndex: %d, chunkSize: %d", kName, arg.fileID, arg.reqID,
               arg.chunkOffsetInd, arg.chunkSize);
  ChunkAlreadyDownloadedResponseOutputT out{arg.fileID, arg.reqID, nullptr};
  // This task holds no data, so the length comes from the sizes alone, and the record just names
  // the range of the chunk.
  const uint64_t length = objstore::ExpectedChunkLength(arg.chunkOffsetInd, arg.chunkSize, arg.fileSize);
  out.Err = WriteRecord(
      device_, EncodeChunkRecord(kFunChunkAlreadyDownloaded, arg.fileID, arg.chunkOffsetInd * arg.chunkSize, length),
      "chunk already downloaded response header");
  qlog::Debugf("%s: Sending Chunk Already Donwnloaded response through channel, fileID: %s, reqID: %s, err: %s\n",
               kName, arg.fileID, arg.reqID, out.Err);
  repChan.Send(std::move(out));
}

void QueueAfter(conc::TimerQueue& timers, std::chrono::milliseconds delay, pool::WorkerPool* p, task::TaskPtr t) {
  // The lambda is mutable so that it can move the task on, which makes it good for one call. It
  // keeps the plain pointer `p`, so the pool must outlive the pending timer.
  timers.After(delay, [p, t = std::move(t)]() mutable { pool::Submit(p, std::move(t)); });
}

}  // namespace recalld
