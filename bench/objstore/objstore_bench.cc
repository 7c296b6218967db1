// Chunk downloads from quarnsim over TLS through DownloadChunkTaskT on a
// worker pool with 1, 10 and 20 workers, against the curl command line
// fetching the same chunks with as many transfers in flight, in the same
// run. Prints MB/s of both and their ratio, and counts chunk-sized heap
// allocations once the buffer pool is warm (malloc is interposed here).
// A second pair: SHA-256 of a chunk through OpenSSL's EVP interface (what the
// download checks with) against `openssl speed` on the same block size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/sim_setup.h"
#include "fixture/quarnsim.h"
#include "fixture/sandbox.h"
#include "foundation/qlog.h"
#include "storage/objstore/tasks.h"

// Main starts the simulator, gets a token, stores the chunks and only then registers and runs the
// benchmarks, which find all of that through the globals below. Each benchmark times its own loop
// and leaves a rate in a shared map under a name made from its kind and concurrency. After the
// runs, main reads the map back to print the comparison tables. The allocation counter is switched
// on only around the timed download loop, so setup and warm-up stay out of it.
extern char** environ;

namespace {
std::atomic<bool> g_count{false};
std::atomic<long> g_big_allocs{0};  // allocations of 1 MiB or more while counting
}  // namespace
// Defined ahead of the hook header that follows and outside the unnamed namespace. The size test
// comes first, so small allocations skip the atomic load. Nothing here may allocate, since it runs
// as part of an allocation.
void BenchCountAlloc(size_t n) {
  if (n >= (1u << 20) && g_count.load(std::memory_order_relaxed)) g_big_allocs.fetch_add(1);
}
#include "common/alloc_hook.h"

namespace {

constexpr int kChunks = 40;  // chunks per iteration
constexpr size_t kChunk = objstore::kChunkBufSize;

testfix::Sandbox* g_box;
testfix::QuarnSim* g_sim;
std::shared_ptr<https::Client> g_client;
std::string g_token;
std::vector<objstore::UUID> g_ids;
// Keys look like "task/10", "curl/10" and "sha256". The library may call a benchmark function
// several times while it settles on an iteration count; each call overwrites the entry, so the
// last run is what gets printed.
std::map<std::string, double> g_mbps;
double g_openssl_mbps = 0;

// Decimal megabytes: 500,000,000 bytes in 2 s gives 250.
double MBps(double bytes, std::chrono::steady_clock::duration d) {
  return bytes / 1e6 / std::chrono::duration<double>(d).count();
}

void TaskDownload(benchmark::State& state) {
  const int conc = static_cast<int>(state.range(0));
  // A copy of the default environment, so pointing the address table at the simulator leaves the
  // default untouched.
  auto env = std::make_shared<objstore::Env>(*objstore::DefaultEnv());
  env->address_table = [] { return std::array<std::string, 2>{g_sim->Address(), ""}; };
  auto chunkPool = objstore::ChunkPool::New();
  auto workers = pool::NewWorkerPool(conc);
  workers->Do("RecallChunkDownload");
  bool failed = false;
  // One round: every chunk queued, each reply taken and dropped (its buffer
  // back in the pool) as it arrives.
  auto round = [&] {
    std::vector<conc::OneShotReceiver<objstore::DownloadChunkOutputT>> results;
    results.reserve(kChunks);
    for (int i = 0; i < kChunks; ++i) {
      auto [reply, result] = conc::MakeOneShot<objstore::DownloadChunkOutputT>();
      objstore::DownloadChunkInputT in;
      in.ChunkOffsetInd = i;
      in.ChunkID = g_ids[i];
      in.ChunkPool = chunkPool;
      in.Client = g_client;
      in.AuthToken = g_token;
      if (workers->AddTask(objstore::NewDownloadChunkTask(std::move(in), std::move(reply), env))) failed = true;
      results.push_back(std::move(result));
    }
    // Waits in queue order, not completion order, so a later chunk that finishes early keeps its
    // buffer until its turn. A missing reply, a reported error or a short chunk all mark the run
    // as failed.
    for (auto& r : results) {
      auto out = r.Wait();
      if (!out || !out->Err.Success() || out->ChksumBuf.size() != kChunk) failed = true;
    }
  };
  round();  // warms the connections
  {
    // Replies wait in their slots with their buffers until taken, so a round
    // can hold up to one buffer per queued chunk: warm the pool to that.
    std::vector<objstore::ChunkBuf> warm;
    // Holding all 40 at once forces the pool to have that many distinct buffers; taking and
    // returning them one by one could reuse a single one. They are released when the vector goes
    // out of scope.
    for (int i = 0; i < kChunks; ++i) warm.push_back(chunkPool->Get());
  }
  // Reset after the warm-up and before counting starts, so what is left in the counter comes from
  // the timed rounds.
  g_big_allocs = 0;
  g_count = true;
  long rounds = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    round();
    ++rounds;
  }
  auto d = std::chrono::steady_clock::now() - t0;
  g_count = false;
  workers->Stop();
  if (failed) state.SkipWithError("a download failed");
  // The cast comes first so the whole product is computed in floating point. It assumes full-size
  // chunks, which the size check in the round enforces.
  const double bytes = static_cast<double>(rounds) * kChunks * kChunk;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["chunk_sized_allocs_warm"] = static_cast<double>(g_big_allocs.load());
  state.counters["pool_buffers"] = static_cast<double>(chunkPool->Allocated());
  g_mbps["task/" + std::to_string(conc)] = MBps(bytes, d);
}

