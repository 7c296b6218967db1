// POSTs of 4 MiB bodies to quarnsim through https::Client, against the curl
// command line doing the same transfers in the same run. Each iteration
// sends 64 bodies with 1, 8 or 32 transfers in flight. Prints MB/s of both,
// their ratio, the core count and peak memory. A second benchmark downloads
// 4,194,373-byte chunks into one reused buffer and counts the heap
// allocations made per download (malloc is interposed in this binary).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_setup.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "wire/https/client.h"

// Measures HTTPS transfers against a local simulator, through the client library and through a
// spawned curl process. main starts the simulator, fills the globals the benchmark functions read,
// and only then registers and runs them. Each POST case leaves its rate in g_mbps under its own
// key, and main prints the comparison table from that map once all runs are over. The download
// case instead switches on the allocation counters around its loop and reports them as benchmark
// counters.
extern char** environ;

// Counting allocator: counts while g_count_allocs is on.
namespace {
// Atomic because allocations can come from any thread of the process.
std::atomic<bool> g_count_allocs{false};
std::atomic<long> g_allocs{0}, g_alloc_bytes{0};
}  // namespace
// Must not allocate, since it runs as part of an allocation. Relaxed order is enough: the counters
// are plain totals and guard no other data.
void BenchCountAlloc(size_t n) {
  if (g_count_allocs.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_alloc_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  }
}
#include "common/alloc_hook.h"

namespace {

constexpr size_t kBodySize = 4u << 20;
// One iteration moves 64 x 4,194,304 = 268,435,456 bytes.
constexpr int kTransfers = 64;

// These two point at locals of main and own nothing.
testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
std::shared_ptr<https::Client> g_client;
std::string g_payload;
std::string g_payload_file;
std::map<std::string, double> g_mbps;  // by "client/N" or "curl/N"
long g_curl_peak_kb = 0;

double MBps(size_t bytes, std::chrono::steady_clock::duration d) {
  // Decimal megabytes: 268,435,456 bytes in half a second give about 537 MB/s.
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

void ClientPost(benchmark::State& state) {
  const int conc = static_cast<int>(state.range(0));
  const std::string url = g_sim->URL("/testbed/sink");
  std::atomic<int> failures{0};
  size_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Hands out the transfers. Values 0 to 63 each start one, and a worker stops at its first
    // value of 64 or more, so faster workers simply take more.
    std::atomic<int> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < conc; ++w) {
      workers.emplace_back([&] {
        // Each worker has its own body and response and reuses them for its next transfer.
        std::string body;
        https::Response resp;
        while (next.fetch_add(1) < kTransfers) {
          https::BodySink sink = https::BodySink::String(&body, 4096);
          errs::error err = g_client->Do(https::Request::Raw(url, g_payload, "bench-token"), sink, &resp);
          if (err || resp.status != 200) ++failures;
        }
      });
    }
    // Destroying the jthreads joins them, so the iteration ends only when all 64 transfers are
    // done.
    workers.clear();
    bytes += kTransfers * kBodySize;
  }
  auto d = std::chrono::steady_clock::now() - t0;
  if (failures.load() != 0) state.SkipWithError("transfers failed");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The library may call this function several times with growing iteration counts; the last call
  // overwrites the earlier rates.
  g_mbps["client/" + std::to_string(conc)] = MBps(bytes, d);
}

// Chunk-sized downloads straight into a caller's buffer, as the recall path
// reads chunks into pooled buffers.
void ClientDownload(benchmark::State& state) {
  constexpr size_t kChunk = 4194373;
  const std::string url = g_sim->URL("/testbed/echo?size=" + std::to_string(kChunk));
  std::vector<std::byte> buf(kChunk);
  https::Response resp;
  // Reserved ahead so that growth of this string up to 256 characters is not counted.
  resp.vorn_arg.reserve(256);
  https::Request req;
  req.url = url;
  req.vorn_arg = R"({"chunkid":"00000000-0000-0000-0000-000000000000"})";
  bool failed = false;
  long n = 0;
  g_allocs = 0;
  g_alloc_bytes = 0;
  // Switched on after the buffers exist and off right after the loop, which keeps set-up and
  // reporting out of the counts.
  g_count_allocs = true;
  for (auto _ : state) {
    https::BodySink sink = https::BodySink::Buffer(buf);
    // A body of the wrong length fails the run just as an error or another status does.
    if (g_client->Do(req, sink, &resp) || resp.status != 200 || sink.size() != kChunk) failed = true;
    ++n;
  }
  g_count_allocs = false;
  if (failed) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<int64_t>(n * kChunk));
  state.counters["allocs_per_download"] = static_cast<double>(g_allocs) / static_cast<double>(n);
  state.counters["alloc_bytes_per_download"] = static_cast<double>(g_alloc_bytes) / static_cast<double>(n);
}

