// The free-space check of a file's first request: the Quarn server's
// metadata service names the volume that holds the file (the file-path
// lookup, a task on the "MiscWorker" pool), and the volume must have more
// room than the file's size.
//
// The lookup's answer is awaited by the file's coordinator, not by the
// request listener; a lookup that fails or does not answer in time lets the
// recall go on. Only a volume whose free space can be read and is too small
// refuses it (0x1000000a).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/conc/oneshot.h"
#include "foundation/pool/task.h"
#include "recalld/core/runtime.h"
#include "storage/objstore/errors.h"
#include "storage/objstore/tasks.h"

namespace recalld {

struct GetFileNameOutputT {
  objstore::ErrorT Err;
  std::string Volume;  // empty when the lookup failed
};

// How long the lookup may keep trying.
struct LookupLimits {
  int maxAttempts = 20;  // attempts in all (transport failures, 503, 504)
  std::chrono::milliseconds retryPause{100};
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();  // no new attempt after it
};

// The file-path lookup: POSTs {"fileid", "onlyVol": true} to the object
// server's "/api/v1/metadata/getfilepath" and replies with the answer's
// "volume". Transport failures, 503 and 504 are tried again after a pause,
// within the limits; any other status but 200 fails (0x10000000), a body
// that is not the record fails too; an unreadable body gives code 0 and no
// volume. Replies exactly once.
class GetFileNameTaskT final : public task::Task {
 public:
  GetFileNameTaskT(objstore::GetAsFileGuidInputT arg, conc::OneShotSender<GetFileNameOutputT> rep,
                   std::shared_ptr<const objstore::Env> env, LookupLimits limits)
      : arg(std::move(arg)), repChan(std::move(rep)), env_(objstore::WithDefaults(std::move(env))), limits_(limits) {}
  void Execute() override;
  std::string LogForm() const override;

 private:
  objstore::GetAsFileGuidInputT arg;
  conc::OneShotSender<GetFileNameOutputT> repChan;
  std::shared_ptr<const objstore::Env> env_;
  LookupLimits limits_;
};

// The verdict once the volume is known (empty: the lookup failed or was
// late): true when the recall must be refused for lack of space on it. A
// volume whose free space cannot be read refuses it; one with available
// space not greater than the file's size refuses it.
bool NoSpace(const objstore::UUID& fileID, uint64_t fileSize, const std::string& volume, const Runtime& rt);

}  // namespace recalld
