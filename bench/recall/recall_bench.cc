// Recall throughput: one 1 GiB file and 1,000 small files recalled from
// quarnsim onto an emulated volume, against the curl command line fetching
// the same chunks from the same server at the same concurrency, in the same
// run; and the peak of chunk buffers and of resident memory against the
// buffer bound. Release build with -DQUARN_BUILD_BENCH=ON: build/bench/recall_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/curl_chunks.h"
#include "common/sim_setup.h"
#include "engine/core/state.h"
#include "engine/recall/recall.h"
#include "engine/recallpools/recallpools.h"
#include "foundation/acfg/acfg.h"
#include "foundation/discovery/agtconfig.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/wirrostat.h"
#include "volume.h"
#include "wire/https/rest_adapter.h"

extern char** environ;

namespace {

using nlohmann::json;
using objstore::UUID;

constexpr uint64_t kBigChunk = 4u << 20;
constexpr int kBigChunks = 256;  // 1 GiB
constexpr int kSmallFiles = 1000;
constexpr uint64_t kSmallSize = 64u << 10;
constexpr int kFileWorkers = 50;  // the agent's file pool: recalls at once

testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
trelmfs::VolumeMount *g_prim, *g_sec;
std::map<std::string, double> g_mbps;
uint32_t g_next = 1;

UUID Id(uint32_t n, uint8_t kind) {
  UUID u;
  u.b.fill(kind);
  for (int i = 0; i < 4; ++i) u.b[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return u;
}

void PutLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct File {
  std::string stub, target;
  std::vector<UUID> chunks;
};

// Stores the chunks and the chunk list at the server and makes the stub.
bool MakeFile(const std::string& name, uint64_t size, uint64_t chunkSize, File& f) {
  f.stub = g_sec->mount_point() + "/" + name;
  f.target = g_prim->mount_point() + "/" + name;
  f.chunks.clear();
  const UUID fileId = Id(g_next++, 0xf1);
  const uint64_t count = (size + chunkSize - 1) / chunkSize;
  json list = json::array();
  for (uint64_t i = 0; i < count; ++i) {
    f.chunks.push_back(Id(g_next++, 0xc1));
    const uint64_t len = std::min(chunkSize, size - i * chunkSize);
    if (!g_sim->Admin("PUT", "/objects/chunk",
                      json{{"chunkid", f.chunks.back().String()}, {"size", len}, {"seed", static_cast<int>(i)}}.dump()))
      return false;
    list.push_back({{"chunkid", f.chunks.back().String()}, {"offset", i + 1}});
  }
  if (!g_sim->Admin("PUT", "/objects/file", json{{"fileid", fileId.String()}, {"chunks", list}}.dump())) return false;
  std::string sig(reinterpret_cast<const char*>(fileId.b.data()), 16);
  PutLE(sig, 1, 8);
  sig += std::string(72, '\0');
  PutLE(sig, chunkSize, 8);
  PutLE(sig, size, 8);
  sig.append(reinterpret_cast<const char*>(fileId.b.data()), 16);
  PutLE(sig, 1, 4);
  for (size_t i = 0; i < f.chunks.size() && i < 50; ++i) sig.append(reinterpret_cast<const char*>(f.chunks[i].b.data()), 16);
  ::unlink(f.target.c_str());
  const int fd = ::open(f.stub.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok && ::lsetxattr(f.stub.c_str(), ".cbvsig", sig.data(), sig.size(), 0) == 0 &&
         !wirrostat::SetMigrateBit(f.stub, true);
}

double MBps(double bytes, std::chrono::steady_clock::duration d) {
  return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

// Recalls `files` with kFileWorkers at once; false when one failed.
bool RecallAll(const std::vector<File>& files) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < std::min<int>(kFileWorkers, static_cast<int>(files.size())); ++t) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < files.size();) {
          if (!engine::RecallFile(files[i].target, files[i].stub, 1, g_prim->mount_point()).empty()) ok = false;
        }
      });
    }
  }
  return ok;
}

// The same chunks through the curl command line, `conc` transfers at once.
bool CurlFetch(const std::vector<File>& files, int conc) {
  std::vector<std::string> ids;
  for (const File& f : files)
    for (const UUID& c : f.chunks) ids.push_back(c.String());
  return benchcurl::FetchChunks(g_box->Path("/curl-requests.txt"),
                                {g_sim->URL("/api/v1/objects/download_chunk"), testfix::CertsDir() + "/ca/ca.pem",
                                 g_box->Path("/etc/ssl/servercerts/servercert.pem"),
                                 g_box->Path("/etc/ssl/servercerts/serverkey.pem"), engine::AgentToken().Get()},
                                ids, conc);
}

std::vector<File> MakeSmallFiles() {
  std::vector<File> files(kSmallFiles);
  for (int i = 0; i < kSmallFiles; ++i) {
    if (!MakeFile("small" + std::to_string(i), kSmallSize, kBigChunk, files[i])) return {};
  }
  return files;
}

