// The chunk step: one chunk of a file to the Quarn server, its result on the
// file's channel. Also the pauses of the migration step.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "engine/core/state.h"
#include "engine/core/status.h"
#include "engine/core/upload_pool.h"
#include "engine/migrate/migrate.h"
#include "engine/migrate/rest.h"
#include "foundation/acfg/acfg.h"
#include "foundation/conc/scope_guard.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"

namespace engine {

using migrate_detail::Clip;
using migrate_detail::IsBusy;
using migrate_detail::IsRefusal;
using migrate_detail::IsStrictSuccess;
using migrate_detail::Post;
using migrate_detail::Reply;

// One instance serves the whole process, built on the first call. The reference is handed out, so
// a change to a pause, a limit or the sleeper takes effect on the next read; no lock guards it
// here.
MigratePauses& Pauses() {
  static MigratePauses p;
  return p;
}

// Waits for `d` and tells whether the caller may go on: true after a full wait, false once
// shutdown has begun. Upload treats false as the end of its retries. A sleeper, when set, replaces
// the whole wait, shutdown check included, and its answer is passed on as it is.
bool PauseFor(std::chrono::milliseconds d) {
  const MigratePauses& p = Pauses();
  if (p.sleeper) return p.sleeper(d);
  ShutdownChan& sd = ShutdownChannel();
  if (sd.IsClosed()) return false;
  // The shutdown channel never carries a value: only its close ends the wait early.
  return sd.ReceiveFor(d).status == conc::WaitStatus::kTimeout;
}

// Puts the results in file order, since chunks uploaded side by side finish in any order. The sort
// is not stable: entries with equal offsets may change places.
void SortChunkArray(std::vector<ChunkInfo>& chunks) {
  std::sort(chunks.begin(), chunks.end(), [](const ChunkInfo& a, const ChunkInfo& b) { return a.Offset < b.Offset; });
}

// Both bounds are allowed values: 1 and kMaxChunkSizeKiB pass, while 0, a negative number or one
// KiB above the maximum gives an error.
errs::error CheckChunkSizeFlag() {
  const int64_t kib = Flags().chunksize;
  if (kib < 1 || kib > kMaxChunkSizeKiB) {
    return errs::New(gofmt::Sprintf("chunksize %d KiB is outside 1..%d KiB: recall could not read larger chunks back",
                                    kib, kMaxChunkSizeKiB));
  }
  return {};
}

namespace {

// The "Vorn-Arg" of a chunk upload.
struct job {
  uint64_t Runid = 0;
  uint32_t Tierid = 0;
  std::string CheckSum;
};
// The unnamed pointer carries no data; its type picks the overload for the record. The quoted
// names are the JSON keys, so members can be renamed freely but a changed string changes what is
// sent.
constexpr auto GoJsonFields(const job*) {
  return gojson::Record<job>("main.job", gojson::Field("runid", &job::Runid), gojson::Field("tierid", &job::Tierid),
                             gojson::Field("checksum", &job::CheckSum));
}

// The part of the server's answer that is used: the identity under which the chunk was stored.
struct chunkinfo {
  std::string ChunkId;
};
constexpr auto GoJsonFields(const chunkinfo*) {
  return gojson::Record<chunkinfo>("main.chunkinfo", gojson::Field("chunkid", &chunkinfo::ChunkId));
}

// 65536 bytes. A 2xx answer longer than this makes Post report bodyFailed, and the chunk then ends
// as kChunkRefused.
constexpr size_t kUploadReplyCap = 64u << 10;
// Attempts on the first host of the address table before the second is tried.
constexpr int kFirstHostAttempts = 5;
// Transport errors are given up when the attempt count passes this.
constexpr int kUploadTransportLimit = 10;

// One chunk's upload; the result without the channel and buffer bookkeeping.
ChunkInfo Upload(const ChunkRequest& req) {
  ChunkInfo res;
  const int64_t length = req.Chunksize;
  // Chunksize, not the buffer's size, says how many bytes count, as a buffer may be larger than
  // its chunk. It must be checked before the digest and the body view below, which would otherwise
  // reach past the buffer.
  if (!req.BufferPtr || length <= 0 || static_cast<size_t>(length) > req.BufferPtr->size()) {
    qlog::Errorf("Error forming HTTP Request , err = %v", "chunk length does not fit its buffer");
    res.ChunkUploadStatus = kChunkNotSent;
    return res;
  }
  // Post reports a missing client as a plain error, which the loop below would take for a
  // transport failure and retry with pauses. Testing here ends the chunk at once.
  if (!AgentHTTPClient()) {
    qlog::Errorf("Error forming HTTP Request , err = %v", "no HTTPS client");
    res.ChunkUploadStatus = kChunkNotSent;
    return res;
  }
  const char* data = req.BufferPtr->data();
  // Built once before the loop: the bytes stay the same over all attempts, so the digest need not
  // be computed again for a resend.
  std::string arg;
  if (errs::error err = gojson::Marshal(job{req.RunId, req.TierId, MD5Base64(data, static_cast<size_t>(length))},
                                        arg)) {
    qlog::Errorf("Error marshalling json upload data for file %s, err = %v", req.File, err);
    res.ChunkUploadStatus = kChunkArgNotEncoded;
    return res;
  }
  const std::string_view body(data, static_cast<size_t>(length));
  int busy = 0;
  for (int n = 0;;) {
    // Fetched again for every attempt, so a retry uses the addresses the table gives at that
    // moment.
    const std::array<std::string, 2> table = acfg::ServerAddressTable();
    // With a second address present, n = 0 to 4 goes to the first host and n = 5 onwards to the
    // second. With none, the first is used throughout.
    const std::string& host = (!table[1].empty() && n >= kFirstHostAttempts) ? table[1] : table[0];
    Reply r = Post(host, "/api/v1/objects/upload_chunk", body, "binary/octet-stream", arg, kUploadReplyCap);
    // Must come before the general error branch, which would send the chunk again although the
    // server has already answered with an oversized body.
    if (r.err && r.bodyFailed) {
      qlog::Errorf("Failed to read http response for file %s , error = %s", req.File, r.err);
      res.ChunkUploadStatus = kChunkRefused;
      return res;
    }
    if (r.err) {
      // The limit is tested first, so no pause is spent once it is passed. From n = 0, failures at
      // n = 0 to 10 are followed by a pause and another attempt; the one at n = 11 gives up.
      if (n > kUploadTransportLimit || !PauseFor(Pauses().chunkTransport)) {
        qlog::Errorf(
            "Failed to send upload chunk request to Quarn for %d bytes from file %s starting at  offset %d, error = %v",
            length, req.File, req.Offset, r.err);
        res.ChunkUploadStatus = kChunkNotSent;
        return res;
      }
      ++n;
      continue;
    }
    if (IsBusy(r.status)) {
      // The server is busy: wait and try the first host again. Bounded, and
      // ended by a stop of the run or the agent's shutdown.
      if (++busy > Pauses().chunkBusyLimit || IsJobStopped(req.RunId) || !PauseFor(Pauses().chunkBusy)) {
        qlog::Errorf(
            "Quarn responded with error while uploading chunk starting at offset %d for file %s, statusCode: %d, "
            "err: %s",
            req.Offset, req.File, r.status, Clip(r.body));
        res.ChunkUploadStatus = kChunkServerFailed;
        return res;
      }
      // Going back to 1 rather than 0 leaves four attempts (n = 1 to 4) on the first host. `busy`
      // is not reset with it, so the busy limit holds for the whole chunk and the loop must end.
      n = 1;
      continue;
    }
    // Redirects count as failures too. For example 400 and 429 give kChunkRefused, while 302 and
    // 500 give kChunkServerFailed.
    if (!IsStrictSuccess(r.status)) {
      qlog::Errorf(
          "Quarn responded with error while uploading chunk starting at offset %d for file %s, statusCode: %d, err: %s",
          req.Offset, req.File, r.status, Clip(r.body));
      res.ChunkUploadStatus = IsRefusal(r.status) ? kChunkRefused : kChunkServerFailed;
      return res;
    }
    chunkinfo ci;
    if (errs::error err = gojson::Unmarshal(r.body, ci)) {
      qlog::Errorf("Failed to Unmarshal response %s with error %v", Clip(r.body), err);
      res.ChunkUploadStatus = kChunkBadReply;
      return res;
    }
    // An answer can be valid JSON and still lack the identity. Without it the stored chunk could
    // not be named later, so a 2xx status alone is not success.
    if (ci.ChunkId.empty()) {
      qlog::Errorf("Failed to Unmarshal response %s with error %v", Clip(r.body), "no chunk identity");
      res.ChunkUploadStatus = kChunkBadReply;
      return res;
    }
    res.ChunkNo = std::move(ci.ChunkId);
    res.Offset = req.Offset;
    res.ChunkUploadStatus = kChunkUploaded;
    return res;
  }
}

}  // namespace

// Reads exactly `len` bytes or fails. pread takes its own offset and leaves the descriptor's
// position alone, so workers can share one `fd`. A short read continues at offset + got; end of
// file before `len` is an error, not a shorter chunk.
errs::error ReadChunkFull(int fd, const std::string& path, char* buf, int64_t offset, int64_t len) {
  int64_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, static_cast<size_t>(len - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::New(std::strerror(errno));
    }
    if (n == 0) {
      return errs::New(gofmt::Sprintf("short read of %s: %d of %d bytes at offset %d, the file shrank", path, got, len,
                                      offset));
    }
    got += n;
  }
  return {};
}