// Runs a command with its output discarded; its exit status.
int Spawn(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CurlCliDownload(benchmark::State& state) {
  const int conc = static_cast<int>(state.range(0));
  const std::string certs = testfix::CertsDir();
  const std::string url = g_sim->URL("/api/v1/objects/download_chunk");
  std::vector<std::string> args = {"curl", "-s", "--fail", "--http1.1", "-Z", "--parallel-max", std::to_string(conc)};
  for (int i = 0; i < kChunks; ++i) {
    if (i > 0) args.push_back("--next");
    // --next starts a new set of per-transfer options, so the certificates, headers and output
    // target are repeated for each chunk.
    args.insert(args.end(), {"--cacert", certs + "/ca/ca.pem", "--cert", g_box->Path("/etc/ssl/servercerts/servercert.pem"), "--key",
                             g_box->Path("/etc/ssl/servercerts/serverkey.pem"), "-X", "POST", "-H",
                             "Content-Type: application/json", "-H", "Authorization: " + g_token, "-H",
                             "Vorn-Arg: {\"chunkid\":\"" + g_ids[i].String() + "\"}", "-o", "/dev/null", url});
  }
  bool failed = false;
  long rounds = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One process fetches all 40 chunks, so process start and connection setup are part of each
    // timed iteration, unlike the task benchmark, which warms its connections first.
    if (Spawn(args) != 0) failed = true;
    ++rounds;
  }
  auto d = std::chrono::steady_clock::now() - t0;
  if (failed) state.SkipWithError("curl failed");
  const double bytes = static_cast<double>(rounds) * kChunks * kChunk;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  g_mbps["curl/" + std::to_string(conc)] = MBps(bytes, d);
}

void Sha256Chunk(benchmark::State& state) {
  std::vector<unsigned char> buf(kChunk, 0x5a);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  long n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), md, &len, EVP_sha256(), nullptr);
    // Keeps the compiler from treating the digest as unused.
    benchmark::DoNotOptimize(md);
    ++n;
  }
  auto d = std::chrono::steady_clock::now() - t0;
  state.SetBytesProcessed(static_cast<int64_t>(n * kChunk));
  g_mbps["sha256"] = MBps(static_cast<double>(n) * kChunk, d);
}

