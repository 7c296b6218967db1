/*
 * Takes one record read from the device, checks it, and either starts a recall or passes a read to
 * one already under way. RequestMux decodes the record and Process picks the path: misc data
 * present means the file's first request, none means a later read. FirstRequest parses the misc
 * data, registers the file in the shared file map and sets a coordinator going, while LaterRequest
 * looks the file up there or in the background list. FirstRequest's errors go back to RequestMux,
 * which answers the device; LaterRequest sends its own answers. Replies are written by the
 * MiscWorker pool.
 */
#include "recalld/request/processor.h"

#include <cstdio>
#include <vector>

#include "foundation/pool/forward.h"
#include "foundation/qlog.h"
#include "recalld/device/replies.h"

namespace recalld {
namespace {

using objstore::ErrorT;

// Layout of the misc data: extent word at 0, modification time at 8, modifier id at 16, blob at
// 88, and from 124 on a list of 16-byte chunk ids. Three ids thus make 124 + 48 = 172 bytes.
constexpr size_t kExtentSize = 8;
constexpr size_t kModTimeOffset = 8;
constexpr size_t kModIdOffset = 16;
constexpr size_t kBlobOffset = 88;
constexpr size_t kMiscFixedSize = kBlobOffset + objstore::EABlob::kSize;  // 124
constexpr size_t kUUIDSize = 16;

// Go's binary.Read of `want` bytes from what is left: "EOF" when nothing is,
// "unexpected EOF" when some is.
std::string ShortText(size_t have) { return have == 0 ? "EOF" : "unexpected EOF"; }

}  // namespace

RequestProcessor::RequestProcessor(std::shared_ptr<const Runtime> rt, std::shared_ptr<FileMap> fm)
    : rt_(std::move(rt)), fm_(std::move(fm)) {}

// Blocks until the coordinators handed over by FirstRequest are done.
RequestProcessor::~RequestProcessor() { coordinators_.WaitAll(); }

// ---------------------------------------------------------------- RequestMux

errs::error RequestProcessor::RequestMux(size_t len, std::span<const std::byte> buf) {
  constexpr const char* kName = "RequestMux";
  qlog::Debugf("%s: Start", kName);
  // The span below is built from len, so len must not exceed the buffer that backs it.
  if (len > buf.size()) len = buf.size();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), len);

  // Until the request itself is decoded, no file or request id is known, so failures up to that
  // point are only logged and returned; no reply goes to the device.
  auto [hdr, herr] = DecodeCommonHeader(bytes);
  if (herr) {
    qlog::Errorf("Parsing failed for decoding common header %v", herr);
    return herr;
  }
  // Also keeps len - kRecordSize further down from wrapping below zero.
  if (len < kRecordSize) {
    qlog::Errorf("Incorrect data len: %d, minimum expected size: %d", len, kRecordSize);
    return errs::New(gofmt::Sprintf("Incorrect data len: %d, minimum expected size: %d", len, kRecordSize));
  }
  if (hdr.FunID != kFunFileDownload) {
    qlog::Errorf("Received invalid function ID: %d", hdr.FunID);
    return errs::New(gofmt::Sprintf("Received invalid function ID: %d", hdr.FunID));
  }
  auto [req, rerr] = DecodeFileDownloadRequest(bytes.subspan(kCommonHeaderSize));
  if (rerr) {
    qlog::Errorf("Parsing failed for decoding file download request %v", rerr);
    return rerr;
  }
  qlog::Debugf("fileDownloadReq: %v\n", req);
  // Carried into each failure reply below: a failed first request also ends the file's recall, a
  // failed later read ends only itself.
  const bool first = req.MiscDataLen != 0;
  // Compared against what was read, so no length from the device can wrap.
  const size_t after = len - kRecordSize;
  // The announced length must match exactly. With 172 announced and 156 bytes after the record,
  // the request is refused with kErrShort. For a later read the bytes after the record are
  // ignored.
  if (first && req.MiscDataLen != after) {
    const std::string text =
        gofmt::Sprintf("fileID: %s, reqID: %s, Invalid data received from Vorn, len: %d, expected: %d", req.FileGUID,
                       req.ReqGUID, after, req.MiscDataLen);
    qlog::Errorf("%s", text);
    AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, objstore::kErrShort, text,
                                 true);
    return errs::New(text);
  }
  const std::span<const uint8_t> misc = first ? bytes.subspan(kRecordSize, after) : std::span<const uint8_t>();
  // Refuses both kinds of request, even a read whose file is already being recalled.
  if (rt_->Offline()) {
    const std::string text = gofmt::Sprintf(
        "fileID: %s, reqID: %s, Recall agent is running in offline-mode, can't recall data", req.FileGUID, req.ReqGUID);
    qlog::Errorf("%s", text);
    AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, objstore::kErrOffline, text,
                                 first);
    return errs::New(text);
  }
  // A non-zero code can only come from FirstRequest. LaterRequest has answered or handed over its
  // read by the time Process returns 0, so no read is answered twice.
  const ErrorT code = Process(req, misc);
  if (code.ErrCode != 0) {
    const std::string text =
        gofmt::Sprintf("fileID: %s, reqID: %s, error: %s", req.FileGUID, req.ReqGUID, code.Error());
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    qlog::Errorf("%s", text);
    AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, code.ErrCode, text, first);
    return errs::New(text);
  }
  return nullptr;
}

