// The scanner's full walk with every record delivered to the collector of
// quarnsim (over TLS, batches of 1000, the client's posts in flight), against
// the walk alone on the same tree in the same run.
//
// The tree: 1,000 folders of 1,000 empty files by default, each entry with a
// 320-byte "yolvar.metadata2" (the sandbox-only "user." attribute prefix, as
// a plain folder refuses the volume's own names). A first walk gives every
// entry its identity; then, twice each, alternating:
//   walk alone   the records drained as fast as they come
//   delivered    the records through the collector task to quarnsim, until
//                the server has answered the last batch
// Rates are records per second of wall time; ratio = delivered / walk alone.
// Peak RSS is the benchmark's (quarnsim is a process of its own and keeps
// only batch counts here).
//
//   SCANCOLLECT_FILES    files in the tree (default 1000000; a multiple of 1000)
//   SCANCOLLECT_THREADS  walker threads (default 10, the scanner's default)
//   SCANCOLLECT_DIR      folder to build the tree in (default /tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_setup.h"
#include "common/scan_tree.h"
#include "foundation/qlog.h"
#include "platform/paths.h"
#include "scanner/collector/collector.h"
#include "scanner/record/record.h"
#include "scanner/walker/walker.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchscan::EnvLong;
using benchscan::OwnerMetadata;
namespace coll = scanner::collector;

void MakeTree(const std::string& root, long folders, long perFolder) {
  const std::string meta = OwnerMetadata();
  std::atomic<long> next{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (long d = next++; d < folders; d = next++) {
        const std::string dir = root + "/d" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        ::setxattr(dir.c_str(), "user.yolvar.metadata2", meta.data(), meta.size(), 0);
        for (long f = 0; f < perFolder; ++f) {
          const std::string p = dir + "/f" + std::to_string(f) + ".doc";
          const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
          ::setxattr(p.c_str(), "user.yolvar.metadata2", meta.data(), meta.size(), 0);
        }
      }
    });
  }
}

std::shared_ptr<scanner::PerVol> NewVolume(const std::string& root, uint32_t runID) {
  auto vol = std::make_shared<scanner::PerVol>();
  vol->Root = root;
  vol->Type = scanner::VolType::kPrimary;
  vol->FileChannel = std::make_shared<scanner::RecordQueue>(scanner::kRecordQueueSize);
  vol->EFL.VolName = "BENCH";
  scanner::ScannerStatus s;
  s.AgentName = "SRV1";
  s.VolumeID = "bench";
  s.VolumeName = "BENCH";
  s.RunID = runID;
  s.ScannerRunID = 1;
  s.Status = "running";
  vol->SetStatus(s);
  return vol;
}

// One walk; with `deliver` the records go through the collector task, else
// they are drained here. Returns the records taken.
uint64_t Walk(const std::string& root, int threads, bool deliver, uint32_t runID) {
  auto vol = NewVolume(root, runID);
  auto [walker, err] = scanner::walker::Scanner::NewScanner(threads, vol, false, &coll::WalkerClient());
  if (err) {
    std::fprintf(stderr, "cannot start the walk: %s\n", err.Error().c_str());
    std::exit(1);
  }
  conc::WaitGroup runWg;
  runWg.Add(1);
  uint64_t records = 0;
  if (deliver) {
    coll::VolumeCollector c(vol, false, std::make_shared<conc::Channel<int>>());
    conc::WaitGroup cwg;
    cwg.Add(1);
    std::jthread task([&] { c.CollectorInit(&cwg); });
    walker->Start(&runWg, std::make_shared<conc::Channel<int>>());
    cwg.Wait();
    if (c.RefusedBatches() != 0) std::fprintf(stderr, "%d batches refused\n", c.RefusedBatches());
    records = static_cast<uint64_t>(c.ChunksSent());  // batches; the caller counts records at the server
  } else {
    walker->Start(&runWg, std::make_shared<conc::Channel<int>>());
    while (auto r = vol->FileChannel->Receive()) {
      if (r->Err) break;
      ++records;
    }
    vol->FileChannel->Close();
  }
  walker->Stop();
  runWg.Wait();
  return records;
}