std::vector<File> MakeBigFile(const char* name) {
  std::vector<File> files(1);
  if (!MakeFile(name, uint64_t{kBigChunk} * kBigChunks, kBigChunk, files[0])) return {};
  return files;
}

void RecallBig(benchmark::State& state) {
  double bytes = 0;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<File> files = MakeBigFile("big");
    if (files.empty()) state.SkipWithError("set-up failed");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!RecallAll(files)) state.SkipWithError("recall failed");
    total += std::chrono::steady_clock::now() - t0;
    bytes += double(kBigChunk) * kBigChunks;
    state.PauseTiming();
    ::unlink(files[0].target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps["recall/1GiB"] = MBps(bytes, total);
}

void RecallSmall(benchmark::State& state) {
  double bytes = 0;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<File> files = MakeSmallFiles();
    if (files.empty()) state.SkipWithError("set-up failed");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!RecallAll(files)) state.SkipWithError("recall failed");
    total += std::chrono::steady_clock::now() - t0;
    bytes += double(kSmallSize) * kSmallFiles;
    state.PauseTiming();
    for (const File& f : files) ::unlink(f.target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps["recall/small"] = MBps(bytes, total);
}

// The curl command line fetching the chunks of `files` (made by `make`),
// as many at once as the recall downloads.
void CurlChunks(benchmark::State& state, const std::function<std::vector<File>()>& make, double bytesPerRound,
                const char* key) {
  std::vector<File> files = make();
  if (files.empty()) state.SkipWithError("set-up failed");
  double bytes = 0;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!CurlFetch(files, engine::RecallDownloadWorkers())) state.SkipWithError("curl failed");
    total += std::chrono::steady_clock::now() - t0;
    bytes += bytesPerRound;
  }
  for (const File& f : files) ::unlink(f.stub.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps[key] = MBps(bytes, total);
}

long PeakRssMiB() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  qlog::QlogInit(qlog::Logger{-1, "fatal", "BENCH"});
  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  trelmfs::VolumeMount prim, sec;
  std::string err;
  if (!prim.Start(box.Root(), "PRIM", &err) || !sec.Start(box.Root(), "SEC", &err)) {
    std::fprintf(stderr, "volumes: %s\n", err.c_str());
    return 1;
  }
  g_box = &box;
  g_sim = &sim;
  g_prim = &prim;
  g_sec = &sec;
  engine::SetAgentHTTPClient(client);
  acfg::AgtQuarnInfo cfg;
  if (discovery::UnmarshalAgtQuarnInfo(sim.Config(), cfg)) return 1;
  acfg::ApplyNewConfig(cfg);
  https::RestAdapter rest(client);
  if (qjwtclient::GetMyToken(engine::AgentToken(), {&rest, sim.Address(), box.ServerName()})) return 1;
  engine::InitRecallDispatcher();
  const long rssStart = PeakRssMiB();

  benchmark::RegisterBenchmark("recall_1GiB_file", RecallBig)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("curl_cli_1GiB_chunks",
                               [](benchmark::State& st) {
                                 CurlChunks(st, [] { return MakeBigFile("bigcurl"); }, double(kBigChunk) * kBigChunks,
                                            "curl/1GiB");
                               })->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("recall_1000_small_files", RecallSmall)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("curl_cli_1000_small_chunks",
                               [](benchmark::State& st) {
                                 CurlChunks(st, MakeSmallFiles, double(kSmallSize) * kSmallFiles, "curl/small");
                               })->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const int bound = engine::RecallBufferBound();
  std::printf("\ncores (nproc): %u; download workers %d, write workers %d, file workers %d\n",
              std::thread::hardware_concurrency(), engine::RecallDownloadWorkers(), engine::RecallWriteWorkers(),
              kFileWorkers);
  std::printf("%-22s %12s %14s %8s\n", "case", "recall MB/s", "curl CLI MB/s", "ratio");
  for (const char* c : {"1GiB", "small"}) {
    const double a = g_mbps[std::string("recall/") + c], b = g_mbps[std::string("curl/") + c];
    std::printf("%-22s %12.0f %14.0f %8.2f\n", c, a, b, b > 0 ? a / b : 0.0);
  }
  std::printf("chunk buffers: bound %d, peak in flight %d, allocated %zu (%.0f MiB; bound %.0f MiB)\n", bound,
              engine::RecallBuffersPeak(), engine::ChunkBufferPool()->Allocated(),
              engine::ChunkBufferPool()->Allocated() * double(objstore::kChunkBufSize) / (1 << 20),
              bound * double(objstore::kChunkBufSize) / (1 << 20));
  std::printf("peak resident memory: %ld MiB (%ld MiB before the recalls)\n", PeakRssMiB(), rssStart);
  engine::StopRecallDispatcher();
  qjwtclient::ResetForTest();
  return 0;
}