// ---------------------------------------------------------------- Process

ErrorT RequestProcessor::Process(const VornMsgFileDownloadRequestT& req, std::span<const uint8_t> misc) {
  qlog::Debugf("File download request: fileID: %s, reqID: %s, read-offset: %d, read-size: %d, misc-data-len: %d\n",
               req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, req.MiscDataLen);
  if (req.MiscDataLen == 0) {
    LaterRequest(req);
    return ErrorT();
  }
  return FirstRequest(req, misc);
}

ErrorT RequestProcessor::FirstRequest(const VornMsgFileDownloadRequestT& req, std::span<const uint8_t> misc) {
  // Only new recalls are throttled; LaterRequest never asks, so reads of a file under recall still
  // get through.
  if (!rt_->ThrottleAllow()) return ErrorT(objstore::kErrRateLimited, "throttle limit reached, not allowing request");
  if (misc.size() != req.MiscDataLen) {
    return ErrorT(objstore::kErrVarLength,
                  gofmt::Sprintf("Invalid misc-data length: %d, expected: %d", misc.size(), req.MiscDataLen));
  }
  // Get64 needs these 8 bytes, and the subtraction of kModTimeOffset in the next size error relies
  // on them too.
  if (misc.size() < kExtentSize) {
    return ErrorT(objstore::kErrVarLength,
                  gofmt::Sprintf("Invalid misc-data length: %d, extent-size should be present", misc.size()));
  }
  if (qlog::CurrentLevel() >= qlog::DebugLevel) {
    // The bytes are the device's: escaped, never written raw into the line.
    const std::string raw(reinterpret_cast<const char*>(misc.data()), misc.size());
    qlog::Debugf("len(miscData): %d, miscData: %s\n", misc.size(), gofmt::Quote(raw));
  }
  if (Get64(misc, 0) != 0) return ErrorT(objstore::kErrVarField, "Currently extent list not supported");
  // With exactly 8 bytes nothing is left and the text says "EOF"; with 12, four are left and it
  // says "unexpected EOF".
  if (misc.size() < kModTimeOffset + 8) {
    return ErrorT(objstore::kErrVarField, gofmt::Sprintf("Error parsing modification time from input data, err: %s",
                                                         ShortText(misc.size() - kModTimeOffset)));
  }
  const uint64_t modTime = Get64(misc, kModTimeOffset);
  qlog::Debugf("modTime = %d\n", modTime);
  if (misc.size() < kModIdOffset + sizeof(ModId)) {
    return ErrorT(objstore::kErrVarField, gofmt::Sprintf("Error parsing modifier id from input data, err: %s",
                                                         ShortText(misc.size() - kModIdOffset)));
  }
  ModId modId{};
  std::copy(misc.begin() + kModIdOffset, misc.begin() + kModIdOffset + modId.size(), modId.begin());
  // A blob cut short stays all zeros, and so fails the version check.
  objstore::EABlob blob;
  blob.Version = 0;
  if (misc.size() >= kMiscFixedSize) blob = objstore::EABlob::Decode(misc.subspan(kBlobOffset)).first;
  if (blob.Version != objstore::EABlob::kVersion) {
    return ErrorT(objstore::kErrEABlobVersion,
                  gofmt::Sprintf("EA has version number %d, expected EA version = %d, failed to decode EA data.",
                                 blob.Version, objstore::EABlob::kVersion));
  }
  // A matching version means the blob was decoded, so at least 124 bytes are present and this
  // cannot wrap. 172 bytes leave 48, three ids; 170 leave 46 and are refused. Zero left is
  // accepted here and dealt with once the coordinator runs.
  const size_t rest = misc.size() - kMiscFixedSize;
  if (rest % kUUIDSize != 0) {
    return ErrorT(objstore::kErrVarLength,
                  gofmt::Sprintf("Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d",
                                 rest, kUUIDSize));
  }
  std::vector<UUID> ids(rest / kUUIDSize);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::copy_n(misc.begin() + static_cast<long>(kMiscFixedSize + i * kUUIDSize), kUUIDSize, ids[i].b.begin());
    qlog::Debugf("ChunkID decoded from EA = %s", ids[i]);
  }
  // Both zero checks come before the chunk count, and a FileEntryT must never have a chunk size of
  // 0.
  if (blob.FileSize == 0) return ErrorT(objstore::kErrZeroFileSize, "File size should not be zero");
  if (blob.ChunkSize == 0) return ErrorT(objstore::kErrZeroChunkSize, "Chunk size should not be zero");
  const uint64_t n = objstore::ChunkCount(blob.FileSize, blob.ChunkSize);
  if (n > objstore::kMaxChunkCount) {
    return ErrorT(objstore::kErrVarField,
                  gofmt::Sprintf("File of %d bytes in chunks of %d bytes has %d chunks, more than %d can be recalled",
                                 blob.FileSize, blob.ChunkSize, n, objstore::kMaxChunkCount));
  }
  // Everything that can be refused is refused by this point, so an error return leaves no record
  // behind. Once the record is added the function returns success, and the outcome of the recall
  // is the coordinator's to report.
  auto [entry, aerr] = fm_->FileManagerAddNewFileEntry(req.FileGUID, blob.FileSize, blob.ChunkSize, modTime, modId);
  if (aerr) {
    qlog::Errorf("%s", aerr);
    return ErrorT(objstore::kErrDuplicateRequest, "Error adding new file entry to filemap");
  }

  // The coordinator checks the volume for room itself, so the listener goes
  // on with the next request meanwhile.
  auto coord = Coordinator::New(rt_, fm_, entry, req.ReqGUID);
  // OfferRequest takes a read only while the coordinator accepts them, hence the start first.
  // Offering the read before any chunk is added has it counted as unanswered, and
  // CloseRequestsIfIdle keeps the door open while that count stands.
  coord->Start();
  entry->OfferRequest(RequestEntryT{req.ReqGUID, req.StartOffset, req.LenToRead});
  if (ids.empty()) {
    qlog::Errorf("Incorrect EAblob, fileSize: %d, but no chunks available in EA", blob.FileSize);
    coord->CloseChunks();  // the coordinator then fails the recall: chunks are missing
  } else {
    // An id's position in the list is its chunk index.
    for (size_t i = 0; i < ids.size(); ++i) coord->AddChunk(objstore::AddChunkInputT{ids[i], i, ErrorT()});
    // For a file of 3 chunks, 3 ids complete the list and it is closed; with 2, the list stays
    // open here and the coordinator is told to fetch it.
    if (ids.size() >= n) {
      qlog::Debugf("Added all chunks to file-map\n");
      coord->CloseChunks();
    } else {
      qlog::Debugf("Added some (not all) chunks to file-map\n");
      coord->FetchChunkList();
    }
  }
  // Gives up the local pointer, so this has to follow the last use of coord. The destructor waits
  // on what is added here.
  coordinators_.Add(std::move(coord));
  return ErrorT();
}