void CurlCliPost(benchmark::State& state) {
  const int conc = static_cast<int>(state.range(0));
  const std::string certs = testfix::CertsDir();
  // The empty "Expect:" and "Content-Type:" values make curl leave those headers out, so it does
  // not wait for a 100 Continue before sending a body.
  std::vector<std::string> args = {
      "curl", "-s", "--no-progress-meter", "--fail", "--http1.1", "-Z", "--parallel-max", std::to_string(conc),
      "--cacert", certs + "/ca/ca.pem",
      "--cert", g_box->Path("/etc/ssl/servercerts/servercert.pem"),
      "--key", g_box->Path("/etc/ssl/servercerts/serverkey.pem"),
      "-H", "Expect:", "-H", "Authorization: bench-token",
      "-H", "Content-Type:",
      "--data-binary", "@" + g_payload_file,
  };
  const std::string url = g_sim->URL("/testbed/sink");
  // Repeating the URL lets one curl process do all 64 transfers, so its start-up cost is paid once
  // per iteration.
  for (int i = 0; i < kTransfers; ++i) args.push_back(url);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  size_t bytes = 0;
  bool failed = false;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      state.SkipWithError("cannot start curl");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage ru {};
    // wait4 also returns the child's own resource usage, which gives curl's peak memory apart from
    // this process.
    wait4(pid, &status, 0, &ru);
    g_curl_peak_kb = std::max(g_curl_peak_kb, ru.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
    bytes += kTransfers * kBodySize;
  }
  auto d = std::chrono::steady_clock::now() - t0;
  if (failed) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps["curl/" + std::to_string(conc)] = MBps(bytes, d);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  g_box = &box;
  g_sim = &sim;
  g_client = client;
  g_payload.resize(kBodySize);
  std::mt19937_64 rng(42);
  // The fixed seed gives the same body on every run.
  for (auto& c : g_payload) c = static_cast<char>(rng());
  g_payload_file = box.Path("/payload.bin");
  // The temporary stream closes at the end of the statement, so the file is complete before curl
  // reads it.
  std::ofstream(g_payload_file, std::ios::binary) << g_payload;

  for (int conc : {1, 8, 32}) {
    // Wall time, because the work happens in worker threads or a child process, which the main
    // thread's CPU time would miss.
    benchmark::RegisterBenchmark("https_client_post_4MiB", ClientPost)->Arg(conc)->UseRealTime()
        ->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("curl_cli_post_4MiB", CurlCliPost)->Arg(conc)->UseRealTime()
        ->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("https_client_download_4MiB_into_buffer", ClientDownload)
      ->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  std::printf("\ncores (nproc): %u\n", std::thread::hardware_concurrency());
  std::printf("%-12s %14s %14s %8s\n", "in flight", "client MB/s", "curl CLI MB/s", "ratio");
  for (int conc : {1, 8, 32}) {
    // A case that was filtered out reads as 0 here, and the ratio then prints 0.00 instead of
    // dividing by zero.
    double a = g_mbps["client/" + std::to_string(conc)], b = g_mbps["curl/" + std::to_string(conc)];
    std::printf("%-12d %14.0f %14.0f %8.2f\n", conc, a, b, b > 0 ? a / b : 0.0);
  }
  std::printf("peak RSS: bench process %ld MiB, curl CLI %ld MiB\n",
              self.ru_maxrss / 1024, g_curl_peak_kb / 1024);
  // This global would otherwise outlive main's locals. Once it is dropped, main's own client
  // reference goes before sim and box, which were declared earlier.
  g_client.reset();
  return 0;
}
