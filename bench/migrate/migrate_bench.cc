// Migration throughput: the per-file pipeline (check, share-mode lock, chunk
// upload on the chunk workers, both commits, signature, metadata, stub,
// delete) on emulator volumes against quarnsim over TLS, beside a bare
// libcurl loop that reads the same files, MD5-tags the same chunks and
// uploads them to the same quarnsim with as many transfers in flight, in the
// same run. Three shapes: one large file, 8 files at once, 10,000 small files.
// Reports MB/s (files/s), the ratio to the baseline, the TLS handshakes the
// server counted, and the peak resident memory of the run against
// chunk workers x chunk size.
//
// QUARN_BENCH_LARGE_MIB (default 4096) scales the one-file case, and the
// 8-file case to an eighth of it each; QUARN_BENCH_SMALL_FILES (default 10000).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_setup.h"
#include "engine/core/state.h"
#include "engine/core/steps.h"
#include "engine/dispatch/dispatch.h"
#include "engine/metadata/metadata.h"
#include "engine/migrate/migrate.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/acfg/acfg.h"
#include "foundation/qjwtclient/qjwtclient.h"
#include "foundation/qlog.h"
#include "platform/sharemode.h"
#include "volume.h"
#include "wire/https/rest_adapter.h"
#include "migrate/work_request.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChunkWorkers = 16;
constexpr int kFileWorkers = 8;
constexpr int64_t kMiB = 1 << 20;

testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
trelmfs::VolumeMount* g_prim;
trelmfs::VolumeMount* g_sec;
int g_dir = 0;  // a fresh folder per run

struct Result {
  double seconds = 0;
  double bytes = 0;
  int files = 0;
  int failed = 0;
  int64_t handshakes = 0, resumed = 0;
  int64_t peakRss = 0;  // above the run's start, bytes
};
std::map<std::string, std::pair<Result, Result>> g_results;  // name -> (pipeline, baseline)

int64_t Rss() {
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

// Samples the resident size while it lives; Peak() is above the start.
class RssSampler {
 public:
  RssSampler() : start_(Rss()), peak_(start_), t_([this](std::stop_token st) {
    while (!st.stop_requested()) {
      int64_t r = Rss();
      if (r > peak_.load()) peak_ = r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  int64_t Peak() {
    t_.request_stop();
    t_.join();
    return peak_.load() - start_;
  }

 private:
  int64_t start_;
  std::atomic<int64_t> peak_;
  std::jthread t_;
};

// Files are written on the backing folder (fast), then read through the volume.
std::vector<std::string> MakeFiles(int count, int64_t size) {
  const std::string rel = "run" + std::to_string(g_dir++);
  fs::create_directories(g_prim->backing() + "/" + rel);
  std::string block(static_cast<size_t>(std::min<int64_t>(size, kMiB)), '\0');
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(j * 131 + i);
    const std::string back = g_prim->backing() + "/" + rel + "/f" + std::to_string(i);
    int fd = ::open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(block.size())) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block.size()), size - off));
      if (::pwrite(fd, block.data(), n, off) != static_cast<ssize_t>(n)) std::abort();
    }
    ::close(fd);
    paths.push_back(g_prim->mount_point() + "/" + rel + "/f" + std::to_string(i));
  }
  // The folders get their identities as the walk gives them.
  for (const std::string& dir : {g_prim->mount_point(), g_prim->mount_point() + "/" + rel}) {
    auto [err, failed] = engine::UploadDirMetadata(1, 1, dir, g_prim->mount_point(), false);
    if (err) std::fprintf(stderr, "directory metadata: %s\n", err.Error().c_str());
  }
  return paths;
}

