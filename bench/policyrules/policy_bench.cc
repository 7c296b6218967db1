// Cost of evaluating a policy for one file, against the cost of one stat(2)
// of a file measured in the same run, and heap allocations per evaluation.
//
//   build-release/bench/policyrules/policyrules_bench
//
// After the usual table it prints, for each policy size, the evaluation time
// as a fraction of the stat time and the allocations per evaluation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/policyrules/policy.h"

// Every heap allocation of the process is counted.
static std::atomic<uint64_t> g_allocs{0};
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using policyrules::FileMetaData;
using policyrules::Policy;

constexpr uint64_t kNow = 1'800'000'000;

// Postfix policies of 1, 3, 5 and 7 components (an even count is never a
// valid postfix policy): each step adds one test and an "and".
const char* const kOperands[] = {
    R"({"type":"operand","args":{"rule":"path","condition":"includes","criteria":"/Projects"}})",
    R"({"type":"operand","args":{"rule":"fileName","condition":"doesNotMatch","criteria":"*.tmp,~*,*.swp"}})",
    R"({"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"8"}})",
    R"({"type":"operand","args":{"rule":"modificationAge","condition":"greaterThanOrEqualTo","criteria":"30"}})",
};

Policy MakePolicy(int components) {
  std::string json = R"({"components":[)";
  json += kOperands[0];
  for (int i = 1; i < (components + 1) / 2; ++i) {
    json += ",";
    json += kOperands[i];
    json += R"(,{"type":"operator","args":{"operator":"and"}})";
  }
  json += "]}";
  Policy p;
  if (auto err = p.UnmarshalJSON(json)) {
    std::fprintf(stderr, "bad bench policy: %s\n", err.Error().c_str());
    std::abort();
  }
  return p;
}

// A varied set of files, so that every branch of the tests is taken.
struct Files {
  std::vector<std::string> folders, names;
  std::vector<FileMetaData> metas;
  Files() {
    for (int i = 0; i < 1024; ++i) {
      folders.push_back((i % 3 ? "/projects/team" : "/home/user") + std::to_string(i % 17) + "/src/module");
      names.push_back((i % 7 == 0 ? "~draft" : "file") + std::to_string(i) + (i % 5 == 0 ? ".tmp" : ".c"));
    }
    for (int i = 0; i < 1024; ++i) {
      FileMetaData m;
      m.FolderPath = folders[i];
      m.FileName = names[i];
      m.FileSize = static_cast<uint64_t>(i) * 97;
      m.AccessTime = kNow - static_cast<uint64_t>(i) * 3600;
      m.ModifiedTime = kNow - static_cast<uint64_t>(i) * 7200;
      metas.push_back(m);
    }
  }
};

void BM_Evaluate(benchmark::State& state) {
  static const Files files;
  const Policy policy = MakePolicy(static_cast<int>(state.range(0)));
  size_t i = 0, selected = 0;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    const auto [sel, err] = policy.EvaluateAt(files.metas[i++ & 1023], kNow);
    selected += sel;
    benchmark::DoNotOptimize(err);
  }
  state.counters["allocs_per_eval"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
  benchmark::DoNotOptimize(selected);
}
BENCHMARK(BM_Evaluate)->Arg(1)->Arg(3)->Arg(5)->Arg(7);

// The same, with the clock read by the policy (the walk's call).
void BM_EvaluateWithClock(benchmark::State& state) {
  static const Files files;
  const Policy policy = MakePolicy(7);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(policy.Evaluate(files.metas[i++ & 1023]));
}
BENCHMARK(BM_EvaluateWithClock);

// The baselines: the status of a file in a folder of a temporary tree, the
// call the walk makes for every file before it evaluates the policy: stat(2)
// by full path, and fstatat(2) relative to the open folder (the cheaper form
// a walk with folder handles uses).
class TempTree {
 public:
  TempTree() {
    char dir[] = "/tmp/policyrules-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    root_ = dir;
    mkdir(folder().c_str(), 0755);
    close(open(file().c_str(), O_CREAT | O_WRONLY, 0644));
  }
  ~TempTree() {
    unlink(file().c_str());
    rmdir(folder().c_str());
    rmdir(root_.c_str());
  }
  std::string folder() const { return root_ + "/projects"; }
  std::string file() const { return folder() + "/file.c"; }

 private:
  std::string root_;
};

void BM_Stat(benchmark::State& state) {
  const TempTree tree;
  const std::string file = tree.file();
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(file.c_str(), &st));
}
BENCHMARK(BM_Stat);

void BM_FstatatInFolder(benchmark::State& state) {
  const TempTree tree;
  const int dfd = open(tree.folder().c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(fstatat(dfd, "file.c", &st, AT_SYMLINK_NOFOLLOW));
  close(dfd);
}
BENCHMARK(BM_FstatatInFolder);

// Prints the usual table, then each evaluation against the stat baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
      const auto it = r.counters.find("allocs_per_eval");
      if (it != r.counters.end()) allocs_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double stat_ns = ns_["BM_Stat"], fstatat_ns = ns_["BM_FstatatInFolder"];
    std::printf("\nnproc %ld; stat(2) of one file: %.1f ns; fstatat(2) in its folder: %.1f ns\n",
                sysconf(_SC_NPROCESSORS_ONLN), stat_ns, fstatat_ns);
    for (const auto& [name, ns] : ns_) {
      if (name == "BM_Stat" || name == "BM_FstatatInFolder" || stat_ns <= 0 || fstatat_ns <= 0) continue;
      std::printf("%-24s %7.1f ns = %5.3f of one stat, %5.3f of one fstatat", name.c_str(), ns, ns / stat_ns,
                  ns / fstatat_ns);
      if (allocs_.count(name)) std::printf(", %.3f allocations per evaluation", allocs_[name]);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> ns_, allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
