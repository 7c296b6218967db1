// File-status check speed: one 1 GiB unchanged file (4 MiB chunks) checked
// and made a stub on an emulated volume, in MB/s, against md5sum of the same
// file in the same run (the hashing limit: the check reads and hashes every
// byte once); and 1,000 unchanged files of 64 KiB one after another, in
// files per second. Release build with -DQUARN_BUILD_BENCH=ON (root and
// FUSE): build/bench/filestatus_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/core/state.h"
#include "engine/filestatus/filestatus.h"
#include "engine/migrate/migrate.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "volume.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kChunkKiB = 4096;
constexpr size_t kChunk = kChunkKiB * 1024;
constexpr size_t kBigSize = size_t{1} << 30;
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 64u << 10;

trelmfs::VolumeMount *g_prim, *g_sec;
std::map<std::string, double> g_rate;
uint32_t g_next = 1;

std::string Id(uint32_t n, uint8_t kind) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-0000-4000-8000-%012x", kind, kind, kind, kind, n);
  return buf;
}

// Writes `size` bytes at d/<name> on PRIM and returns the request the server
// would send for it (its chunk list computed here, untimed).
bool MakeFile(const std::string& name, size_t size, engine::TTLRequest& req) {
  const std::string path = g_prim->mount_point() + "/d/" + name;
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  req = {};
  req.FileId = Id(g_next++, 0xf1);
  req.FilePath = {"d"};
  req.VolumeName = "PRIM";
  req.Name = name;
  std::vector<char> buf(std::min(size, kChunk));
  uint64_t x = g_next * 0x9E3779B97F4A7C15ull;
  int64_t number = 1;
  bool ok = true;
  for (size_t off = 0; off < size && ok; off += kChunk, ++number) {
    const size_t n = std::min(kChunk, size - off);
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
    }
    ok = ::write(fd, buf.data(), n) == static_cast<ssize_t>(n);
    req.ChunkInfos.push_back({Id(g_next++, 0xc1), number, engine::MD5Base64(buf.data(), n)});
  }
  ::close(fd);
  return ok;
}

// The stub of d/<name> goes, so the name can be used again.
void RemoveStub(const std::string& name) { ::unlink((g_sec->mount_point() + "/d/" + name).c_str()); }

bool Check(const engine::TTLRequest& req) {
  const engine::FileStatusOutcome out = engine::FileStatusCheck(req);
  if (out.verdict != engine::FileStatusVerdict::kUnchanged) {
    std::fprintf(stderr, "check of %s: verdict %d %s\n", req.Name.c_str(), static_cast<int>(out.verdict),
                 out.message.c_str());
    return false;
  }
  return true;
}

// md5sum of the file, its output thrown away; the seconds it took.
double Md5sum(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"md5sum", path.c_str(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, "md5sum", &fa, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each iteration: a fresh 1 GiB file; md5sum of it, then the check (which
// makes it a stub and deletes it). Both read the same warm file once.
void Big(benchmark::State& st) {
  double md5Secs = 0, checkSecs = 0;
  for (auto _ : st) {
    engine::TTLRequest req;
    if (!MakeFile("big", kBigSize, req)) {
      st.SkipWithError("could not write the file");
      return;
    }
    const double m = Md5sum(g_prim->mount_point() + "/d/big");
    const auto t0 = Clock::now();
    const bool ok = Check(req);
    const double c = std::chrono::duration<double>(Clock::now() - t0).count();
    RemoveStub("big");
    if (!ok || m < 0) {
      st.SkipWithError("check or md5sum failed");
      return;
    }
    st.SetIterationTime(c);
    md5Secs += m;
    checkSecs += c;
  }
  const double mb = double(kBigSize) * double(st.iterations()) / 1e6;
  g_rate["check MB/s"] = mb / checkSecs;
  g_rate["md5sum MB/s"] = mb / md5Secs;
  st.counters["MB/s"] = mb / checkSecs;
}

void Small(benchmark::State& st) {
  double secs = 0;
  for (auto _ : st) {
    std::vector<engine::TTLRequest> reqs(kSmallFiles);
    for (int i = 0; i < kSmallFiles; ++i) {
      if (!MakeFile("s" + std::to_string(i), kSmallSize, reqs[i])) {
        st.SkipWithError("could not write the files");
        return;
      }
    }
    const auto t0 = Clock::now();
    bool ok = true;
    for (const auto& req : reqs) ok = Check(req) && ok;
    const double c = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < kSmallFiles; ++i) RemoveStub("s" + std::to_string(i));
    if (!ok) {
      st.SkipWithError("a check failed");
      return;
    }
    st.SetIterationTime(c);
    secs += c;
  }
  g_rate["small files/s"] = double(kSmallFiles) * double(st.iterations()) / secs;
  st.counters["files/s"] = g_rate["small files/s"];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (testfix::BuildDir().empty()) setenv("QUARN_BUILD_DIR", QUARN_BENCH_BUILD_DIR, 1);
  qlog::QlogInit(qlog::Logger{-1, "fatal", "BENCH"});
  testfix::Sandbox box;
  if (auto r = box.Init(); !r) {
    std::fprintf(stderr, "sandbox: %s\n", r.message());
    return 1;
  }
  trelmfs::VolumeMount prim, sec;
  std::string err;
  if (!prim.Start(box.Root(), "PRIM", &err) || !sec.Start(box.Root(), "SEC", &err)) {
    std::fprintf(stderr, "volumes: %s\n", err.c_str());
    return 1;
  }
  g_prim = &prim;
  g_sec = &sec;
  // PRIM is tiered with SEC; files live in d/ on both.
  for (const std::string dir : {prim.mount_point() + "/._YOLVAR", prim.mount_point() + "/d", sec.mount_point() + "/d"}) {
    ::mkdir(dir.c_str(), 0755);
  }
  if (FILE* f = std::fopen((prim.mount_point() + "/._YOLVAR/.vol.quarn").c_str(), "w")) {
    std::fputs("PRIM SEC\n", f);
    std::fclose(f);
  }
  sharemode::OpenDatabaseAt(box.Path("/var/lib/samba/locking.tdb"));
  engine::Flags().chunksize = kChunkKiB;

  benchmark::RegisterBenchmark("filestatus_1GiB_unchanged", Big)->Iterations(3)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark("filestatus_1000_files_64KiB", Small)->Iterations(3)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("\ncores (nproc): %u\n", std::thread::hardware_concurrency());
  std::printf("1 GiB unchanged: check %.0f MB/s, md5sum %.0f MB/s, ratio %.2f\n", g_rate["check MB/s"],
              g_rate["md5sum MB/s"], g_rate["md5sum MB/s"] > 0 ? g_rate["check MB/s"] / g_rate["md5sum MB/s"] : 0.0);
  std::printf("1,000 x 64 KiB unchanged: %.0f files/s\n", g_rate["small files/s"]);
  std::printf("peak resident memory: %ld MiB\n", ru.ru_maxrss / 1024);
  sharemode::CloseDatabaseForTest();
  return 0;
}