std::string Base64MD5(const char* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  unsigned char out[64];
  int m = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(m));
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The baseline: `conc` threads, each with its own handle, read a chunk of a
// file, tag it with its MD5 and POST it to upload_chunk; nothing else.
Result CurlLoop(const std::vector<std::string>& files, int64_t chunk, int conc) {
  struct Job {
    const std::string* path;
    int64_t off, len;
  };
  std::vector<Job> jobs;
  double bytes = 0;
  for (const std::string& p : files) {
    int64_t size = static_cast<int64_t>(fs::file_size(p));
    bytes += static_cast<double>(size);
    for (int64_t off = 0; off < size; off += chunk) jobs.push_back({&p, off, std::min(chunk, size - off)});
  }
  const std::string url = g_sim->URL("/api/v1/objects/upload_chunk");
  const std::string auth = "Authorization: " + engine::AgentToken().Get();
  const std::string cert = g_box->Path("/etc/ssl/servercerts/servercert.pem");
  const std::string key = g_box->Path("/etc/ssl/servercerts/serverkey.pem");
  const std::string ca = g_box->Path("/etc/opt/halvern/certs/quarn-test-ca.pem");
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  g_sim->ResetStats();
  RssSampler rss;
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < conc; ++t) {
      threads.emplace_back([&] {
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
        curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        std::vector<char> buf(static_cast<size_t>(chunk));
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
          const Job& j = jobs[i];
          int fd = ::open(j.path->c_str(), O_RDONLY);
          ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(j.len), j.off);
          ::close(fd);
          if (got != j.len) {
            ++failed;
            continue;
          }
          const std::string arg = "Vorn-Arg: {\"runid\":1,\"tierid\":1,\"checksum\":\"" +
                                  Base64MD5(buf.data(), static_cast<size_t>(j.len)) + "\"}";
          curl_slist* hdrs = nullptr;
          hdrs = curl_slist_append(hdrs, "Content-Type: binary/octet-stream");
          hdrs = curl_slist_append(hdrs, auth.c_str());
          hdrs = curl_slist_append(hdrs, arg.c_str());
          hdrs = curl_slist_append(hdrs, "Expect:");
          curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, buf.data());
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j.len));
          long status = 0;
          if (curl_easy_perform(h) != CURLE_OK ||
              (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            ++failed;
          }
          curl_slist_free_all(hdrs);
        }
        curl_easy_cleanup(h);
      });
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakRss = rss.Peak();
  r.bytes = bytes;
  r.files = static_cast<int>(files.size());
  r.failed = failed;
  testfix::SimStats s = g_sim->Stats();
  r.handshakes = s.handshakes;
  r.resumed = s.resumed;
  return r;
}

// The pipeline: `workers` file workers run the file step over the files.
Result Pipeline(const std::vector<std::string>& files, int workers) {
  double bytes = 0;
  for (const std::string& p : files) bytes += static_cast<double>(fs::file_size(p));
  const std::string primary = g_prim->mount_point(), secondary = g_sec->mount_point();
  auto status = std::make_shared<engine::StatusData>();
  std::atomic<size_t> next{0};
  g_sim->ResetStats();
  RssSampler rss;
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
          engine::WorkRequest req = migtest::MigrateRequest(files[i], primary, secondary, status, 1);
          engine::ProcessUploadWorkRequest(t + 1, req);
        }
      });
    }
  }
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakRss = rss.Peak();
  r.bytes = bytes;
  r.files = static_cast<int>(files.size());
  for (const std::string& p : files) r.failed += fs::exists(p) ? 1 : 0;
  testfix::SimStats s = g_sim->Stats();
  r.handshakes = s.handshakes;
  r.resumed = s.resumed;
  return r;
}

