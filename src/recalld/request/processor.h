// Request decoding and processing: every request of the kernel module ends
// here, one at a time, in the request listener's task.
//
//   recalld::RequestProcessor proc(rt, fileMap);
//   while (auto req = reader->Requests()->Receive()) proc.RequestMux(req->Len, req->DataPtr.bytes());
//
// A file's first request (the one with misc-data: the stub's signature)
// passes the recall throttle, is decoded and checked, makes the file's record
// in the file map and starts the file's coordinator, which also checks the
// volume for room. Later requests join the running coordinator, or are
// answered from the record, from the file's background entry (a recall that
// ended lately) or with 0x10000004. A refused request is answered with a read
// response (and, for a first request, a file download response) from the
// "MiscWorker" pool, so the listener never waits for a reply to be written.
//
// Lengths from the device are checked before use: a request shorter than 68
// bytes or with a MiscDataLen that is not exactly the bytes after the 68th
// is refused; a file's chunk count is bounded by objstore::kMaxChunkCount.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "foundation/error.h"
#include "recalld/coordinator/coordinator.h"
#include "recalld/core/runtime.h"
#include "recalld/device/records.h"
#include "recalld/filemap/filemap.h"
#include "storage/objstore/errors.h"

namespace recalld {

class RequestProcessor {
 public:
  RequestProcessor(std::shared_ptr<const Runtime> rt, std::shared_ptr<FileMap> fm);
  // Waits for the coordinators still running.
  ~RequestProcessor();
  RequestProcessor(const RequestProcessor&) = delete;
  RequestProcessor& operator=(const RequestProcessor&) = delete;

  // Decodes one request of `len` bytes and dispatches it. Every refusal is
  // also returned as an error.
  errs::error RequestMux(size_t len, std::span<const std::byte> buf);

  // Processes a decoded request; a non-zero code refuses it (RequestMux
  // answers it), code 0 means it was handed on.
  objstore::ErrorT Process(const VornMsgFileDownloadRequestT& req, std::span<const uint8_t> miscData);

  // Answers a read with `code` (a read response) and, for a first request,
  // the file with the same code (a file download response, modification time
  // 0, modifier zeros), from a task of its own; returns at once.
  void AsyncProcessRespondToRequest(const UUID& fileID, const UUID& reqID, uint64_t offset, uint64_t length,
                                    int32_t code, const std::string& text, bool first);

  // Coordinators not yet finished.
  size_t RunningCoordinators() { return coordinators_.Running(); }

 private:
  objstore::ErrorT FirstRequest(const VornMsgFileDownloadRequestT& req, std::span<const uint8_t> misc);
  void LaterRequest(const VornMsgFileDownloadRequestT& req);

  std::shared_ptr<const Runtime> rt_;
  std::shared_ptr<FileMap> fm_;
  Coordinators coordinators_;
};

}  // namespace recalld
