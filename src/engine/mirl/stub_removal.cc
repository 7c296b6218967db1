// Removal of a Mirl stub with its record and chunks on the server.
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/migrate/migrate.h"
#include "engine/mirl/mirl.h"
#include "engine/recall/recall.h"
#include "foundation/gofmt.h"
#include "foundation/qlog.h"
#include "platform/syserr.h"
#include "storage/objstore/errors.h"

namespace engine {

// The first 16 bytes of the stub's signature name its data on the server, so they are read and
// used before the stub goes. Only a successful unlink returns success.
errs::error RemoveMirlStubAndRelatedData(const std::string& stubPath, uint64_t runId, WaitGroupRef wg) {
  // The destructor runs on each return below, so a caller waiting on the group is released on
  // failures too. A null group is allowed.
  struct DoneOnce {
    WaitGroupRef wg;
    ~DoneOnce() {
      if (wg) wg->Done();
    }
  } done{std::move(wg)};
  qlog::Infof("Removing mirl stub for file %s", stubPath);
  constexpr const char* kAttr = ".cbvsig";
  // With a null buffer and size 0 the call returns the attribute's size, so a missing signature
  // ends here with its errno.
  const ssize_t size = ::lgetxattr(stubPath.c_str(), kAttr, nullptr, 0);
  if (size < 0) {
    auto err = platform::Errno(errno);
    qlog::Errorf("Could not get size of attribute %s from file %s for mirl, error = %s", kAttr, stubPath, err);
    return err;
  }
  auto [value, gerr] = GetXattr(stubPath);
  if (gerr) {
    qlog::Errorf("Could not get attribute %s from file %s for mirl, error = %d", kAttr, stubPath,
                 platform::ErrnoOf(gerr));
    return gerr;
  }
  // The copy below reads 16 bytes whatever the size, so a 15-byte value must be refused first.
  if (value.size() < 16) {
    auto err = errs::New(gofmt::Sprintf("the %s of %s holds %d bytes, too few for a file identity", kAttr, stubPath,
                                        value.size()));
    qlog::Errorf("Failed to remove mirl stub file %s from cbv volume. Error = %s", stubPath, err);
    return err;
  }
  objstore::UUID id;
  std::copy(value.begin(), value.begin() + 16, id.b.begin());
  const std::string fileId = id.String();
  // A failed lookup skips both the Undo calls and the unlink, so the stub keeps its identity for
  // another run.
  auto [cerr, chunks] = GetChunkInfo(fileId);
  errs::error err = cerr;
  if (!err) {
    for (const ChunkInfo& c : chunks) qlog::Debugf("Got chunk id %s", c.ChunkNo);
    (void)Undo(2, chunks, fileId, runId);
    (void)Undo(0, chunks, fileId, runId);
    if (::unlink(stubPath.c_str()) == 0) return nullptr;
    err = platform::Errno(errno);
  }
  qlog::Errorf("Failed to remove mirl stub file %s from cbv volume. Error = %s", stubPath, err);
  return err;
}

}  // namespace engine