void RequestProcessor::LaterRequest(const VornMsgFileDownloadRequestT& req) {
  const RequestEntryT r{req.ReqGUID, req.StartOffset, req.LenToRead};
  // The live map is asked first, then the background list, so a read arriving after the recall
  // ended still gets that recall's final status, code 0 included. Only a file in neither gets
  // kErrInvalidFileID.
  auto [entry, err] = fm_->FileManagerGetExistingFileEntry(req.FileGUID);
  if (!entry) {
    qlog::Debugf("RandomRead: FileEntry was not found for fileID %s", req.FileGUID);
    auto [code, text, found] = fm_->FileManagerCheckForFileInBackgroundMap(req.FileGUID);
    if (found) {
      qlog::Debugf("RandomRead: FileEntry found in background map");
      AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, code, text, false);
    } else {
      AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead,
                                   objstore::kErrInvalidFileID, "Error finding file entry in filemap", false);
    }
    return;
  }
  qlog::Debugf("RandomRead: FileEntry found for fileID %s", req.FileGUID);
  // The record can be found and yet take no more reads, because the coordinator may close the door
  // between the lookup and this call. The read is then answered from the record's status, where
  // code 0 means no failure was recorded.
  if (entry->OfferRequest(r)) {
    qlog::Debugf("RandomRead: Adding request to request chan fileID %v %+v", req.FileGUID, r);
  } else {
    qlog::Debugf("RandomRead: Listener exited for fileID %s", req.FileGUID);
    const ErrorT now = entry->Err();
    AsyncProcessRespondToRequest(req.FileGUID, req.ReqGUID, req.StartOffset, req.LenToRead, now.ErrCode, now.ErrStr,
                                 false);
  }
  qlog::Debugf("fileID: %s\n", req.FileGUID);
}