// Records the server took for `runID`.
uint64_t Delivered(testfix::QuarnSim& sim, uint32_t runID) {
  std::string out;
  if (!sim.Admin("GET", "/collector?files=0", "", &out)) return 0;
  const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  uint64_t n = 0;
  for (const auto& b : j["volumes"]["bench"]["batches"]) {
    if (b["runID"] == runID) n += b["files"].get<uint64_t>();
  }
  return n;
}

}  // namespace

int main() {
  const long files = EnvLong("SCANCOLLECT_FILES", 1000000);
  const int threads = static_cast<int>(EnvLong("SCANCOLLECT_THREADS", 10));
  const char* base = std::getenv("SCANCOLLECT_DIR");
  const long folders = std::max(1L, files / 1000), perFolder = files / folders;

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/scancollect-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  box.WriteFile("/etc/mtab", "BENCH " + root + " trelmvol rw 0 0\n");
  box.WriteFile("/etc/opt/halvern/quarnagent/.configipc.conf", "{}");
  ::setenv(platform::kXattrPrefixEnv, "user.", 1);
  ::setenv("XILO_SIM_NAMES", "0a0b0c0d-0102-0304-05-06-f0f1f2f3f4ff=cn=alice,o=org", 1);
  platform::ReloadSandboxRootForTest();
  const int logfd = ::open((box.Root() + "/bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  qlog::QlogInit(qlog::Logger{logfd, "error", "VRSCANNER"});
  ::setenv("LOGLEVEL", "error", 1);

  if (errs::error err = coll::InitClient()) {
    std::fprintf(stderr, "client: %s\n", err.Error().c_str());
    return 1;
  }
  discovery::QuarnInfo info;
  info.ConfigServers = {sim.Address()};
  if (errs::error err = coll::ConnectCollector(info, nullptr, std::make_shared<acfg::DoneQueue>())) {
    std::fprintf(stderr, "collector: %s\n", err.Error().c_str());
    return 1;
  }
  sim.Admin("PUT", "/collector", R"({"version":2,"keepFiles":false})");

  std::printf("cores %u, threads %d, tree %ld files in %ld folders under %s\n", std::thread::hardware_concurrency(),
              threads, folders * perFolder, folders, root.c_str());
  auto t0 = Clock::now();
  MakeTree(root, folders, perFolder);
  const std::string meta = OwnerMetadata();
  ::setxattr(root.c_str(), "user.yolvar.metadata2", meta.data(), meta.size(), 0);
  if (auto [id, err] = scanner::record::SetVolFileID(root); err) {
    std::fprintf(stderr, "root identity: %s\n", err.Error().c_str());
    return 1;
  }
  std::printf("tree made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  t0 = Clock::now();
  const uint64_t first = Walk(root, threads, false, 1);
  std::printf("first walk (identities) %llu records in %.1f s\n", static_cast<unsigned long long>(first),
              std::chrono::duration<double>(Clock::now() - t0).count());

  for (int round = 0; round < 2; ++round) {
    t0 = Clock::now();
    const uint64_t alone = Walk(root, threads, false, 10 + round);
    const double aloneSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    const uint64_t batches = Walk(root, threads, true, 20 + round);
    const double delivSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t delivered = Delivered(sim, 20 + round);
    const double aloneRate = static_cast<double>(alone) / aloneSecs;
    const double delivRate = static_cast<double>(delivered) / delivSecs;
    std::printf("walk alone  %9llu records %7.2f s %10.0f /s\n", static_cast<unsigned long long>(alone), aloneSecs,
                aloneRate);
    std::printf("delivered   %9llu records %7.2f s %10.0f /s in %llu batches; ratio %.2f\n",
                static_cast<unsigned long long>(delivered), delivSecs, delivRate,
                static_cast<unsigned long long>(batches), delivRate / aloneRate);
    std::fflush(stdout);
  }
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %ld MiB\n", ru.ru_maxrss / 1024);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
