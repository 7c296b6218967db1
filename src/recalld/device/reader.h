// The device reader: the one task that reads the kernel module's requests
// from the device and hands them, one at a time, to the request listener.
//
//   auto reader = recalld::RequestReaderStart(rt);       // ends the process when the device cannot be opened
//   while (auto req = reader->Requests()->Receive()) {   // ReqDataT
//     processor.RequestMux(req->Len, req->DataPtr.bytes());
//   }                                                     // the buffer goes back to its pool with req
//
// The reader polls the device with select every 10 ms; a select that fails
// is logged and tried again after a pause (Timings::selectRetryPause) while
// the device is there, and ends the process (status 1) once the device is
// gone (its descriptor no longer valid, or its path gone or another file).
// A ready device is read into a pooled 5,120-byte buffer until a read
// returns 0 (a request may come in several reads), and the request is handed
// over on a queue without slots, so the next one is read only once the
// listener has taken it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "foundation/conc/channel.h"
#include "foundation/error.h"
#include "recalld/core/runtime.h"
#include "storage/objstore/chunkpool.h"

namespace recalld {

// One request as read: its length and the pooled buffer holding it.
struct ReqDataT {
  int Len = 0;
  objstore::ChunkBuf DataPtr;
};

class RequestReader {
 public:
  // Opens the device read-only. Errors: the device cannot be opened, or its
  // descriptor does not fit the select set (then it is closed again).
  static std::pair<std::unique_ptr<RequestReader>, errs::error> Open(std::shared_ptr<const Runtime> rt);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the reader task (once); requests arrive on the returned queue.
  std::shared_ptr<conc::Channel<ReqDataT>> Start();
  std::shared_ptr<conc::Channel<ReqDataT>> Requests() const { return requests_; }
  // Ends the reader task; the device stays open until the reader goes.
  void Stop();

 private:
  RequestReader(std::shared_ptr<const Runtime> rt, int fd);
  void Loop(std::stop_token st);
  // The open descriptor fails, or the device path no longer leads to it.
  bool DeviceGone() const;

  std::shared_ptr<const Runtime> rt_;
  const int fd_;
  std::shared_ptr<conc::Channel<ReqDataT>> requests_ = std::make_shared<conc::Channel<ReqDataT>>();
  std::jthread thread_;
};

// Opens the device and starts the reader. When the device cannot be opened
// or its descriptor is too big, logs why and ends the process (status 255,
// through rt->exit).
std::unique_ptr<RequestReader> RequestReaderStart(std::shared_ptr<const Runtime> rt);

}  // namespace recalld
