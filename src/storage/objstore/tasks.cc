/*
 * Runs the object store's HTTPS requests as tasks: downloading a chunk, fetching a file's chunk
 * list, deleting a file's metadata and deleting chunks. Each Execute builds a request, passes it
 * to SendToHost, which applies the retry rule, turns the outcome into an ErrorT and sends one
 * output through its reply slot. Downloads and chunk deletes go through the address table host by
 * host, while the other two ask the single object server. ProcessGetFileChunkListFromVorn queues a
 * chunk-list task, waits for its reply and feeds the decoded entries into a channel.
 */
#include "storage/objstore/tasks.h"

#include <openssl/evp.h>

#include <thread>
#include <utility>

#include "foundation/acfg/acfg.h"
#include "foundation/conc/scope_guard.h"
#include "foundation/gojson.h"
#include "foundation/qlog.h"

namespace objstore {

// JSON shapes of the wire records.
constexpr auto GoJsonFields(const FileChunkInfoT*) {
  // These field names are the wire format. Renaming a C++ member is harmless, but changing a
  // quoted name changes what is sent or recognised.
  return gojson::Record<FileChunkInfoT>("shared.FileChunkInfoT",
                                        gojson::Field("chunkid", &FileChunkInfoT::ChunkID),
                                        gojson::Field("offset", &FileChunkInfoT::OffsetNo));
}
constexpr auto GoJsonFields(const ChkSum*) {
  return gojson::Record<ChkSum>("shared.ChkSum", gojson::Field("checksum", &ChkSum::CheckSum));
}
constexpr auto GoJsonFields(const VornChunk*) {
  return gojson::Record<VornChunk>("shared.VornChunk", gojson::Field("chunkid", &VornChunk::Chunkid));
}
constexpr auto GoJsonFields(const VornDeleteChunk*) {
  return gojson::Record<VornDeleteChunk>("shared.VornDeleteChunk",
                                         gojson::Field("runid", &VornDeleteChunk::RunID),
                                         gojson::Field("chunkids", &VornDeleteChunk::ChunkIDs));
}
constexpr auto GoJsonFields(const VornDeleteFileReqT*) {
  using R = VornDeleteFileReqT;
  return gojson::Record<R>("shared.VornDeleteFileReqT", gojson::Field("fileid", &R::FileID),
                           gojson::Field("runid", &R::RunID), gojson::Field("undotx", &R::UndoTx),
                           gojson::Field("adminrecall", &R::AdminRecall));
}

// Gives 64 lower-case hex digits, or an empty string when the digest call fails. Callers must test
// for empty, as no real digest has that form.
std::string Sha256Hex(std::span<const std::byte> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '\0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return Sha256Hex(std::as_bytes(std::span(data.data(), data.size()))); }

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDownloadName = "DownloadChunkTaskT::Execute";
constexpr std::string_view kChunkListName = "GetFileChunkListTaskT::Execute";
constexpr std::string_view kDeleteFileName = "DeleteFileMetaDataTaskT::Execute";
constexpr std::string_view kDeleteChunksName = "NewDeleteChunksTaskT::Execute";
constexpr std::string_view kProcessName = "ProcessGetFileChunkListFromVorn";

constexpr std::string_view kDownloadPath = "/api/v1/objects/download_chunk";
constexpr std::string_view kChunkInfoPath = "/api/v1/objects/get_chunkinfo";
constexpr std::string_view kDeletePath = "/api/v1/objects/delete";
constexpr std::string_view kDeleteChunkPath = "/api/v1/objects/delete_chunk_immediate";

constexpr int kTransportRetries = 3;  // a transport failure is retried while the counter is at most this
constexpr auto kTransportPause = 100ms;
constexpr int kCurlPartialFile = 18;  // the body ended before its announced length

// How one task applies the retry rule.
struct Policy {
  // Compared with the same counter as the transport limit, so transport retries also use up this
  // allowance.
  int busy_limit;                       // 503/504 retried while the counter is at most this
  std::chrono::milliseconds busy_pause;
  bool log_busy;                        // the "received 504" debug line
  bool log_give_up;                     // the "Giving up" error line
};
// The two policies with log_give_up off belong to tasks that log a transport failure themselves.
constexpr Policy kDownloadPolicy{6, 100ms, true, true};
constexpr Policy kChunkListPolicy{6, 100ms, true, false};
// The slowest policy: starting from 0, the counter allows 11 retries of one second each, so a busy
// server can hold the task for 11 seconds of pauses. The 100 ms policies with limit 6 pause for at
// most 0.7 seconds on busy answers.
constexpr Policy kDeleteFilePolicy{10, 1000ms, false, false};
constexpr Policy kDeleteChunksPolicy{6, 100ms, true, true};

// How the exchanges with one host ended.
struct HostResult {
  enum Kind {
    kAnswered,   // a status, in `status` (200, a failed one, or 503/504 beyond the limit)
    kTransport,  // transport failures beyond the retries
    kTooLarge,   // the body passed the sink's cap: cut there
    kPartial,    // the body ended early: the reply could not be read
  } kind;
  int status = 0;
  errs::error err;
};

// Sends `req` to one host by the retry rule; `counter` is the task's.
HostResult SendToHost(https::Client& client, const https::Request& req, https::BodySink& sink,
                      https::Response& resp, int& counter, const Policy& p, const Env& env,
                      std::string_view name) {
  // Each pass sends the request once, and only a transport failure or a 503 or 504 leads to
  // another pass. The counter belongs to the caller and carries over from host to host. If the
  // first host fails four transport retries, the counter is 4: the next host then gets no
  // transport retry, and a busy answer from it is retried only at 4, 5 and 6.
  for (;;) {
    // Drops what an earlier attempt wrote. Otherwise the bytes of a failed try would stand in
    // front of the next reply.
    sink.Reset();
    errs::error err = client.Do(req, sink, &resp);
    // Stays null for an error of another kind, which is then treated as a transport failure and
    // retried.
    const auto* te = err ? err.As<https::TransportError>() : nullptr;
    int status = resp.status;
    if (te != nullptr && te->BodyTooLarge()) {
      // The status line had arrived: a failed status is judged as such,
      // however long its body. Only a success's body is cut at the cap.
      status = te->http_status();
      // With a status of 0 or 200 the caller decides what a cut body means. Any other status falls
      // through to the check below, so a 503 with an overlong body is still retried.
      if (status == 0 || status == 200) return {HostResult::kTooLarge, 0, err};
    } else if (err) {
      // Returned at once, without a retry and without touching the counter.
      if (te != nullptr && te->curl_code() == kCurlPartialFile) return {HostResult::kPartial, 0, err};
      // Starting from 0, the counter passes at 0, 1, 2 and 3, so a dead host is tried five times
      // in all before the task gives up on it.
      if (counter <= kTransportRetries) {
        qlog::Debugf("%s: Will retry sending request to Quarn, received err: %s\n", name, err);
        env.pause(kTransportPause);
        ++counter;
        continue;
      }
      if (p.log_give_up) qlog::Errorf("%s: Failed sending request to Quarn, received err: %s. Giving up\n", name, err);
      return {HostResult::kTransport, 0, err};
    }
    // With a limit of 6 and a counter starting at 0 there are seven retries. The eighth 503 or 504
    // is returned as an ordinary answer, and the caller handles it as a failed status.
    if ((status == 503 || status == 504) && counter <= p.busy_limit) {
      if (p.log_busy) {
        qlog::Debugf("%s: Will retry sending request to Quarn, received 504 (Gateway Timeout) error. \n", name);
      }
      env.pause(p.busy_pause);
      ++counter;
      continue;
    }
    return {HostResult::kAnswered, status, nullptr};
  }
}

// Separates a refusal from an unavailable server: callers that use it turn 429 into kErrRefused
// and 500 into kErrContactingVorn.
bool Refused(int status) { return status == 400 || status == 429; }

// A view without a copy, valid only as long as the bytes stay in place.
std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// Guarantees a non-null environment with all three functions set, which is why the tasks call them
// unchecked. A complete one is shared as it is. A partial one is copied before the gaps are
// filled, so the caller's object stays unchanged and its other settings are kept.
std::shared_ptr<const Env> WithDefaults(std::shared_ptr<const Env> env) {
  if (!env) return DefaultEnv();
  if (env->address_table && env->object_server && env->pause) return env;
  auto full = std::make_shared<Env>(*env);
  // The reference stays valid because DefaultEnv holds the object in a static.
  const auto& d = *DefaultEnv();
  if (!full->address_table) full->address_table = d.address_table;
  if (!full->object_server) full->object_server = d.object_server;
  if (!full->pause) full->pause = d.pause;
  return full;
}

std::shared_ptr<const Env> DefaultEnv() {
  // Built once, on first use; C++ makes this initialisation thread-safe, so concurrent first
  // callers share one object.
  static const std::shared_ptr<const Env> env = [] {
    auto e = std::make_shared<Env>();
    e->address_table = acfg::ServerAddressTable;
    e->object_server = acfg::ObjectServerAddress;
    e->pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return e;
  }();
  return env;
}

// ---------------------------------------------------------------- download

DownloadChunkTaskT::DownloadChunkTaskT(DownloadChunkInputT arg, ReplySlot<DownloadChunkOutputT> rep,
                                       std::shared_ptr<const Env> env)
    : Arg(std::move(arg)), RepChan(std::move(rep)), env_(WithDefaults(std::move(env))) {}

std::string DownloadChunkTaskT::LogForm() const {
  // Names only the chunk and its offset; the token in Arg is left out of the log text.
  return gofmt::Sprintf("DownloadChunkTaskT{chunk %s, offset %d}", Arg.ChunkID, Arg.ChunkOffsetInd);
}

namespace {

// The download's work; returns the output to reply with.
DownloadChunkOutputT RunDownload(const DownloadChunkInputT& in, const Env& env) {
  DownloadChunkOutputT out;
  const std::string chunk = in.ChunkID.String();
  // Moves `out` away, so its result must be returned at once. ChunkID and ChunkOffsetInd are
  // filled only on success, so a failed output carries nothing but Err.
  auto fail = [&](int32_t code, std::string text) {
    out.Err = ErrorT(code, std::move(text));
    return std::move(out);
  };
  if (!in.Client || !in.ChunkPool) {
    return fail(kErrLocal, gofmt::Sprintf("Error preparing download request for chunkID: %s, err: %s\n", chunk,
                                          "no HTTPS client or chunk pool"));
  }
  // Built by hand without escaping, which works because the identity's text holds only hex digits
  // and hyphens.
  const std::string vornArg = "{\"chunkid\":\"" + chunk + "\"}";
  // With no host to ask the download fails: success would hand the caller
  // an empty chunk.
  ErrorT last(kErrContactingVorn, gofmt::Sprintf("Error sending download request for chunkID: %s, err: %s\n",
                                                 chunk, "no server address"));
  ChunkBuf buf;
  // One counter for all hosts, so the retries are a budget for the whole download and not for each
  // host.
  int counter = 0;
  https::Response resp;
  for (const std::string& host : env.address_table()) {
    // An empty entry ends the table; hosts after it are not asked.
    if (host.empty()) break;
    // Taken at the first host and reused for the later ones. With no host to ask, the pool is not
    // touched.
    if (!buf) buf = in.ChunkPool->Get();
    const std::string url = "https://" + host + std::string(kDownloadPath);
    https::Request req;
    req.url = url;
    req.content_type = "application/json";
    req.authorization = in.AuthToken;
    req.vorn_arg = vornArg;
    // Writes the body straight into the pooled buffer, whose size is also the cap on the body.
    https::BodySink sink = https::BodySink::Buffer(buf.space());
    HostResult r = SendToHost(*in.Client, req, sink, resp, counter, kDownloadPolicy, env, kDownloadName);
    if (r.kind == HostResult::kTransport) {
      last = ErrorT(kErrContactingVorn,
                    gofmt::Sprintf("Error sending download request for chunkID: %s, err: %s\n", chunk, r.err));
      continue;
    }
    // A body that ended early ends the whole download; the remaining hosts are not asked, unlike
    // after a transport failure or a failed status.
    if (r.kind == HostResult::kPartial) {
      qlog::Errorf("Error occurred processing checksum for chunkID: %s, err: %d\n", chunk, r.err);
      return fail(kErrLocal, gofmt::Sprintf("Error occurred processing checksum for chunkID: %s, err: %d\n", chunk,
                                            r.err));
    }
    if (r.kind == HostResult::kAnswered && r.status != 200) {
      // The server's message landed in the chunk buffer, as that is the sink. The size is not set
      // yet, so bytes() would be empty and the text is taken from space(). It is copied into the
      // error before the next host overwrites it.
      const std::string_view msg = AsText(buf.space().first(sink.size()));
      last = ErrorT(Refused(r.status) ? kErrRefused : kErrContactingVorn,
                    gofmt::Sprintf("Error occurred processing download request for chunkID: %s, err: %d, "
                                   "server-message: %s\n",
                                   chunk, r.status, msg));
      qlog::Errorf("%s: Failed to download chunk for chunkID: %s from Quarn, error= %d\n", kDownloadName, chunk,
                   r.status);
      continue;
    }
    // Status 200, or a body longer than the buffer, cut at what it holds.
    ChkSum sum;
    // The expected checksum comes as JSON beside the body, in the response's vorn_arg. If it
    // cannot be decoded the chunk cannot be verified, so the download fails.
    if (errs::error err = gojson::Unmarshal(resp.vorn_arg, sum)) {
      return fail(kErrRefused, gofmt::Sprintf("Error json decoding failed with err: %d\n", err));
    }
    // Must come before bytes() is used: until the size is set, the hash and the stream below would
    // cover zero bytes.
    buf.set_size(sink.size());
    const std::string calculated = Sha256Hex(buf.bytes());
    if (calculated.empty()) {
      return fail(kErrLocal, gofmt::Sprintf("Error occurred processing checksum for chunkID: %s, err: %s\n", chunk,
                                            "SHA-256 failed"));
    }
    // An exact text comparison against lower-case hex, so a digest sent in upper case would count
    // as a mismatch.
    if (calculated != sum.CheckSum) {
      qlog::Errorf("Checksum received from server for chunk %s is %s and calculated is %s\n", chunk, sum.CheckSum,
                   calculated);
      return fail(kErrRefused, gofmt::Sprintf("Error checksum mismatch for chunkID: %s, err: %s\n", chunk, ""));
    }
    out.ChunkOffsetInd = in.ChunkOffsetInd;
    out.ChunkID = in.ChunkID;
    out.Err = ErrorT();
    // The view is taken before the buffer moves into the output. It stays correct because moving a
    // ChunkBuf hands over the pointer and leaves the bytes where they are. Data can be read only
    // while ChksumBuf still holds the buffer; releasing it first would leave Data pointing at
    // memory the pool may lend out again.
    out.Data = ReadCloser::Over(buf.bytes());
    out.ChksumBuf = std::move(buf);
    qlog::Debugf("%s Data retrieved...\n", kDownloadName);
    return out;
  }
  // Reached when no host delivered the chunk. The error is that of the last host tried, and the
  // buffer goes back to the pool when `buf` leaves scope.
  out.Err = std::move(last);
  return out;
}

}  // namespace

void DownloadChunkTaskT::Execute() {
  qlog::Debugf("%s: start of download for chunk %s with offset %d\n", kDownloadName, Arg.ChunkID,
               Arg.ChunkOffsetInd);
  // The work is separate from the sending, so each early return in RunDownload still ends in
  // exactly one reply below.
  DownloadChunkOutputT out = RunDownload(Arg, *env_);
  if (out.Err.Success()) {
    qlog::Debugf("%s: Sending reply through channel, chunkID: %s, chunkInd: %d\n", kDownloadName, out.ChunkID,
                 out.ChunkOffsetInd);
  } else {
    qlog::Debugf("%s: Sending reply through channel, err: %v\n", kDownloadName, out.Err);
  }
  RepChan.Send(std::move(out));  // a reply nobody waits for is dropped, its buffer returned
}

// ---------------------------------------------------------------- chunk list

GetFileChunkListTaskT::GetFileChunkListTaskT(GetAsFileGuidInputT a, ReplySlot<GetFileChunkListOutputT> rep,
                                             std::shared_ptr<const Env> env)
    : arg(std::move(a)), repChan(std::move(rep)), env_(WithDefaults(std::move(env))) {}

std::string GetFileChunkListTaskT::LogForm() const {
  return gofmt::Sprintf("GetFileChunkListTaskT{file %s}", arg.FileID);
}

void GetFileChunkListTaskT::Execute() {
  GetFileChunkListOutputT out;
  const std::string file = arg.FileID.String();
  // Logs and records the error but does not leave Execute, so control must still reach the Send at
  // the end.
  auto fail = [&](int32_t code, std::string text) {
    qlog::Errorf("%s: %s\n", kChunkListName, text);
    out.Err = ErrorT(code, std::move(text));
  };
  const std::string host = env_->object_server();
  if (!arg.Client || host.empty()) {
    fail(kErrLocal, gofmt::Sprintf("Error preparing new get chunk request for fileID: %s, err: %s\n", file,
                                   !arg.Client ? "no HTTPS client" : "no object-server address"));
  } else {
    const std::string url = "https://" + host + std::string(kChunkInfoPath);
    const std::string body = "{\"fileid\":\"" + file + "\"}";
    std::string reply;
    // Limits how much of a reply is kept in memory. A list that exceeds the limit is treated as an
    // error, since a cut one would lack entries.
    https::BodySink sink = https::BodySink::String(&reply, env_->list_body_cap);
    https::Response resp;
    int counter = 0;
    HostResult r = SendToHost(*arg.Client, https::Request::JSON(url, body, arg.AuthToken), sink, resp, counter,
                              kChunkListPolicy, *env_, kChunkListName);
    switch (r.kind) {
      case HostResult::kTransport:
        fail(kErrContactingVorn,
             gofmt::Sprintf("Error sending query chunks request, get chunk request failed for fileID: %s, err: %s\n",
                            file, r.err));
        break;
      case HostResult::kTooLarge:
      case HostResult::kPartial:
        // The reply's body could not be read whole.
        fail(kErrLocal, r.err.Error());
        break;
      case HostResult::kAnswered:
        if (r.status == 200) {
          // Moves the body's text into the stream without decoding it;
          // ProcessGetFileChunkListFromVorn parses it later.
          out.Data = ReadCloser::Owning(std::move(reply));
        } else {
          // Every failed status gets the same code here, including 400 and 429, which the download
          // and delete tasks report as kErrRefused.
          fail(kErrContactingVorn, gofmt::Sprintf("Error occurred processing query chunks request, get chunk "
                                                  "request failed for fileID: %s, err: %d\n",
                                                  file, r.status));
        }
        break;
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kChunkListName, out.Err);
  repChan.Send(std::move(out));
}

// ---------------------------------------------------------------- metadata delete

DeleteFileMetaDataTaskT::DeleteFileMetaDataTaskT(DeleteFileMetaDataInputT a,
                                                 ReplySlot<DeleteFileMetaDataOutputT> rep,
                                                 std::shared_ptr<const Env> env)
    : arg(std::move(a)), repChan(std::move(rep)), env_(WithDefaults(std::move(env))) {}

std::string DeleteFileMetaDataTaskT::LogForm() const {
  return gofmt::Sprintf("DeleteFileMetaDataTaskT{file %s, run %d}", arg.FileID, arg.RunID);
}

void DeleteFileMetaDataTaskT::Execute() {
  DeleteFileMetaDataOutputT out;
  // Set before anything can fail, so an error reply also tells which file it is about.
  out.FileID = arg.FileID;
  const std::string file = arg.FileID.String();
  // The log flag is false only for a request that could not be prepared. That error shows up just
  // in the debug line before the reply.
  auto fail = [&](int32_t code, std::string text, bool log) {
    if (log) qlog::Errorf("%s: %s\n", kDeleteFileName, text);
    out.Err = ErrorT(code, std::move(text));
  };
  std::string body;
  errs::error perr = gojson::Marshal(VornDeleteFileReqT{file, arg.RunID, false, arg.AdminRecall}, body);
  const std::string host = env_->object_server();
  // Each check runs only while there is no error yet, so the first problem found is the one
  // reported.
  if (!perr && !arg.Client) perr = errs::New("no HTTPS client");
  if (!perr && host.empty()) perr = errs::New("no object-server address");
  if (perr) {
    fail(kErrLocal, gofmt::Sprintf("Error preparing delete file request for fileID: %s, err: %s\n", file, perr),
         false);
  } else {
    const std::string url = "https://" + host + std::string(kDeletePath);
    // The body is thrown away because the outcome rests on the status alone.
    https::BodySink sink = https::BodySink::Discard();
    https::Response resp;
    int counter = 0;
    HostResult r = SendToHost(*arg.Client, https::Request::JSON(url, body, arg.AuthToken), sink, resp, counter,
                              kDeleteFilePolicy, *env_, kDeleteFileName);
    if (r.kind != HostResult::kAnswered) {
      // Only the status counts here, so a reply that could not be read is
      // treated as no reply.
      fail(kErrContactingVorn,
           gofmt::Sprintf("Error sending delete file request for fileID: %s, err: %s\n", file, r.err), true);
    } else if (r.status != 200) {
      // For example, 400 gives kErrRefused and 500 gives kErrContactingVorn, so the caller can
      // tell a rejected request from a failing server.
      fail(Refused(r.status) ? kErrRefused : kErrContactingVorn,
           gofmt::Sprintf("Error occurred processing delete file request for fileID: %s, err: %d\n", file,
                          r.status),
           true);
    }
  }
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kDeleteFileName, out.Err);
  repChan.Send(std::move(out));
}

// ---------------------------------------------------------------- chunk delete

DeleteChunksTaskNowT::DeleteChunksTaskNowT(DeleteChunksInputT a, ReplySlot<DeleteChunksOutputT> rep,
                                           std::shared_ptr<const Env> env)
    : arg(std::move(a)), repChan(std::move(rep)), env_(WithDefaults(std::move(env))) {}

std::string DeleteChunksTaskNowT::LogForm() const {
  return gofmt::Sprintf("DeleteChunksTaskNowT{chunks %v, run %d}", arg.Chunks, arg.RunID);
}

void DeleteChunksTaskNowT::Execute() {
  DeleteChunksOutputT out;
  qlog::Debugf("%s: start delete for chunks %v\n", kDeleteChunksName, arg.Chunks);
  std::string body;
  errs::error perr = gojson::Marshal(VornDeleteChunk{arg.RunID, arg.Chunks}, body);
  if (!perr && !arg.Client) perr = errs::New("no HTTPS client");
  if (perr) {
    // A preparation failure carries kErrContactingVorn here, where the other tasks use kErrLocal.
    out.Err = ErrorT(kErrContactingVorn,
                     gofmt::Sprintf("Error preparing delete request for chunkIDs: %s, err: %v\n", arg.Chunks, perr));
  } else {
    // With no host to ask the delete fails: success would tell the caller
    // that chunks are gone which are still on the server.
    ErrorT last(kErrContactingVorn, gofmt::Sprintf("Error sending delete request for chunks: %v, err: %s\n",
                                                   arg.Chunks, "no server address"));
    bool done = false;
    // Shared by all hosts, as in the download: retries spent on one host are not available for the
    // next.
    int counter = 0;
    // Outlives the sink made for each host. SendToHost resets the sink before each send, so the
    // error text below quotes only the latest reply.
    std::string reply;
    https::Response resp;
    for (const std::string& host : env_->address_table()) {
      if (host.empty()) break;
      const std::string url = "https://" + host + std::string(kDeleteChunkPath);
      https::BodySink sink = https::BodySink::String(&reply, 1u << 20);
      HostResult r = SendToHost(*arg.Client, https::Request::JSON(url, body, arg.AuthToken), sink, resp, counter,
                                kDeleteChunksPolicy, *env_, kDeleteChunksName);
      if (r.kind != HostResult::kAnswered) {
        last = ErrorT(kErrContactingVorn,
                      gofmt::Sprintf("Error sending delete request for chunks: %v, err: %s\n", arg.Chunks, r.err));
        continue;
      }
      // The first host that answers 200 settles the delete, and the remaining hosts are not asked.
      if (r.status == 200) {
        done = true;
        break;
      }
      last = ErrorT(Refused(r.status) ? kErrRefused : kErrContactingVorn,
                    gofmt::Sprintf("Error occurred processing delete request for chunks: %s, err: %d, "
                                   "server-message: %s\n",
                                   arg.Chunks, r.status, reply));
      qlog::Errorf("%s: %s\n", kDeleteChunksName, last.ErrStr);
      qlog::Errorf("%s: Failed to delete chunk for chunkID: %s from Quarn, error= %d\n", kDeleteChunksName,
                   arg.Chunks, r.status);
    }
    // `last` may hold the failure of an earlier host even when a later one succeeded, so it is
    // used only if none did.
    if (!done) out.Err = std::move(last);
  }
  qlog::Debugf("%s Completed chunk delete for %v..\n", kDeleteChunksName, arg.Chunks);
  qlog::Debugf("%s: Sending reply through channel, err: %s\n", kDeleteChunksName, out.Err);
  repChan.Send(std::move(out));
}

// ---------------------------------------------------------------- constructors

std::shared_ptr<DownloadChunkTaskT> NewDownloadChunkTask(DownloadChunkInputT arg, ReplySlot<DownloadChunkOutputT> rep,
                                                         std::shared_ptr<const Env> env) {
  return std::make_shared<DownloadChunkTaskT>(std::move(arg), std::move(rep), std::move(env));
}
std::shared_ptr<GetFileChunkListTaskT> NewGetFileChunkListTask(GetAsFileGuidInputT arg,
                                                               ReplySlot<GetFileChunkListOutputT> rep,
                                                               std::shared_ptr<const Env> env) {
  return std::make_shared<GetFileChunkListTaskT>(std::move(arg), std::move(rep), std::move(env));
}
std::shared_ptr<DeleteFileMetaDataTaskT> NewDeleteFileMetaDataTask(DeleteFileMetaDataInputT arg,
                                                                   ReplySlot<DeleteFileMetaDataOutputT> rep,
                                                                   std::shared_ptr<const Env> env) {
  return std::make_shared<DeleteFileMetaDataTaskT>(std::move(arg), std::move(rep), std::move(env));
}
std::shared_ptr<DeleteChunksTaskNowT> NewDeleteChunksNowTask(DeleteChunksInputT arg, ReplySlot<DeleteChunksOutputT> rep,
                                                             std::shared_ptr<const Env> env) {
  return std::make_shared<DeleteChunksTaskNowT>(std::move(arg), std::move(rep), std::move(env));
}

// ---------------------------------------------------------------- chunk-list driver

void ProcessGetFileChunkListFromVorn(pool::WorkerPool& pool, std::shared_ptr<https::Client> client,
                                     const std::string& token, UUID fileID, UUID reqID,
                                     std::shared_ptr<conc::Channel<AddChunkInputT>> addChunk,
                                     std::shared_ptr<const Env> env) {
  // Filled in here as well as in the task's constructor, because the wait below reads list_wake
  // and list_max_wakes from it and the argument may be null.
  env = WithDefaults(std::move(env));
  // Closes the channel on every way out, success or failure, so that a reader can see that no more
  // entries will come.
  conc::ScopeGuard closeQueue([&] { addChunk->Close(); });
  // Error entries reach the caller only when it named a request.
  auto deliverError = [&](UUID id, int32_t code, std::string text) {
    // Logged in all cases, even when no entry is sent. The text is copied here because the next
    // line moves it.
    qlog::Infof("%s: Exiting with err for fileid %v error %v", kProcessName, fileID, ErrorT(code, text));
    if (!reqID.IsZero()) addChunk->Send(AddChunkInputT{id, 0, ErrorT(code, std::move(text))});
  };

  // The reply half goes into the task and `result` stays here, so the task's answer is received on
  // this thread.
  auto [reply, result] = conc::MakeOneShot<GetFileChunkListOutputT>();
  GetFileChunkListOutputT out;
  // The environment is passed as a copy of the pointer, not moved, because the wait loop still
  // needs it.
  if (errs::error err = pool.AddTask(NewGetFileChunkListTask(GetAsFileGuidInputT{fileID, std::move(client), token},
                                                             std::move(reply), env))) {
    // Nothing will answer: fail now instead of waiting for the time limit.
    out.Err = ErrorT(kErrContactingVorn, gofmt::Sprintf("Failed to queue get chunk request: %s", err));
  } else {
    // Waits in slices of list_wake so that a slow reply leaves a line in the log at each wake. The
    // loop ends with a reply, a dropped task or too many wakes.
    for (int wakes = 0;;) {
      conc::Received<GetFileChunkListOutputT> r = result.WaitFor(env->list_wake);
      if (r.status == conc::WaitStatus::kOk) {
        out = std::move(*r.value);
        break;
      }
      if (r.status == conc::WaitStatus::kClosed) {
        // The pool dropped the task unrun (a stop): no reply will come.
        out.Err = ErrorT(kErrContactingVorn, "Quarn failed to respond, request dropped");
        break;
      }
      ++wakes;
      qlog::Infof("%s: timeOutCnt: %d\n", kProcessName, wakes);
      // Gives up on the wake after the allowed number: with list_max_wakes at 3 it is the fourth
      // timed-out wait that ends the loop.
      if (wakes > env->list_max_wakes) {
        out.Err = ErrorT(kErrContactingVorn, "Quarn failed to respond, timeout");
        break;  // `result` goes with this scope: a late reply is dropped by its sender
      }
    }
  }
  if (!out.Err.Success()) {
    qlog::Errorf("%s: Exiting with error: %s", kProcessName, out.Err);
    // No chunk is known at this point, so the error entry carries a zero identity.
    deliverError(UUID{}, out.Err.ErrCode, out.Err.ErrStr);
    return;
  }

  const std::string body = out.Data.ReadAll();
  // ReadAll made a copy, so closing now frees the reply's own text before the list is decoded.
  out.Data.Close();
  // Optional so that a reply without a list differs from a decoding error: if it stays unset, no
  // entry is sent and the run ends as a success.
  std::optional<std::vector<FileChunkInfoT>> list;
  if (errs::error err = gojson::Unmarshal(body, list)) {
    deliverError(UUID{}, kErrChunkListDecode, "");
    return;
  }
  if (list) {
    for (const FileChunkInfoT& e : *list) {
      auto [id, perr] = ParseUUID(e.ChunkID);
      if (perr) {
        // Stops at the first bad entry. Entries sent before it stay in the channel, so a reader
        // may get valid chunks first and the error after them.
        deliverError(UUID{}, kErrInvalidChunkID, perr.Error());
        return;
      }
      // Must come before the subtraction and cast below: an offset of 0 would become -1 and then a
      // huge unsigned chunk index.
      if (e.OffsetNo < 1) {
        deliverError(id, kErrChunkNumber,
                     gofmt::Sprintf("Invalid offsetNo for fileID: %s, reqID: %s", fileID, reqID));
        return;
      }
      qlog::Debugf("Chunk id is %s for fileid %v", id, fileID);
      // The server counts chunks from 1 and the channel's entries from 0, so offset 1 is sent as
      // 0. When Send reports false the remaining entries are abandoned without an error entry.
      if (!addChunk->Send(AddChunkInputT{id, static_cast<uint64_t>(e.OffsetNo - 1), ErrorT()})) return;
    }
  }
  qlog::Infof("%s: Exiting with success for fileid %v", kProcessName, fileID);
}

}  // namespace objstore
