// The encoding against Go's encoding/gob, in one run, on the same data:
// RPC records (encode and decode, per record, in streams of 1000 so the type
// definitions are amortised as on a connection), the report map of 1,000,000
// folders, and a 4 MiB byte string (per string, in streams of 8 read into one
// target). After the benchmarks the Go baseline
// (baseline/main.go) runs the same workloads and a table of ratios is printed
// (ratio = Go time / C++ time: above 1, C++ is faster).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_records.h"
#include "wire/gob/gob.h"

namespace bench {

using corpus::FileStatusRequestT;
using corpus::RPCResp;
using corpus::Vorn2AgentJob;

constexpr int kRecordsPerStream = 1000;

Vorn2AgentJob Job() {
  return {1234567890123, 7, 42, "vol_primary_01",
          {"policy-migrate-old-files", 3, "[{\"type\":\"age\",\"days\":30},{\"op\":\"and\"}]"}, 0, "", ""};
}

RPCResp Reply() {
  const std::string json =
      "{\"volumes\":[{\"volname\":\"vol1\",\"tierExists\":true,\"shadowvolume\":\"\"},{\"volname\":\"vol2\","
      "\"tierExists\":false,\"shadowvolume\":\"\"}]}";
  RPCResp r;
  r.HttpRespCode = 200;
  r.JsonBytes.assign(json.begin(), json.end());
  return r;
}

FileStatusRequestT FileStatus() {
  FileStatusRequestT r;
  r.FileId = "0f0e0d0c-0b0a-0908-0706-050403020100";
  r.FilePath = {"/vol1/dir/file.txt"};
  r.VolumeName = "vol1";
  r.Name = "file.txt";
  r.Metadata = {{"size", gob::Any::Int(4096)}, {"owner", gob::Any::Text("user1")}, {"archived", gob::Any::Bool(true)}};
  for (int i = 0; i < 4; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08d-1111-2222-3333-444455556666", i);
    r.ChunkInfos.push_back({id, i, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"});
  }
  return r;
}

using ReportMap = std::unordered_map<std::string, std::string>;

const ReportMap& Map1M() {
  static const ReportMap m = [] {
    ReportMap out;
    out.reserve(1000000);
    char k[64], v[64];
    for (int i = 0; i < 1000000; ++i) {
      std::snprintf(k, sizeof k, "%08d-0000-0000-0000-%012d", i, i);
      std::snprintf(v, sizeof v, "/cbv_vol/projects/team%d/dir%d", i % 100, i);
      out.emplace(k, v);
    }
    return out;
  }();
  return m;
}

const gob::Bytes& Blob4M() {
  static const gob::Bytes b = [] {
    gob::Bytes out(4 << 20);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
    return out;
  }();
  return b;
}

template <class T>
std::string Stream(const T& v, int n) {
  gob::Encoder enc;
  for (int i = 0; i < n; ++i)
    if (enc.Encode(v)) std::abort();
  return enc.TakeOutput();
}

// Encoders start a new stream per iteration and keep their output storage,
// as the baseline reuses its bytes.Buffer.
// Runs `op` once before the timed loop (as the baseline does), then times it.
template <class Op>
void Timed(benchmark::State& state, int64_t items, Op op) {
  op();
  for (auto _ : state) op();
  state.SetItemsProcessed(state.iterations() * items);
}

template <class T>
void EncodeRecords(benchmark::State& state, const T& v) {
  gob::Encoder enc;
  Timed(state, kRecordsPerStream, [&] {
    enc.Reset();
    for (int i = 0; i < kRecordsPerStream; ++i)
      if (enc.Encode(v)) std::abort();
    benchmark::DoNotOptimize(enc.Pieces().size());
  });
}

template <class T>
void DecodeRecords(benchmark::State& state, const T& v) {
  const std::string data = Stream(v, kRecordsPerStream);
  Timed(state, kRecordsPerStream, [&] {
    gob::MemorySource src(data);
    gob::Decoder dec(&src);
    for (int i = 0; i < kRecordsPerStream; ++i) {
      T out;
      if (dec.Decode(&out)) std::abort();
      benchmark::DoNotOptimize(out);
    }
  });
}

void BM_job_encode(benchmark::State& s) { EncodeRecords(s, Job()); }
void BM_job_decode(benchmark::State& s) { DecodeRecords(s, Job()); }
void BM_reply_encode(benchmark::State& s) { EncodeRecords(s, Reply()); }
void BM_reply_decode(benchmark::State& s) { DecodeRecords(s, Reply()); }
void BM_filestatus_encode(benchmark::State& s) { EncodeRecords(s, FileStatus()); }
void BM_filestatus_decode(benchmark::State& s) { DecodeRecords(s, FileStatus()); }

void BM_map1M_encode(benchmark::State& state) {
  const ReportMap& m = Map1M();
  gob::Encoder enc;
  Timed(state, 1, [&] {
    enc.Reset();
    if (enc.Encode(m)) std::abort();
    benchmark::DoNotOptimize(enc.Pieces().size());
  });
}

void BM_map1M_decode(benchmark::State& state) {
  const std::string data = Stream(Map1M(), 1);
  gob::DecoderLimits limits;
  limits.max_message = size_t{1} << 30;
  Timed(state, 1, [&] {
    gob::MemorySource src(data);
    gob::Decoder dec(&src, limits);
    ReportMap out;
    if (dec.Decode(&out)) std::abort();
    benchmark::DoNotOptimize(out.size());
  });
}

// Byte strings go in streams of 8, into one target (as a connection reuses
// its buffers).
constexpr int kBlobsPerStream = 8;

void BM_bytes4M_encode(benchmark::State& state) {
  const gob::Bytes& b = Blob4M();
  gob::Encoder enc;
  Timed(state, kBlobsPerStream, [&] {
    enc.Reset();
    for (int i = 0; i < kBlobsPerStream; ++i)
      if (enc.Encode(b)) std::abort();
    benchmark::DoNotOptimize(enc.Pieces().size());
  });
}

void BM_bytes4M_decode(benchmark::State& state) {
  const std::string data = Stream(Blob4M(), kBlobsPerStream);
  gob::Bytes out;
  Timed(state, kBlobsPerStream, [&] {
    gob::MemorySource src(data);
    gob::Decoder dec(&src);
    for (int i = 0; i < kBlobsPerStream; ++i)
      if (dec.Decode(&out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  });
}

BENCHMARK(BM_job_encode);
BENCHMARK(BM_job_decode);
BENCHMARK(BM_reply_encode);
BENCHMARK(BM_reply_decode);
BENCHMARK(BM_filestatus_encode);
BENCHMARK(BM_filestatus_decode);
BENCHMARK(BM_map1M_encode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_map1M_decode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_bytes4M_encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bytes4M_decode)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's wall and CPU time per op (a record, a map, a byte
// string).
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double wall_ns = 0;
    double cpu_ns = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      if (name.rfind("BM_", 0) == 0) name = name.substr(3);
      name = name.substr(0, name.find('/'));  // "map1M_encode/min_time:3.000"
      const size_t us = name.find('_');
      if (us != std::string::npos) name[us] = '/';
      const int per_iteration = name.rfind("map", 0) == 0 ? 1 : name.rfind("bytes", 0) == 0 ? kBlobsPerStream
                                                                                             : kRecordsPerStream;
      const double ops = static_cast<double>(r.iterations) * per_iteration;
      times[name] = {r.real_accumulated_time * 1e9 / ops, r.cpu_accumulated_time * 1e9 / ops};
    }
  }
  std::map<std::string, Times> times;
};

}  // namespace bench

std::string LoadAverage() {
  char buf[128] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  return buf;
}

int main(int argc, char** argv) {
  // Freed memory stays with the process, as Go's heap keeps it between
  // iterations; "--cold" leaves glibc's defaults (memory back to the system,
  // so every iteration pays its page faults again).
  bool cold = false;
  for (int i = 1; i < argc; ++i) cold = cold || std::string(argv[i]) == "--cold";
  if (!cold) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  int kept = 0;
  for (int i = 0; i < argc; ++i)
    if (std::string(argv[i]) != "--cold") argv[kept++] = argv[i];
  argc = kept;
  benchmark::Initialize(&argc, argv);
  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const long cxx_rss_mib = ru.ru_maxrss / 1024;

  std::map<std::string, bench::Collector::Times> go;
  if (FILE* p = popen(QUARN_GOB_BASELINE, "r")) {
    char name[128];
    double wall, cpu;
    while (std::fscanf(p, "%127s %lf %lf", name, &wall, &cpu) == 3) go[name] = {wall, cpu};
    pclose(p);
  }
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("\nheap: %s\n", cold ? "glibc defaults (--cold)" : "freed memory kept in the process");
  std::printf("cores (nproc): %ld; load average at the end: %s", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  std::printf("peak RSS: C++ %ld MiB, Go baseline %ld MiB\n", cxx_rss_mib, ru.ru_maxrss / 1024);
  std::printf("ratio = Go time / C++ time (above 1: C++ faster)\n");
  std::printf("%-18s %12s %12s %8s %12s %12s %8s\n", "workload", "C++ wall ns", "Go wall ns", "ratio",
              "C++ CPU ns", "Go CPU ns", "ratio");
  for (const auto& [name, t] : collector.times) {
    auto it = go.find(name);
    if (it == go.end()) continue;
    const auto& g = it->second;
    std::printf("%-18s %12.1f %12.1f %8.2f %12.1f %12.1f %8.2f\n", name.c_str(), t.wall_ns, g.wall_ns,
                g.wall_ns / t.wall_ns, t.cpu_ns, g.cpu_ns, g.cpu_ns / t.cpu_ns);
  }
  return 0;
}