void Run(benchmark::State& state, const std::string& name, int count, int64_t size) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> files = MakeFiles(count, size);
    const int conc = count == 1 ? kChunkWorkers : std::min(kChunkWorkers, count);
    Result base = CurlLoop(files, engine::Flags().chunksize * 1024, conc);
    state.ResumeTiming();
    Result pipe = Pipeline(files, std::min(kFileWorkers, count));
    state.SetIterationTime(pipe.seconds);
    g_results[name] = {pipe, base};
    state.counters["MB/s"] = pipe.bytes / 1e6 / pipe.seconds;
    state.counters["base MB/s"] = base.bytes / 1e6 / base.seconds;
    state.counters["ratio"] = (pipe.bytes / pipe.seconds) / (base.bytes / base.seconds);
    state.counters["failed"] = pipe.failed;
    // Stubs and what is left of the run: the disk space back.
    fs::remove_all(g_sec->backing() + "/run" + std::to_string(g_dir - 1));
    fs::remove_all(g_prim->backing() + "/run" + std::to_string(g_dir - 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qlog::QlogInit(qlog::Logger{-1, "error", "BENCH"});
  if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "migrate_bench needs the volume emulator: %s\n", why.c_str());
    return 1;
  }
  const int64_t largeMiB = std::getenv("QUARN_BENCH_LARGE_MIB") ? std::atoll(std::getenv("QUARN_BENCH_LARGE_MIB")) : 4096;
  const int smallFiles = std::getenv("QUARN_BENCH_SMALL_FILES") ? std::atoi(std::getenv("QUARN_BENCH_SMALL_FILES")) : 10000;

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  g_box = &box;
  g_sim = &sim;
  if (!sim.Admin("PUT", "/uploads", R"({"keepData":false})")) return 1;
  engine::SetAgentHTTPClient(client);
  https::RestAdapter adapter(client);
  if (errs::error err = qjwtclient::GetMyToken(engine::AgentToken(), {&adapter, sim.Address(), box.ServerName()})) {
    std::fprintf(stderr, "token: %s\n", err.Error().c_str());
    return 1;
  }
  acfg::AgtQuarnInfo cfg = acfg::InitialConfig();
  cfg.Asi.GatewayServers = std::vector<std::string>{sim.Address()};
  acfg::ApplyNewConfig(cfg);

  trelmfs::VolumeMount prim, sec;
  std::string err;
  if (!prim.Start(box.Root(), "PRIM", &err) || !sec.Start(box.Root(), "SEC", &err)) {
    std::fprintf(stderr, "volumes: %s\n", err.c_str());
    return 1;
  }
  g_prim = &prim;
  g_sec = &sec;
  sharemode::OpenDatabaseAt(box.Path("/var/lib/samba/locking.tdb"));
  engine::Flags().nchunk = kChunkWorkers;
  engine::Flags().nfile = kFileWorkers;
  engine::Flags().njob = 1;
  engine::Steps steps;
  steps.UploadChunk = engine::UploadChunk;
  engine::InstallSteps(steps);
  engine::StartDispatcher(engine::ShutdownChannel(), engine::WorkersWaitGroup());

  benchmark::RegisterBenchmark("migrate_one_large_file", [=](benchmark::State& s) {
    Run(s, "1 x " + std::to_string(largeMiB) + " MiB", 1, largeMiB * kMiB);
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("migrate_8_files", [=](benchmark::State& s) {
    Run(s, "8 x " + std::to_string(largeMiB / 8) + " MiB", 8, largeMiB / 8 * kMiB);
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("migrate_small_files", [=](benchmark::State& s) {
    Run(s, std::to_string(smallFiles) + " x 64 KiB", smallFiles, 64 * 1024);
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double chunkMiB = static_cast<double>(engine::Flags().chunksize) / 1024;
  std::printf("\ncores (nproc): %u; chunk workers %d x chunk %.0f MiB = %.0f MiB; file workers %d\n",
              std::thread::hardware_concurrency(), kChunkWorkers, chunkMiB, kChunkWorkers * chunkMiB, kFileWorkers);
  std::printf("%-18s %10s %10s %10s %8s %7s %11s %11s %7s\n", "files", "MB/s", "files/s", "base MB/s", "ratio",
              "failed", "handshakes", "peak RSS MiB", "base RSS");
  for (const auto& [name, rb] : g_results) {
    const Result& p = rb.first;
    const Result& b = rb.second;
    std::printf("%-18s %10.1f %10.1f %10.1f %8.2f %7d %5ld (+%ld) %11.0f %7.0f\n", name.c_str(), p.bytes / 1e6 / p.seconds,
                p.files / p.seconds, b.bytes / 1e6 / b.seconds, (p.bytes / p.seconds) / (b.bytes / b.seconds), p.failed,
                static_cast<long>(p.handshakes), static_cast<long>(p.resumed), p.peakRss / double(kMiB),
                b.peakRss / double(kMiB));
  }
  engine::ResetDispatcherForTest();
  sharemode::CloseDatabaseForTest();
  qjwtclient::ResetForTest();
  return 0;
}