// `openssl speed -evp sha256` on chunk-sized blocks, read from its last line
// ("sha256  <k bytes/s>k"): MB/s.
double OpenSslSpeed() {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {"openssl", "speed", "-seconds", "2", "-bytes", std::to_string(kChunk), "-evp",
                                   "sha256"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading, otherwise read would never see end of file
  // and the loop would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t r; rc == 0 && (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  // Reaped only after the pipe is drained; waiting first could deadlock if the child blocked on a
  // full pipe.
  if (rc == 0) waitpid(pid, nullptr, 0);
  // The result line starts with the algorithm name and ends with "<n>k".
  size_t at = out.rfind("sha256");
  if (at == std::string::npos) return 0;
  std::string line = out.substr(at);
  size_t k = line.rfind('k');
  size_t sp = line.rfind(' ', k);
  if (k == std::string::npos || sp == std::string::npos) return 0;
  // For "sha256  1500000.00k" the last space before the k is at 7 and the k at 18, so the 10
  // characters between are parsed, giving 1500 MB/s. The earlier returns of 0 make main print a
  // ratio of 0.00.
  return std::stod(line.substr(sp + 1, k - sp - 1)) * 1000 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qlog::QlogInit(qlog::Logger{-1, "error", "BENCH"});

  testfix::Sandbox box;
  testfix::QuarnSim sim;
  std::shared_ptr<https::Client> client;
  if (!benchsetup::StartSimAndClient(QUARN_BENCH_BUILD_DIR, box, sim, client)) return 1;
  g_box = &box;
  g_sim = &sim;
  g_client = client;
  {
    std::string body;
    https::BodySink sink = https::BodySink::String(&body);
    https::Response resp;
    g_client->Do(https::Request::JSON(sim.URL("/api/v1/auth/srv/gettoken"), R"({"uid":"","name":"bench","fdn":""})"),
                 sink, &resp);
    // Parsing with exceptions off yields a discarded value for malformed text, and contains is
    // false for it, so a bad body takes the error path below.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (resp.status != 200 || !j.contains("authtoken")) {
      std::fprintf(stderr, "token: %d %s\n", resp.status, body.c_str());
      return 1;
    }
    g_token = j["authtoken"].get<std::string>();
  }
  for (int i = 0; i < kChunks; ++i) {
    objstore::UUID id;
    id.b.fill(0x42);
    // The index in the last byte makes the ids distinct; 40 chunks fit easily in one byte.
    id.b[15] = static_cast<uint8_t>(i);
    g_ids.push_back(id);
    nlohmann::json spec = {{"chunkid", id.String()}, {"size", kChunk}, {"seed", i}};
    if (!sim.Admin("PUT", "/objects/chunk", spec.dump())) {
      std::fprintf(stderr, "cannot store chunk %d\n", i);
      return 1;
    }
  }

  for (int conc : {1, 10, 20}) {
    // Wall time is used because the work happens in worker threads, or in a child process for
    // curl, and the calling thread's CPU time would miss it. Both sides of a pair are registered
    // together so they run close in time.
    benchmark::RegisterBenchmark("objstore_download_task", TaskDownload)->Arg(conc)->UseRealTime()
        ->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("curl_cli_download", CurlCliDownload)->Arg(conc)->UseRealTime()
        ->Unit(benchmark::kMillisecond)->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("sha256_evp_chunk", Sha256Chunk)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Run after the benchmarks so that it does not compete with them for the CPU.
  g_openssl_mbps = OpenSslSpeed();

  std::printf("\ncores (nproc): %u\n", std::thread::hardware_concurrency());
  std::printf("%-12s %14s %14s %8s\n", "in flight", "task MB/s", "curl CLI MB/s", "ratio");
  for (int conc : {1, 10, 20}) {
    // A benchmark left out by a command-line filter has no entry, so the lookup yields 0 and the
    // ratio is guarded against dividing by it. With 900 and 600 MB/s the ratio is 1.50.
    double a = g_mbps["task/" + std::to_string(conc)], b = g_mbps["curl/" + std::to_string(conc)];
    std::printf("%-12d %14.0f %14.0f %8.2f\n", conc, a, b, b > 0 ? a / b : 0.0);
  }
  std::printf("sha256 of a chunk: EVP %.0f MB/s, openssl speed %.0f MB/s, ratio %.2f\n", g_mbps["sha256"],
              g_openssl_mbps, g_openssl_mbps > 0 ? g_mbps["sha256"] / g_openssl_mbps : 0.0);
  // Drops the global reference so the client is not kept until static destruction. The local one,
  // declared after the sandbox and simulator, is destroyed before them.
  g_client.reset();
  return 0;
}