// Encodes the raw digest, not its hex form: 16 bytes become 24 characters including padding.
// EVP_EncodeBlock also writes a closing NUL, which `out` has room for and the returned length
// leaves out.
std::string MD5Base64(const char* data, size_t n) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data, n, md.data(), &len, EVP_md5(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> out{};
  const int m = EVP_EncodeBlock(out.data(), md.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(m));
}

void UploadChunk(ChunkRequest& req) {
  // The file waits for one result and one Done per chunk: both come on every
  // way out, a fault inside the upload (memory exhausted) included.
  conc::ScopeGuard done([&req] {
    if (req.BufferPtr) PutUploadBuffer(std::move(req.BufferPtr));
    if (req.Wg) req.Wg->Done();
  });
  ChunkInfo res;
  try {
    // The chunk is read here, so the chunk workers read a file side by side.
    if (req.ReadChunk) {
      if (!req.BufferPtr || req.F < 0 || req.Chunksize <= 0) {
        qlog::Errorf("Chunk at offset %d of file %s has no file or buffer to read into", req.Offset, req.File);
        res.ChunkUploadStatus = kChunkUnread;
      } else {
        // The buffer grows when needed but is not shrunk, so it may keep a larger size from
        // before.
        if (req.BufferPtr->size() < static_cast<size_t>(req.Chunksize)) {
          req.BufferPtr->resize(static_cast<size_t>(req.Chunksize));
        }
        if (errs::error err = ReadChunkFull(req.F, req.File, req.BufferPtr->data(), req.Offset, req.Chunksize)) {
          qlog::Errorf("Failed to read file %s: %v", req.File, err);
          res.ChunkUploadStatus = kChunkUnread;
        }
      }
    }
    // A failed read must not reach Upload, which would send whatever the buffer holds as if it
    // were the file's bytes.
    if (res.ChunkUploadStatus != kChunkUnread) res = Upload(req);
  } catch (const std::exception& e) {
    qlog::Errorf("Upload of the chunk at offset %d of file %s ended with a fault: %s", req.Offset, req.File, e.what());
    res = ChunkInfo{"", 0, kChunkNotSent};
  } catch (...) {
    qlog::Errorf("Upload of the chunk at offset %d of file %s ended with an unknown fault", req.Offset, req.File);
    res = ChunkInfo{"", 0, kChunkNotSent};
  }
  // Sent before the guard calls Done, so whoever waits on Wg finds the result already on the
  // channel.
  if (req.Chunks) req.Chunks->Send(std::move(res));
  // Taken before the buffer is moved away. It is the size of the buffer, which can exceed that of
  // the chunk.
  size_t len = req.BufferPtr ? req.BufferPtr->size() : 0;
  PutUploadBuffer(std::move(req.BufferPtr));
  qlog::LogFields{qlog::kUplAgent, qlog::kOpJobRun, {}}.Debugf("Put data of size %d", len);
}

}  // namespace engine
