// The recall daemon's request processing and pools in a test harness: the
// kernel module stand-in offers the reads of stubs on emulated volumes as
// device requests; the daemon's reader, request processing, coordinators,
// file map and janitor serve them against quarnsim. Stubs are made by the
// agent's own migration step (see ../recall/migrate_fixture.h).
//
//   class MyTest : public recalldtest::DaemonTest {};
//   TEST_F(MyTest, X) {
//     StartDaemon();
//     auto s = MakeStub("f", 10'000'000);
//     EXPECT_EQ(Cat(s.stub).sha, s.sha);
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "kmod.h"
#include "migrate_fixture.h"
#include "recalld/core/runtime.h"
#include "recalld/device/reader.h"
#include "recalld/filemap/filemap.h"
#include "recalld/request/processor.h"
#include "util.h"

namespace recalldtest {

using nlohmann::json;
using objstore::UUID;

// The daemon's waits, shortened: the already-downloaded wait keeps 100 ms,
// ended recalls answer late reads for 2 s, the free-space check gives up
// after 11 × 100 ms.
recalld::Timings FastTimings();

struct DaemonOptions {
  int recall = 20, priority = 30, write = 10, misc = 30;  // workers per pool
  recalld::Timings timings = FastTimings();
  recalld::ThrottleHook throttle;  // unset: every first request passes
  std::function<bool()> offline;   // unset: never offline
};

struct CatResult {
  int status = -1;  // cat's exit status
  std::string sha;  // SHA-256 of what it printed
  uint64_t bytes = 0;
  std::string err;  // what it wrote on standard error
};

// A file migrated to a stub.
struct Made {
  std::string stub;  // on SEC
  uint64_t size = 0;
  std::string sha;   // of the original bytes
  std::string data;  // the original bytes, when kept
  UUID fileId;
  std::vector<UUID> sigIds;         // the chunk identities its signature names
  std::vector<std::string> chunks;  // every chunk identity of the file, in order (from quarnsim)
};

class DaemonTest : public recalltest::MigratedRecallTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  const char* LogLevel() const override { return "debug"; }

  void StartDaemon(const DaemonOptions& o = {});
  void StopDaemon();

  // Writes `size` pseudo-random bytes at d/<name> on PRIM and migrates them.
  Made MakeStub(const std::string& name, size_t size, int64_t chunkKiB = 4096, bool keepData = false);
  // Leaves only the first `keep` chunk identities in the stub's signature.
  void TrimSignature(Made& m, size_t keep);

  // Runs /bin/cat on `path`; what it printed, hashed.
  CatResult Cat(const std::string& path);
  // One pread of the file; its bytes, or the errno.
  std::pair<std::string, int> ReadAt(const std::string& path, uint64_t offset, size_t size);
  bool IsStub(const std::string& path);

  // The kernel module's records: all, or those of one direction and file.
  json ModuleLog() { return kmod_.Log(); }
  std::vector<json> Records(const std::string& dir, const UUID& file);
  // Replies for a request identity (read responses), or for a file (funid).
  std::vector<json> RepliesTo(const std::string& reqid);
  // Waits until `n` replies of FunID `funid` concern `file`.
  bool WaitReplies(const UUID& file, uint64_t funid, size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Offers a raw request (see the module's "inject"); its request identity.
  std::string Inject(const json& cmd);
  // Misc-data of a first request: extent count, time, modifier, EABlob, ids.
  static std::string Misc(uint64_t fileSize, uint64_t chunkSize, const std::vector<UUID>& ids, int32_t version = 1,
                          uint64_t extents = 0);

  // Chunk identities quarnsim was asked to download, in arrival order.
  std::vector<std::string> DownloadedChunks();
  // The daemon's log so far.
  std::string DaemonLog();

  trelmfs::KernelModule kmod_;
  std::shared_ptr<recalld::Runtime> rt_;
  std::unique_ptr<pool::WorkerPool> recallPool_, priorityPool_, writePool_, miscPool_;
  std::shared_ptr<recalld::FileMap> fm_;
  std::unique_ptr<recalld::Janitor> janitor_;
  std::unique_ptr<recalld::RequestProcessor> proc_;
  std::unique_ptr<recalld::RequestReader> reader_;
  std::jthread listener_;
  std::string logPath_;
  int logFd_ = -1;
  std::optional<int> exited_;
};

}  // namespace recalldtest