// ---------------------------------------------------------------- answers

void RequestProcessor::AsyncProcessRespondToRequest(const UUID& fileID, const UUID& reqID, uint64_t offset,
                                                    uint64_t length, int32_t code, const std::string& text,
                                                    bool first) {
  // Only queues the reply; a MiscWorker thread writes it. The continuation copies the runtime
  // pointer and its other values and does not use this object, so it may run after the processor
  // is gone.
  ReadResponseInputT in{fileID, reqID, offset, length, code};
  auto [rep, rcv] = conc::MakeOneShot<ReadResponseOutputT>();
  auto readTask = std::make_shared<ReadResponseTaskT>(rt_->device, in, std::move(rep));
  // The file's answer follows the read's, from the worker that wrote the
  // read's: nobody waits for either.
  auto then = [rt = rt_, fileID, reqID, code, text, first](std::optional<ReadResponseOutputT>) {
    // A later read's answer must not end the file's recall, so the file-level answer is for first
    // requests only. It is sent whatever the result of writing the read's reply, which is ignored
    // here.
    if (!first) return;
    FileDownloadProcessedInputT fin{fileID, reqID, 0, ModId{}, ErrorT(code, text)};
    auto [frep, frcv] = conc::MakeOneShot<FileDownloadProcessedOutputT>();
    auto fileTask = std::make_shared<FileDownloadProcessedTaskT>(rt->device, std::move(fin), std::move(frep));
    // Submitted without waiting, since this code already runs on a worker of the same pool and
    // waiting could tie up the thread the task needs.
    pool::Submit(rt->pools.MiscWorker,
                 pool::Forward<FileDownloadProcessedOutputT>(
                     std::move(fileTask), std::move(frcv), [fileID, code](std::optional<FileDownloadProcessedOutputT>) {
                       qlog::Debugf("File Download failed for fileID: %s, status: %s", fileID,
                                    objstore::ErrorT(code, ""));
                     }));
  };
  pool::Submit(rt_->pools.MiscWorker,
               pool::Forward<ReadResponseOutputT>(std::move(readTask), std::move(rcv), std::move(then)));
}

}  // namespace recalld
