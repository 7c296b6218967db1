// The volume walk against a bare walk over the same emulated volume: both
// list every directory and read every file's "yolvar.wirrostat" record; the
// walk also sorts, applies the special names, decodes the record, asks the
// gate before each directory and evaluates the (empty) policy. The walk runs
// as a migrate estimate, so nothing is queued or sent.
// /0 is the bare readdir + getxattr walk (baseline), /1 the walk.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/core/items.h"
#include "engine/jobs/jobs.h"
#include "foundation/qlog.h"
#include "volume.h"

namespace {

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 999;  // + the directories themselves: 100,000 entries

struct Setup {
  std::string root;
  trelmfs::VolumeMount vol;
  std::string error;

  Setup() {
    if (auto why = trelmfs::VolumeMount::Unavailable(); !why.empty()) {
      error = why;
      return;
    }
    char tmpl[] = "/tmp/walk-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    root = tmpl;
    if (!vol.Start(root, "BENCH", &error, false)) return;
    // Made in the backing folder: the volume shows them as they are.
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = vol.backing() + "/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const int fd = ::open((dir + "/file" + std::to_string(f) + ".dat").c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) {
          (void)::write(fd, "data", 4);
          ::close(fd);
        }
      }
    }
  }
  ~Setup() {
    vol.Stop();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// readdir + one getxattr per file, depth first: the least any walk does
// (with a type lookup where the listing gives no type).
void BareWalk(const std::string& dir, uint64_t& entries, uint64_t& bytes) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  char buf[512];
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    ++entries;
    const std::string path = dir + "/" + n;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) {
      BareWalk(path, entries, bytes);
    } else {
      const ssize_t got = ::getxattr(path.c_str(), "yolvar.wirrostat", buf, sizeof buf);
      if (got > 0) bytes += static_cast<uint64_t>(got);
    }
  }
  ::closedir(d);
}

void BM_Walk(benchmark::State& state) {
  if (!S().error.empty()) {
    state.SkipWithError(S().error.c_str());
    return;
  }
  (void)qlog::QlogInit(qlog::Logger{-1, "error", "BENCH"});
  const std::string& mnt = S().vol.mount_point();
  const int64_t total = kDirs * (kFilesPerDir + 1);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      uint64_t entries = 0, bytes = 0;
      BareWalk(mnt, entries, bytes);
      if (entries != static_cast<uint64_t>(total)) state.SkipWithError("bare walk saw a different tree");
      benchmark::DoNotOptimize(bytes);
    } else {
      engine::FileQueueT queue(1);
      auto wg = std::make_shared<conc::WaitGroup>();
      auto status = std::make_shared<engine::StatusData>();
      engine::AdditionalInfo info;
      info.PolicyType = engine::policyMigrateEstimate;
      uint64_t estimate = 0;
      engine::walkDir("BENCH", 1, 1, mnt, "/unused/", mnt, policyrules::Policy(), queue, wg, status, info, estimate);
      if (estimate != static_cast<uint64_t>(kDirs) * kFilesPerDir * 4) state.SkipWithError("walk selected other files");
    }
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["entries"] = static_cast<double>(total);
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
